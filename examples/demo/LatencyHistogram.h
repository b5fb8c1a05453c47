#pragma once

// Latencies in nanoseconds, kept in buckets of about 3 % width: memory stays fixed
// however long the run, and percentiles are read to that resolution.

#include <array>
#include <cstdint>

namespace zvr::cerulix::demo {

class LatencyHistogram {
  public:
    void Add(uint64_t ns) {
        buckets_[BucketOf(ns)]++;
        count_++;
        if (ns > max_) max_ = ns;
    }

    void Merge(const LatencyHistogram& other) {
        for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
        count_ += other.count_;
        if (other.max_ > max_) max_ = other.max_;
    }

    uint64_t Count() const { return count_; }
    uint64_t Max() const { return max_; }

    // The value below which `percent` of the samples lie (the middle of its bucket,
    // never above the largest sample); 0 without samples.
    uint64_t Percentile(double percent) const {
        if (count_ == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(percent / 100.0 * static_cast<double>(count_) + 0.5);
        if (rank < 1) rank = 1;
        if (rank > count_) rank = count_;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += buckets_[i];
            if (seen >= rank) {
                const uint64_t middle = LowerBound(i) + Width(i) / 2;
                return middle < max_ ? middle : max_;
            }
        }
        return max_;
    }

  private:
    // Values below 32 have a bucket each; above, every power of two splits into 32.
    static constexpr unsigned kSubBits = 5;
    static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
    static constexpr size_t kBuckets = kSub + (64 - kSubBits) * kSub;

    static size_t BucketOf(uint64_t ns) {
        if (ns < kSub) return static_cast<size_t>(ns);
        const unsigned exponent = 63u - static_cast<unsigned>(__builtin_clzll(ns));
        const unsigned shift = exponent - kSubBits;
        return static_cast<size_t>(kSub + shift * kSub + ((ns >> shift) - kSub));
    }
    static uint64_t LowerBound(size_t bucket) {
        if (bucket < kSub) return bucket;
        const uint64_t shift = (bucket - kSub) / kSub;
        return (kSub + (bucket - kSub) % kSub) << shift;
    }
    static uint64_t Width(size_t bucket) {
        return bucket < kSub ? 1 : uint64_t{1} << ((bucket - kSub) / kSub);
    }

    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

}  // namespace zvr::cerulix::demo
