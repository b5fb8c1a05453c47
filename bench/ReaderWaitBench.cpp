// How long a decision that arrives during a large push waits, beside one that arrives
// while a push merges nothing and only swaps the two copies. A writer merges into the
// copy decisions do not read and shuts them out only for the swap, so the two waits
// differ by no more than what the merge's work costs the machine, not by the merge.
//
// Each reader starts a decision kArrivalInterval after its last one started, or at once
// when that one took longer, and times it from its start to its answer. Paced rather than
// back to back, a decision held up for a whole merge is one of a few hundred per reader
// and round, not one of thousands, so such waits reach the p99.9; a reader preempted
// between two decisions adds no wait.

#include "SchedulingBench.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace zvr::cerulix::bench {
namespace {

constexpr int kReaders = 4;
// Records of a push: within a device's oneway binder space.
constexpr int kPushRecords = 20000;
constexpr int kGroups = 9;
constexpr int kRoundsPerGroup = 20;
constexpr auto kArrivalInterval = std::chrono::microseconds(2);

// Where the writer is; readers record only in kMerging and kSwapOnly.
enum Phase : uint32_t { kPreparing, kMerging, kSwapOnly, kDone };

// The phase and the group of rounds in one word, so that a reader reads both at once.
constexpr uint32_t Tag(Phase phase, int group) {
    return static_cast<uint32_t>(group) << 2 | phase;
}

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void SpinUntil(Clock::time_point deadline) {
    while (Clock::now() < deadline) Relax();
}

// One reader's waits: [group][0] while a push merges, [group][1] while one only swaps.
using Waits = std::vector<std::array<LatencyHistogram, 2>>;

void Read(const std::atomic<uint32_t>& tag, int32_t uid, Waits& waits) {
    SchedulingClient& client = SchedulingClient::GetInstance();
    Clock::time_point next = Clock::now();
    for (;;) {
        SpinUntil(next);
        const uint32_t before = tag.load(std::memory_order_acquire);
        if ((before & 3) == kDone) return;
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(client.GetSchedulingDecision(uid, kPriority, kReason));
        const Clock::time_point end = Clock::now();
        next = start + kArrivalInterval;
        if (tag.load(std::memory_order_acquire) != before) continue;
        const Phase phase = static_cast<Phase>(before & 3);
        if (phase == kMerging || phase == kSwapOnly) {
            waits[before >> 2][phase == kMerging ? 0 : 1].Add(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
    }
}

}  // namespace

// Rounds of: the 16 session records and a denial of the push's last UID (not recorded); a
// push of kPushRecords new UIDs delivered to the listener on this thread, until its writer
// has finished (merging); the 16 records again (not recorded); a push of no records, and
// this thread busy for as long as the merge took (swap only), so that the floor's decisions
// read no more records than those during the merge. Each group of rounds gives both p99.9
// waits; the figures are medians over the groups.
void BM_ReaderWaitDuringPush(benchmark::State& state) {
    StealMeter steal(state);
    const std::vector<SchedulingConfig> batch = NewUids(kPushRecords);
    const std::vector<SchedulingConfig> nothing;
    const int32_t deniedUid = LastDeniedUid(kCachedUids - 1);
    std::atomic<uint32_t> tag{Tag(kPreparing, 0)};
    std::vector<Waits> waits(kReaders, Waits(kGroups));
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] { Read(tag, deniedUid, waits[t]); });
    }
    std::vector<double> mergeTimes;
    for (auto _ : state) {
        for (int group = 0; group < kGroups && !state.error_occurred(); ++group) {
            for (int round = 0; round < kRoundsPerGroup; ++round) {
                tag.store(Tag(kPreparing, group), std::memory_order_release);
                std::shared_ptr<IConfigChangeListener> listener;
                if (!SetCache(*gService, SessionCacheBeforePush(kPushRecords)) ||
                    (listener = StoredListener()) == nullptr) {
                    state.SkipWithError("cannot fill the cache");
                    break;
                }
                tag.store(Tag(kMerging, group), std::memory_order_release);
                const Clock::time_point start = Clock::now();
                const bool merged = listener->onConfigChanged(batch).isOk();
                const Clock::duration mergeTime = Clock::now() - start;
                tag.store(Tag(kPreparing, group), std::memory_order_release);
                const bool arrived = WaitUntilAllowed(batch.back().uid).has_value();
                if (!SetCache(*gService, SessionCache()) ||
                    (listener = StoredListener()) == nullptr) {
                    state.SkipWithError("cannot fill the cache");
                    break;
                }
                tag.store(Tag(kSwapOnly, group), std::memory_order_release);
                const bool swapped = listener->onConfigChanged(nothing).isOk();
                SpinUntil(Clock::now() + mergeTime);
                mergeTimes.push_back(std::chrono::duration<double, std::nano>(mergeTime).count());
                if (!merged || !arrived || !swapped) {
                    state.SkipWithError("the push did not arrive");
                    break;
                }
            }
        }
    }
    tag.store(Tag(kDone, 0), std::memory_order_release);
    for (std::thread& reader : readers) reader.join();

    auto net = [](double ns) { return std::max(0.0, ns - gTimerNs); };
    std::vector<double> merging;
    std::vector<double> swapOnly;
    std::vector<double> excess;
    double samples = 0;
    for (int group = 0; group < kGroups; ++group) {
        std::array<LatencyHistogram, 2> all;
        for (int t = 0; t < kReaders; ++t) {
            all[0].Merge(waits[t][group][0]);
            all[1].Merge(waits[t][group][1]);
        }
        merging.push_back(net(all[0].Quantile(0.999)));
        swapOnly.push_back(net(all[1].Quantile(0.999)));
        excess.push_back(merging.back() - swapOnly.back());
        samples += static_cast<double>(all[0].Count() + all[1].Count());
    }
    state.counters["merging_p999_ns"] = Median(merging);
    state.counters["swap_only_p999_ns"] = Median(swapOnly);
    state.counters["excess_p999_ns"] = Median(excess);
    state.counters["merge_median_ns"] = Median(mergeTimes);
    state.counters["samples_per_group"] = samples / kGroups;
    (void)SetCache(*gService, SessionCache());
}

}  // namespace zvr::cerulix::bench
