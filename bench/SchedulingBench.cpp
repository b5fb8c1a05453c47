// What the library costs on top of the IPC it must make, measured over the host binder
// against the in-bench service (BenchService.h). Every figure is meant to be read as a
// ratio to another figure of the same run; scripts/bench.sh prints them with their
// targets. Absolute times depend on the machine and are only reported.
//
// Per-session benchmarks time every session on its own and report the median and the
// 99th percentile (less what the clock reading itself costs) beside Google Benchmark's
// mean. Heap allocations are counted apart from the timing (BM_Allocations).

#include <benchmark/benchmark.h>

#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SchedulingBench.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::bench {

std::shared_ptr<BenchService> gService;

bool SettleStrictUidTracking() {
    // Settled once a read after the service has answered asks it no more.
    int enabled = 0;
    if (NpuSchedulingIsStrictUidTrackingEnabled(&enabled) != 0) return false;
    const uint64_t calls = gService->PropertyCalls();
    return calls > 0 && NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0 &&
           gService->PropertyCalls() == calls;
}

// In the order they run.
BENCHMARK(BM_ServicePath)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CachePath)->UseRealTime()->MinTime(1);
BENCHMARK(BM_CachePathSessionBusyService)->UseRealTime()->MinTime(1);
BENCHMARK(BM_CachedDecision)->Arg(1)->Arg(16)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PushToDecision)->UseManualTime()->MinTime(3);
// Up to the largest push a device carries.
BENCHMARK(BM_PushOverBinderToDecision)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(static_cast<int64_t>(reference::kLargestPushRecords))
        ->UseManualTime()
        ->MinTime(1);
BENCHMARK(BM_DecisionsDuringPush)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReaderWaitDuringPush)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MemoryPerRecord)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1);
BENCHMARK(BM_ReadSideScaling)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TraceScopeHalOff);
BENCHMARK(BM_GetEffectivePriority);
BENCHMARK(BM_IsStrictUidTrackingSettled);
BENCHMARK(BM_Allocations)->Iterations(1)->UseRealTime();

namespace {

bool SetUp() {
    gService = StartService(kServiceThreads);
    if (gService == nullptr || (gProxy = LookUpService()) == nullptr) {
        std::fprintf(stderr, "cannot register the benchmark service\n");
        return false;
    }
    // Registers the client's listener, which the read-side figure's pushes go to.
    const std::vector<int> uids = SessionCacheUids();
    if (NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) != 0) {
        std::fprintf(stderr, "cannot enable the local cache\n");
        return false;
    }
    gTimerNs = MeasureTimerOverhead();
    benchmark::AddCustomContext("timer_overhead_ns", std::to_string(gTimerNs));
    benchmark::AddCustomContext("cpus_available", std::to_string(AvailableCpus()));
    benchmark::AddCustomContext("service_threads", std::to_string(kServiceThreads));
    benchmark::AddCustomContext("busy_callers", std::to_string(kBusyCallers));
    return true;
}

void TearDown() {
    NpuSchedulingDisableLocalCache();
    AHostBinder_waitForIdle();
    gProxy.reset();
    AHostBinder_clearServices();
}

}  // namespace
}  // namespace zvr::cerulix::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!zvr::cerulix::bench::SetUp()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zvr::cerulix::bench::TearDown();
    return 0;
}
