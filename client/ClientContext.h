#pragma once

// The client's shared state: the connection slots, the local cache and the state of the
// global-property fetch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <unistd.h>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>

#include "CacheRecords.h"
#include "Mutex.h"
#include "ScalableSharedMutex.h"
#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;

class ConfigChangeListenerImpl;
struct PendingRegistration;

// Stands for the upgrade side of ClientContext::cacheMutex, which the analysis does not
// see: LocalCacheWriter acquires it together with that side. It has no state.
class CAPABILITY("mutex") CacheWriters {};

// The client's shared state. Always owned through a shared pointer: listeners hold it
// weakly.
struct ClientContext {
    // The connection lock. Held only across the service lookup and a rollback's
    // unregistration, never across another binder call.
    Mutex connectionMutex;
    // The service proxy. Copied out under the connection lock before each call.
    std::shared_ptr<IVxScheduling> service GUARDED_BY(connectionMutex);
    // The one listener registered with the service; empty until the first enable that
    // reaches the service, and again after a disable.
    std::shared_ptr<ConfigChangeListenerImpl> listener GUARDED_BY(connectionMutex);

    static constexpr CacheWriters cacheWriters{};

    // The two copies of the cache's records (LocalCacheWriter.h).
    CacheRecords cacheCopies[2] GUARDED_BY(cacheWriters);
    // At most one record per UID, in the order the UIDs first arrived. Points into
    // cacheCopies; the records it points to do not change while it does.
    const CacheRecords* localCache GUARDED_BY(cacheMutex) = &cacheCopies[0];
    // Never held together with another lock, never across a binder call. Its writers
    // (LocalCacheWriter) hold its upgrade side while they prepare a change, and its write
    // side only to swap the change in.
    ScalableSharedMutex cacheMutex;
    // While false, decisions ignore localCache and localCache is empty.
    bool cacheEnabled GUARDED_BY(cacheMutex) = false;
    // The registration calls in flight; each keeps the pushes its listener receives
    // meanwhile (LocalCacheWriter.h).
    std::vector<PendingRegistration*> pendingRegistrations GUARDED_BY(cacheWriters);

    // Set (release) once the global properties are settled; read with acquire.
    std::atomic<bool> globalPropsFetched{false};
    // The settled value. Written only under globalPropsMutex before the release store
    // of globalPropsFetched; relaxed atomic so that an unsettled read cannot race.
    std::atomic<bool> strictUidTracking{false};
    // Serialises fetch attempts, held across the property call. Taken before the
    // connection lock, never after it.
    Mutex globalPropsMutex;
    uint32_t fetchAttempts GUARDED_BY(globalPropsMutex) = 0;

    // The real UID of this process, which makes requests on behalf of apps.
    const int32_t proxyUid = static_cast<int32_t>(getuid());

    // Incremented by DisableLocalCache, under the connection lock, at the moment it takes
    // the listener out of its slot. EnableLocalCache compares its slot with its listener
    // copy under the connection lock, releases it, and only then takes cacheMutex to
    // enable the cache; a disable that takes the listener out in between would otherwise
    // finish first and leave an enabled, filled cache with no listener, which no later
    // disable can empty. The enable therefore re-checks this count inside its cacheMutex
    // section and rolls back if it moved.
    std::atomic<uint64_t> listenerEpoch{0};
};

}  // namespace zvr::cerulix::scheduling
