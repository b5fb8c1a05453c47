// The same cached denials on several threads while the service pushes a configuration
// update, which takes the write side, every millisecond. The thread counts take turns in
// short windows, round after round, and each count's figure is its median window: on a
// shared host whatever slows the machine down for a while then falls on all counts alike.
// Beside it, in the same rounds, the machine's own scaling: each thread scans a private
// copy of the same records, which shares nothing, so its ratio is what the hardware
// gives this run; a lock that scales comes close to it.

#include "SchedulingBench.h"

#include <atomic>
#include <iterator>
#include <thread>

namespace zvr::cerulix::bench {

namespace {

constexpr int kScalingThreads[] = {1, 2, 4, 8};
constexpr int kScalingRounds = 15;
constexpr std::chrono::milliseconds kScalingWindow{30};

enum class ScalingWork { kCachedDenial, kPrivateScan };

// Operations per second of `work` on `threads` threads over one window.
double OperationsPerSecond(ScalingWork work, int threads, int32_t uid) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> counts(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            SchedulingClient& client = SchedulingClient::GetInstance();
            const std::vector<SchedulingConfig> records = Denials(kCachedUids);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t operations = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) {
                    if (work == ScalingWork::kCachedDenial) {
                        benchmark::DoNotOptimize(
                                client.GetSchedulingDecision(uid, kPriority, kReason));
                    } else {
                        const SchedulingConfig* found = nullptr;
                        benchmark::DoNotOptimize(records.data());
                        for (const SchedulingConfig& record : records) {
                            if (record.uid == uid) {
                                found = &record;
                                break;
                            }
                        }
                        benchmark::DoNotOptimize(found);
                    }
                }
                operations += 64;
            }
            counts[t] = operations;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kScalingWindow);
    stop.store(true, std::memory_order_relaxed);
    const Clock::time_point end = Clock::now();
    for (std::thread& worker : workers) worker.join();
    uint64_t total = 0;
    for (uint64_t count : counts) total += count;
    return static_cast<double>(total) / std::chrono::duration<double>(end - start).count();
}

}  // namespace

void BM_ReadSideScaling(benchmark::State& state) {
    StealMeter steal(state);
    const int32_t uid = LastDeniedUid(kCachedUids);
    if (!SetCache(*gService, Denials(kCachedUids))) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    if (!gService->StartPushing(Config(kDeniedUidBase, 0, false), std::chrono::milliseconds(1))) {
        state.SkipWithError("no listener registered");
        return;
    }
    const Clock::time_point pushStart = Clock::now();
    constexpr std::size_t kCounts = std::size(kScalingThreads);
    std::vector<std::vector<double>> denials(kCounts);
    std::vector<std::vector<double>> privateScans(kCounts);
    for (auto _ : state) {
        for (int round = 0; round < kScalingRounds; ++round) {
            // Forwards, then backwards: no count always follows the same one.
            for (std::size_t i = 0; i < kCounts; ++i) {
                const std::size_t k = round % 2 == 0 ? i : kCounts - 1 - i;
                const int threads = kScalingThreads[k];
                denials[k].push_back(OperationsPerSecond(ScalingWork::kCachedDenial, threads, uid));
                privateScans[k].push_back(
                        OperationsPerSecond(ScalingWork::kPrivateScan, threads, uid));
            }
        }
    }
    const auto [pushes, failures] = gService->StopPushing();
    if (failures != 0) state.SkipWithError("a configuration push failed");
    state.counters["pushes_per_s"] = static_cast<double>(pushes) /
                                     std::chrono::duration<double>(Clock::now() - pushStart).count();
    for (std::size_t k = 0; k < kCounts; ++k) {
        const std::string threads = std::to_string(kScalingThreads[k]);
        state.counters["threads_" + threads + "_per_s"] = Median(denials[k]);
        state.counters["private_threads_" + threads + "_per_s"] = Median(privateScans[k]);
    }
}

}  // namespace zvr::cerulix::bench
