// The work the library's entry points must do, done by hand with the same platform calls
// and nothing else: the floor that bench/FloorBench.cpp measures the library against.
// Built as a shared object of its own with the library's compile and link options, so
// that a call into it costs what a call into the library costs.
//
// A cache-path session (a cached, allowed UID) does what the library's must: 7 trace
// sections (an enabled-tags query at every begin and every end), 5 debug-switch loads, the
// read side of a per-thread-slot reader/writer lock around a scan of the cached records,
// one record allocation, and per notification a mutex section that copies the proxy out,
// the oneway call through the copy and the status test; the tests of a UID of -1 and of
// the cache being enabled. No log line is reached.
#pragma once

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>

#include <memory>
#include <vector>

#define CERULIX_FLOOR_EXPORT __attribute__((visibility("default")))

namespace zvr::cerulix::bench::floor {

using aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;

struct Session;

// Before any other call: the proxy to notify and the records that the lookup scans.
CERULIX_FLOOR_EXPORT void SetUp(std::shared_ptr<IVxScheduling> proxy,
                                std::vector<SchedulingConfig> records);
// Settles the property with `strict`, as the library does after its fetch.
CERULIX_FLOOR_EXPORT void SettleProperty(bool strict);

// The library's entry points, one for one.
CERULIX_FLOOR_EXPORT int AcquireSession(int uid, int priority, int reason, Session** out);
CERULIX_FLOOR_EXPORT int GetEffectivePriority(Session* session, int* outPriority);
CERULIX_FLOOR_EXPORT int ReleaseSession(Session* session, int inferenceResult);
CERULIX_FLOOR_EXPORT int IsStrictUidTrackingEnabled(int* outEnabled);

}  // namespace zvr::cerulix::bench::floor
