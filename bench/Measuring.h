#pragma once

// Measuring helpers that the benchmarks and the demo share: a latency histogram, the
// median of repeated figures, and the CPUs a run may use.

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zvr::cerulix::bench {

// Log-linear latency histogram: exact below 512 ns, then 256 buckets per power of two
// (under 0.4 % error). Fixed size, so recording allocates nothing.
class LatencyHistogram {
  public:
    void Add(uint64_t ns) {
        ++buckets_[Index(ns)];
        ++count_;
        max_ = std::max(max_, ns);
    }

    void Merge(const LatencyHistogram& other) {
        for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
        count_ += other.count_;
        max_ = std::max(max_, other.max_);
    }

    uint64_t Count() const { return count_; }
    uint64_t Max() const { return max_; }

    // The value below which the fraction `q` of the samples lie (the middle of its
    // bucket); 0 without samples.
    double Quantile(double q) const {
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
        uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= rank) return Value(i);
        }
        return 0;
    }

  private:
    static constexpr uint64_t kLinear = 512;
    static constexpr int kFirstExponent = 9;  // 2^9 = kLinear
    static constexpr uint64_t kSubBuckets = 256;
    static constexpr int kLastExponent = 40;

    static std::size_t Index(uint64_t v) {
        if (v < kLinear) return v;
        int e = 63 - __builtin_clzll(v);
        if (e > kLastExponent) {
            e = kLastExponent;
            v = (uint64_t{2} << kLastExponent) - 1;
        }
        return kLinear + (e - kFirstExponent) * kSubBuckets + ((v >> (e - 8)) & (kSubBuckets - 1));
    }

    static double Value(std::size_t i) {
        if (i < kLinear) return static_cast<double>(i);
        const std::size_t rest = i - kLinear;
        const int e = static_cast<int>(rest / kSubBuckets) + kFirstExponent;
        const double width = static_cast<double>(uint64_t{1} << (e - 8));
        return static_cast<double>(uint64_t{1} << e) + (rest % kSubBuckets) * width + width / 2;
    }

    std::vector<uint32_t> buckets_ =
            std::vector<uint32_t>(kLinear + (kLastExponent - kFirstExponent + 1) * kSubBuckets);
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

// Where a latency distribution is reported (in thousandths): enough points to draw it.
inline constexpr int kDistributionPerMille[] = {10,  50,  100, 200, 300, 400, 500,
                                                600, 700, 800, 900, 950, 990, 999};

// The median of repeated figures (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The CPUs this process may run on.
inline int AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return static_cast<int>(std::thread::hardware_concurrency());
    }
    return CPU_COUNT(&set);
}

}  // namespace zvr::cerulix::bench
