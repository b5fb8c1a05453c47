// The library against the floor of the work its entry points must do (bench/Floor.h), as a
// user of the shipped shared object would measure it: this binary links the shared library
// and the floor, a shared object of its own built the same way, and calls both through the
// same kind of call. Floor and library take turns in one benchmark, block by block, and
// every figure is the median over the rounds of a ratio or difference within a round.
//
//   BM_FloorCachePath                   cache-path session: raw, floor, library
//   BM_FloorGetEffectivePriority        NpuSchedulingGetEffectivePriority: floor, library
//   BM_FloorIsStrictUidTrackingSettled  the settled property read: floor, library
//
// The library's cost over the floor stays about 0 ns because its fast paths are forced
// inline into the entry points ([[gnu::always_inline]]): the client's decision,
// notification and proxy copy (SchedulingClient.h), the cache read (LocalCache.h) and the
// read lock's shared side; the settled property read and the trace sections are inline
// too. What is cold stays out of line ([[gnu::noinline]]): the service's answer, the
// lookup, the log lines. These figures are what pin that.

#include <benchmark/benchmark.h>

#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"
#include "Floor.h"
#include "Measuring.h"

namespace zvr::cerulix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kServiceThreads = 4;
constexpr int32_t kPriority = 5;
constexpr int32_t kReason = 1;
constexpr int32_t kInferenceResult = 0;
constexpr int32_t kAllowedOffset = 2;
constexpr int32_t kAllowedUid = 10001;
constexpr int32_t kDeniedUidBase = 20000;
// As in the main benchmark: 16 records, the allowed UID last.
constexpr int kCachedUids = 16;
// Sessions per timed block: one pace of oneway calls, drained between blocks.
constexpr int kSessionsPerBlock = 64;
constexpr int kSessionRounds = 1600;
// Calls per timed block of a fixed cost.
constexpr int kCallsPerBlock = 2000;
constexpr int kCallRounds = 1500;
constexpr std::chrono::milliseconds kPatience{10000};

std::shared_ptr<BenchService> gService;
std::shared_ptr<IVxScheduling> gProxy;

std::vector<SchedulingConfig> Records() {
    std::vector<SchedulingConfig> records;
    for (int i = 0; i < kCachedUids - 1; ++i)
        records.push_back(Config(kDeniedUidBase + i, 1, false));
    records.push_back(Config(kAllowedUid, kAllowedOffset, true));
    return records;
}

// Nanoseconds per call of `count` calls of `call`, which returns false on failure.
template <typename Call>
double TimeBlock(int count, Call call, bool* ok) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) *ok = call() && *ok;
    const Clock::time_point end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

// Medians of kinds that take turns block by block. The rounds go through every order of
// the kinds, so that each kind follows each other kind as often.
// Ratios and differences are taken within each round, then the median over the rounds:
// a round's blocks ran within a millisecond of each other.
struct TakingTurns {
    std::vector<std::vector<double>> perKind;

    explicit TakingTurns(std::size_t kinds) : perKind(kinds) {}

    // Median over the rounds of kind a's time against kind b's.
    double RatioOf(std::size_t a, std::size_t b) const {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < perKind[a].size(); ++r) {
            if (perKind[b][r] > 0) ratios.push_back(perKind[a][r] / perKind[b][r]);
        }
        return Median(ratios);
    }
    double DifferenceOf(std::size_t a, std::size_t b) const {
        std::vector<double> differences;
        for (std::size_t r = 0; r < perKind[a].size(); ++r) {
            differences.push_back(perKind[a][r] - perKind[b][r]);
        }
        return Median(differences);
    }

    // The last kind is the library, the one before it its floor.
    void Report(benchmark::State& state, const std::vector<std::string>& names) const {
        for (std::size_t k = 0; k < names.size(); ++k) {
            state.counters[names[k] + "_ns"] = Median(perKind[k]);
        }
        const std::size_t library = perKind.size() - 1;
        state.counters["library_over_floor_ns"] = DifferenceOf(library, library - 1);
        state.counters["ratio"] = RatioOf(library, library - 1);
    }
};

template <typename Block>
void RunRounds(benchmark::State& state, int rounds, TakingTurns& turns, Block block) {
    const std::size_t kinds = turns.perKind.size();
    std::vector<std::size_t> order(kinds);
    for (std::size_t k = 0; k < kinds; ++k) order[k] = k;
    bool ok = true;
    for (auto _ : state) {
        for (int round = 0; round < rounds && ok; ++round) {
            std::next_permutation(order.begin(), order.end());
            for (const std::size_t k : order) turns.perKind[k].push_back(block(k, &ok));
        }
    }
    if (!ok) state.SkipWithError("a call failed");
}

// ---------------------------------------------------------------------------------------
// Cache-path session: a cached, allowed UID, whose acquire sends a start notification and
// whose release an end notification. Raw: the two oneway calls on the proxy.

bool RawSession() {
    constexpr int32_t effective = kPriority + kAllowedOffset;
    return gProxy->triggerInferenceCallback(0, kAllowedUid, kPriority, effective, kReason).isOk() &&
           gProxy->triggerInferenceCallback(1, kAllowedUid, kPriority, effective, kInferenceResult)
                   .isOk();
}

