#pragma once

// What the scheduling benchmarks share beside Sessions.h: the in-bench service and the
// busy load.
// One file per family of benchmarks (SessionBench.cpp, CacheBench.cpp, PushBench.cpp,
// ReaderWaitBench.cpp, ScalingBench.cpp, FixedCostBench.cpp, AllocationBench.cpp);
// SchedulingBench.cpp registers them all, in the order they run, and holds main.

#include "Sessions.h"

namespace zvr::cerulix::bench {

// Twice as many callers as service threads: every thread is busy and another busy call
// is always queued, so a notification waits behind them for a thread.
constexpr int kBusyCallers = 2 * kServiceThreads;

// The in-bench service, registered with the host binder and reached through gProxy.
extern std::shared_ptr<BenchService> gService;

// Settles the property with the service's answer (the first call asks it).
bool SettleStrictUidTracking();

void BM_ServicePath(benchmark::State& state);
void BM_CachePath(benchmark::State& state);
void BM_CachePathSessionBusyService(benchmark::State& state);
void BM_CachedDecision(benchmark::State& state);
void BM_PushToDecision(benchmark::State& state);
void BM_PushOverBinderToDecision(benchmark::State& state);
void BM_DecisionsDuringPush(benchmark::State& state);
void BM_ReaderWaitDuringPush(benchmark::State& state);
void BM_MemoryPerRecord(benchmark::State& state);
void BM_ReadSideScaling(benchmark::State& state);
void BM_TraceScopeHalOff(benchmark::State& state);
void BM_GetEffectivePriority(benchmark::State& state);
void BM_IsStrictUidTrackingSettled(benchmark::State& state);
void BM_Allocations(benchmark::State& state);

}  // namespace zvr::cerulix::bench
