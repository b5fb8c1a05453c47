#include "CacheRecords.h"

#include <algorithm>

namespace zvr::cerulix::scheduling {

void CacheRecords::MergeIntoLocalCache(const std::vector<SchedulingConfig>& configs) {
    ReserveFor(records_.size() + configs.size());
    // The index does not move during the batch: its slots for records a few places ahead
    // are fetched while this one is merged, so that a large index's cache misses overlap.
    constexpr std::size_t kPrefetchDistance = 8;
    const bool indexed = !index_.empty();
    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (indexed && i + kPrefetchDistance < configs.size()) {
            __builtin_prefetch(&index_[Home(configs[i + kPrefetchDistance].uid)]);
        }
        const SchedulingConfig& incoming = configs[i];
        const std::size_t position = PositionOf(incoming.uid);
        if (position != kAbsent) {
            records_[position] = incoming;
        } else {
            Append(incoming);
        }
    }
}

void CacheRecords::Clear() {
    std::vector<SchedulingConfig>().swap(records_);
    std::vector<uint32_t>().swap(index_);
    indexShift_ = 32;
}

void CacheRecords::ReserveFor(std::size_t count) {
    // At most what the batch could add: records that replace others leave some of it
    // unused, bounded by the size of the batch.
    if (count > records_.capacity()) {
        records_.reserve(std::max(count, 2 * records_.capacity()));
    }
    if (count <= kScanLimit || 2 * count <= index_.size()) {
        return;
    }
    std::size_t size = std::max(kMinIndexSize, 2 * index_.size());
    while (size < 2 * count) {
        size *= 2;
    }
    Reindex(size);
}

void CacheRecords::Append(const SchedulingConfig& config) {
    records_.push_back(config);
    const std::size_t count = records_.size();
    if (index_.empty() && count <= kScanLimit) {
        return;
    }
    if (2 * count > index_.size()) {
        // Doubling keeps the rebuilds' cost linear in the records appended.
        Reindex(index_.empty() ? kMinIndexSize : 2 * index_.size());
    } else {
        Insert(count - 1);
    }
}

void CacheRecords::Reindex(std::size_t size) {
    std::vector<uint32_t>(size, kEmptySlot).swap(index_);
    indexShift_ = 32 - static_cast<uint32_t>(__builtin_ctzll(size));
    for (std::size_t position = 0; position < records_.size(); ++position) {
        Insert(position);
    }
}

void CacheRecords::Insert(std::size_t position) {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = Home(records_[position].uid);
    while (index_[slot] != kEmptySlot) {
        slot = (slot + 1) & mask;
    }
    index_[slot] = static_cast<uint32_t>(position + 1);
}

}  // namespace zvr::cerulix::scheduling