bool FloorSession() {
    floor::Session* session = nullptr;
    return floor::AcquireSession(kAllowedUid, kPriority, kReason, &session) == 0 &&
           floor::ReleaseSession(session, kInferenceResult) == 0;
}

bool LibrarySession() {
    NpuSchedulingSessionHandle handle = nullptr;
    return NpuSchedulingAcquireSession(kAllowedUid, kPriority, kReason, &handle) == 0 &&
           NpuSchedulingReleaseSession(handle, kInferenceResult) == 0;
}

void BM_FloorCachePath(benchmark::State& state) {
    TakingTurns turns(3);
    uint64_t expected = gService->Notifications();
    RunRounds(state, kSessionRounds, turns, [&](std::size_t kind, bool* ok) {
        const double ns = kind == 0   ? TimeBlock(kSessionsPerBlock, RawSession, ok)
                          : kind == 1 ? TimeBlock(kSessionsPerBlock, FloorSession, ok)
                                      : TimeBlock(kSessionsPerBlock, LibrarySession, ok);
        // Untimed: the service catches up, so that no block queues behind another's calls.
        expected += 2 * kSessionsPerBlock;
        *ok = gService->WaitForNotifications(expected, kPatience) && *ok;
        return ns;
    });
    turns.Report(state, {"raw", "floor", "library"});
    state.counters["library_per_raw"] = turns.RatioOf(2, 0);
    state.counters["floor_per_raw"] = turns.RatioOf(1, 0);
}

// ---------------------------------------------------------------------------------------
// Fixed costs.

void BM_FloorGetEffectivePriority(benchmark::State& state) {
    NpuSchedulingSessionHandle handle = nullptr;
    floor::Session* floorSession = nullptr;
    if (NpuSchedulingAcquireSession(kAllowedUid, kPriority, kReason, &handle) != 0 ||
        floor::AcquireSession(kAllowedUid, kPriority, kReason, &floorSession) != 0) {
        state.SkipWithError("no session");
        return;
    }
    TakingTurns turns(2);
    RunRounds(state, kCallRounds, turns, [&](std::size_t kind, bool* ok) {
        int priority = 0;
        return kind == 0
                       ? TimeBlock(
                                 kCallsPerBlock,
                                 [&] {
                                     return floor::GetEffectivePriority(floorSession, &priority) ==
                                            0;
                                 },
                                 ok)
                       : TimeBlock(
                                 kCallsPerBlock,
                                 [&] {
                                     return NpuSchedulingGetEffectivePriority(handle, &priority) ==
                                            0;
                                 },
                                 ok);
    });
    turns.Report(state, {"floor", "library"});
    NpuSchedulingReleaseSession(handle, kInferenceResult);
    floor::ReleaseSession(floorSession, kInferenceResult);
    AHostBinder_waitForIdle();
}

void BM_FloorIsStrictUidTrackingSettled(benchmark::State& state) {
    TakingTurns turns(2);
    RunRounds(state, kCallRounds, turns, [&](std::size_t kind, bool* ok) {
        int enabled = 0;
        return kind == 0
                       ? TimeBlock(
                                 kCallsPerBlock,
                                 [&] { return floor::IsStrictUidTrackingEnabled(&enabled) == 0; },
                                 ok)
                       : TimeBlock(
                                 kCallsPerBlock,
                                 [&] {
                                     return NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0;
                                 },
                                 ok);
    });
    turns.Report(state, {"floor", "library"});
}

BENCHMARK(BM_FloorCachePath)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloorGetEffectivePriority)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloorIsStrictUidTrackingSettled)->Iterations(1)->UseRealTime();

// The library's cache holds Records() once the service has pushed the allowed record: its
// registration answers every UID with a denial.
bool EnableCache() {
    std::vector<int> uids;
    for (const SchedulingConfig& record : Records()) uids.push_back(record.uid);
    if (NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) != 0) {
        return false;
    }
    if (!gService->StartPushing(Config(kAllowedUid, kAllowedOffset, true),
                                std::chrono::milliseconds(1))) {
        return false;
    }
    bool allowed = false;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!allowed && Clock::now() < deadline) {
        NpuSchedulingSessionHandle handle = nullptr;
        allowed = NpuSchedulingAcquireSession(kAllowedUid, kPriority, kReason, &handle) == 0;
        if (allowed) {
            NpuSchedulingReleaseSession(handle, kInferenceResult);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const auto [pushes, failures] = gService->StopPushing();
    (void)pushes;
    AHostBinder_waitForIdle();
    return allowed && failures == 0;
}

bool SetUp() {
    gService = StartService(kServiceThreads);
    if (gService == nullptr || (gProxy = LookUpService()) == nullptr) return false;
    if (!EnableCache()) return false;
    // The first read fetches and settles the property.
    int strict = 0;
    if (NpuSchedulingIsStrictUidTrackingEnabled(&strict) != 0) return false;
    floor::SetUp(gProxy, Records());
    floor::SettleProperty(strict != 0);
    return true;
}

void TearDown() {
    NpuSchedulingDisableLocalCache();
    AHostBinder_waitForIdle();
    floor::SetUp(nullptr, {});
    gProxy.reset();
    AHostBinder_clearServices();
}

}  // namespace
}  // namespace zvr::cerulix::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!zvr::cerulix::bench::SetUp()) {
        std::fprintf(stderr, "cannot set up the service, the cache or the property\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zvr::cerulix::bench::TearDown();
    return 0;
}
