// Fixed costs: a trace section with the HAL category off, the effective-priority read and
// the settled property read.

#include "SchedulingBench.h"

#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>

#include "Tracing.h"

namespace zvr::cerulix::bench {

void BM_TraceScopeHalOff(benchmark::State& state) {
    StealMeter steal(state);
    for (auto _ : state) {
        vxscheduling::TraceScope scope("benchmark section");
    }
}

void BM_GetEffectivePriority(benchmark::State& state) {
    StealMeter steal(state);
    if (!SetCache(*gService, SessionCache())) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    NpuSchedulingSessionHandle handle = nullptr;
    if (NpuSchedulingAcquireSession(kAllowedUid, kPriority, kReason, &handle) != 0) {
        state.SkipWithError("no session");
        return;
    }
    int priority = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NpuSchedulingGetEffectivePriority(handle, &priority));
    }
    NpuSchedulingReleaseSession(handle, kInferenceResult);
    AHostBinder_waitForIdle();
}

void BM_IsStrictUidTrackingSettled(benchmark::State& state) {
    StealMeter steal(state);
    if (!SettleStrictUidTracking()) {
        state.SkipWithError("the property did not settle");
        return;
    }
    int enabled = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NpuSchedulingIsStrictUidTrackingEnabled(&enabled));
    }
}

}  // namespace zvr::cerulix::bench
