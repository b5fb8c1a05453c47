// Sessions through the library beside the same binder calls made directly on the proxy:
// the service path, the cache path, and the cache path while every service thread is busy.

#include "SchedulingBench.h"

#include <unistd.h>

#include <thread>

namespace zvr::cerulix::bench {

// Service path: a UID the cache does not hold, so the service decides. The floor is the
// decision call and the end notification made directly on the proxy.
void BM_ServicePath(benchmark::State& state) {
    RunServicePath(state, *gService, *gService);
}

// Cache path: a cached, allowed UID; the session sends a start and an end notification,
// and so does the floor, directly on the proxy.
void BM_CachePath(benchmark::State& state) {
    RunCachePath(state, *gService, *gService);
}

// The cache path while every service thread is held by other threads' slow decisions.
void BM_CachePathSessionBusyService(benchmark::State& state) {
    StealMeter steal(state);
    if (!SetCache(*gService, SessionCache())) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    BusyLoad load(kBusyCallers);
    // Until every caller has had a call answered: the pool has grown to its bound.
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (load.Calls() < static_cast<uint64_t>(kBusyCallers)) {
        if (Clock::now() > deadline) {
            state.SkipWithError("the busy calls are not answered");
            return;
        }
        std::this_thread::sleep_for(kBusyDecisionTime);
    }
    const uint64_t callsBefore = load.Calls();
    const Clock::time_point start = Clock::now();
    RunSessions(state, *gService, 2, [] { return LibrarySession(kAllowedUid); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double busyCalls = static_cast<double>(load.Calls() - callsBefore);
    load.Stop();
    // About 1 while every service thread was busy throughout.
    state.counters["service_busy_fraction"] =
            busyCalls * std::chrono::duration<double>(kBusyDecisionTime).count() /
            (seconds * kServiceThreads);
}

}  // namespace zvr::cerulix::bench
