// Heap allocations per operation on the calling thread. Each kind runs on its own, every
// operation on an idle service (the wait is not counted), so that the host binder's own
// allocations repeat the same way for a floor and for the library session that makes the
// same calls: their difference is what the library itself allocates.

#include "SchedulingBench.h"

#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>

#include "AllocationCounter.h"

namespace zvr::cerulix::bench {

using zvr::cerulix::testing::ThreadAllocations;

namespace {

constexpr int kCountedOperations = 4096;

template <typename Operation>
double AllocationsPerOperation(Operation operation, bool* ok) {
    uint64_t allocations = 0;
    for (int i = 0; i < kCountedOperations; ++i) {
        const uint64_t before = ThreadAllocations();
        *ok = operation() && *ok;
        allocations += ThreadAllocations() - before;
        AHostBinder_waitForIdle();
    }
    return static_cast<double>(allocations) / kCountedOperations;
}

}  // namespace

void BM_Allocations(benchmark::State& state) {
    if (!SetCache(*gService, SessionCache())) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    SchedulingClient& client = SchedulingClient::GetInstance();
    const int32_t deniedUid = LastDeniedUid(kCachedUids - 1);
    bool ok = SettleStrictUidTracking();
    for (auto _ : state) {
        const double serviceFloor = AllocationsPerOperation(ServicePathFloor, &ok);
        const double serviceSession =
                AllocationsPerOperation([] { return LibrarySession(kUncachedUid); }, &ok);
        const double cacheFloor = AllocationsPerOperation(CachePathFloor, &ok);
        const double cacheSession =
                AllocationsPerOperation([] { return LibrarySession(kAllowedUid); }, &ok);
        state.counters["service_path_floor"] = serviceFloor;
        state.counters["service_path_session"] = serviceSession;
        state.counters["service_path_library"] = serviceSession - serviceFloor;
        state.counters["cache_path_floor"] = cacheFloor;
        state.counters["cache_path_session"] = cacheSession;
        state.counters["cache_path_library"] = cacheSession - cacheFloor;
        state.counters["cached_denial"] = AllocationsPerOperation(
                [&] {
                    return client.GetSchedulingDecision(deniedUid, kPriority, kReason).first == 0;
                },
                &ok);
        state.counters["settled_property_read"] = AllocationsPerOperation(
                [] {
                    int enabled = 0;
                    return NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0;
                },
                &ok);
    }
    if (!ok) state.SkipWithError("an operation failed");
}

}  // namespace zvr::cerulix::bench
