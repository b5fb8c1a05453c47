#include "CacheRecords.h"

#include <utility>

namespace zvr::cerulix::scheduling {

void CacheRecords::Merge(const std::vector<SchedulingConfig>& configs) {
    for (const SchedulingConfig& incoming : configs) {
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

void CacheRecords::Append(const SchedulingConfig& config) {
    records_.push_back(config);
    const std::size_t count = records_.size();
    if (count <= kScanLimit) {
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
