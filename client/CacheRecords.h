#pragma once

// One copy of the local decision cache's records: one record per UID in the order the
// UIDs first arrived, with an index from UID to record.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>

namespace zvr::cerulix::scheduling {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;

// Not thread-safe: the cache keeps two copies and lets decisions read only one that no
// writer changes (LocalCacheWriter.h).
class CacheRecords {
  public:
    // Up to this many records a lookup scans them (timed, no slower than a probe) and no
    // index is allocated; once a batch may take the records beyond it, the index is built
    // and kept.
    static constexpr std::size_t kScanLimit = 8;

    // The record for `uid`, or null. Allocates nothing; its cost does not grow with the
    // number of records.
    const SchedulingConfig* Find(int32_t uid) const {
        const std::size_t position = PositionOf(uid);
        return position == kAbsent ? nullptr : &records_[position];
    }

    // The one merge rule of the local cache: each of `configs` in turn replaces the record for its
    // UID, or is appended when there is none, so a later duplicate wins. Linear in configs.size()
    // (amortised: the storage grows geometrically, and at most once per batch).
    void MergeIntoLocalCache(const std::vector<SchedulingConfig>& configs);

    // Removes every record and frees the storage.
    void Clear();

  private:
    friend struct ClientInternals;

    // Fibonacci hashing: consecutive UIDs, as apps get them, spread over the table. An
    // index of 2^k slots homes a UID at the top k bits of uid * kHashFactor (mod 2^32), so
    // UIDs whose products share their top bits collide.
    static constexpr uint32_t kHashFactor = 0x9E3779B9u;

    // The slot where the probe for `uid` starts in an index of 2^(32 - `shift`) slots:
    // the top bits of its hash.
    static constexpr std::size_t HomeSlot(int32_t uid, uint32_t shift) {
        return (static_cast<uint32_t>(uid) * kHashFactor) >> shift;
    }

    static constexpr std::size_t kMinIndexSize = 32;
    static_assert(kMinIndexSize >= 2 * (kScanLimit + 1), "the first index must be half empty");

    static constexpr std::size_t kAbsent = ~std::size_t{0};

    // The position of the record for `uid` in records_, or kAbsent.
    std::size_t PositionOf(int32_t uid) const { return index_.empty() ? Scan(uid) : Probe(uid); }

    std::size_t Scan(int32_t uid) const {
        for (std::size_t position = 0; position < records_.size(); ++position) {
            if (records_[position].uid == uid) {
                return position;
            }
        }
        return kAbsent;
    }

    std::size_t Probe(int32_t uid) const {
        const std::size_t mask = index_.size() - 1;
        for (std::size_t slot = Home(uid);; slot = (slot + 1) & mask) {
            const uint32_t entry = index_[slot];
            if (entry == kEmptySlot) {
                return kAbsent;
            }
            if (records_[entry - 1].uid == uid) {
                return entry - 1;
            }
        }
    }

    std::size_t Home(int32_t uid) const { return HomeSlot(uid, indexShift_); }

    // Room for `count` records, so that one batch grows the storage at most once.
    void ReserveFor(std::size_t count);
    void Append(const SchedulingConfig& config);
    // Rebuilds the index with `size` slots (a power of two) from the records.
    void Reindex(std::size_t size);
    // Enters records_[position] into the index, which has room for it.
    void Insert(std::size_t position);

    static constexpr uint32_t kEmptySlot = 0;

    std::vector<SchedulingConfig> records_;
    // Open addressing with linear probing: each slot is kEmptySlot or a position in
    // records_ plus one. Its size is a power of two, at least twice the number of
    // records; empty until a batch may take the records past kScanLimit.
    std::vector<uint32_t> index_;
    // 32 less log2(index_.size()): Home() keeps the hash's top bits.
    uint32_t indexShift_ = 32;
};

}  // namespace zvr::cerulix::scheduling
