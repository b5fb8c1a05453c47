#pragma once

// The process-wide scheduling client: its shared context, the connection to the
// IVxScheduling service, decisions, inference notifications, the local decision cache
// and the global scheduling properties. Internal to the library (and its tests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingDecision.h>

#include "Mutex.h"
#include "ScalableSharedMutex.h"
#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;

// Failed property fetches after which the client stops asking and keeps the default.
constexpr uint32_t kMaxFetchAttempts = 5;
// Property key of strict UID tracking, the only key the client asks for.
constexpr int32_t kStrictUidTrackingKey = 1;

struct GlobalProperties {
    bool strictUidTracking = false;
};

class ConfigChangeListenerImpl;

// Stands for SchedulingClient::connectionMutex in the annotations of ClientContext:
// clang's analysis cannot name a lock that lives in another object, so the client's
// connection guard acquires this capability together with the mutex. It has no state.
class CAPABILITY("mutex") ConnectionSlots {};

// The client's shared state. Always owned through a shared pointer: listeners hold it
// weakly. Declaration order is destruction order in reverse.
struct ClientContext {
    static constexpr ConnectionSlots connectionSlots{};

    // The service proxy. Copied out under the connection lock before each call.
    std::shared_ptr<IVxScheduling> service GUARDED_BY(connectionSlots);
    // The one listener registered with the service; empty until the first enable that
    // reaches the service, and again after a disable.
    std::shared_ptr<ConfigChangeListenerImpl> listener GUARDED_BY(connectionSlots);

    // At most one record per UID, in the order the UIDs first arrived.
    std::vector<SchedulingConfig> localCache GUARDED_BY(cacheMutex);
    // Never held together with another lock, never across a binder call.
    ScalableSharedMutex cacheMutex;
    // While false, decisions ignore localCache and localCache is empty.
    bool cacheEnabled GUARDED_BY(cacheMutex) = false;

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

// Merges `configs`, in order, into context.localCache: a record for a UID already cached
// replaces that record; any other is appended. Later duplicates in `configs` win.
void MergeIntoLocalCache(ClientContext& context, const std::vector<SchedulingConfig>& configs)
        REQUIRES(context.cacheMutex);

// The listener the service calls back when configurations change. Holds its context
// weakly, so it neither keeps the context alive nor forms a cycle with it; notifications
// that arrive after the context is gone are acknowledged and ignored.
class ConfigChangeListenerImpl : public BnConfigChangeListener {
  public:
    // Create through ndk::SharedRefBase::make<ConfigChangeListenerImpl>(context).
    explicit ConfigChangeListenerImpl(const std::shared_ptr<ClientContext>& context);
    ~ConfigChangeListenerImpl() override;

    // Merges `configs` into the cache while the cache is enabled. Always reports success.
    // Runs on binder threads, concurrently with everything else.
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>& configs) override;

  private:
    std::weak_ptr<ClientContext> clientContext;
};

class SchedulingClient {
  public:
    enum InferenceCallbackType : int32_t {
        INFERENCE_START = 0,
        INFERENCE_END = 1,
    };
    // 0 denied, 1 allowed.
    using AllowFlag = int32_t;
    using Priority = int32_t;

    // The process-wide client, created at the first call from any thread.
    static SchedulingClient& GetInstance();

    virtual ~SchedulingClient();

    SchedulingClient(const SchedulingClient&) = delete;
    SchedulingClient& operator=(const SchedulingClient&) = delete;

    // (allowed, effective priority). A uid of -1 stands for the proxy UID. Answered from
    // the local cache when it holds the UID (an allowed answer then sends INFERENCE_START
    // itself), otherwise by the service. Every failure is a denial with the requested
    // priority. The caller holds no lock of the client.
    std::pair<AllowFlag, Priority> GetSchedulingDecision(int32_t uid, int32_t priority,
                                                         int32_t reason);

    // Forwards one notification to the service; failures are logged only. `extra` is the
    // reason with INFERENCE_START and the inference result with INFERENCE_END.
    void TriggerInferenceCallback(InferenceCallbackType type, int32_t uid, int32_t priority,
                                  int32_t effectivePriority, int32_t extra);

    // True when the context holds a service proxy on return; looks the service up (without
    // waiting for it) if none is held. The caller holds the connection lock.
    bool EnsureConnection() REQUIRES(connectionMutex, ClientContext::connectionSlots);

    // Registers the listener for `uids` and enables the cache with the returned records.
    // False on any failure, which is logged.
    bool EnableLocalCache(const std::vector<int32_t>& uids);

    // Takes the listener out, unregisters it and disables and empties the cache. True when
    // a listener was taken out, whatever the unregistration returned; false when none was
    // stored or the service could not be reached.
    bool DisableLocalCache();

    // Never fails: the strict-UID-tracking flag is false until the service supplied it.
    // Until settled it may block on a service call and on other callers' attempts; once
    // settled it takes no lock, allocates nothing and contacts nobody.
    GlobalProperties GetGlobalProperties();

    // One fetch attempt unless settled or out of attempts. Called by GetGlobalProperties.
    void FetchGlobalPropertiesIfNeeded();

    // One value per key, in key order, or an empty list when this attempt gave no usable
    // answer. A service that lacks the operation yields a copy of `defaultValues`. Called
    // by FetchGlobalPropertiesIfNeeded. Never drops the service proxy.
    std::vector<int32_t> GetGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                       const std::vector<int32_t>& defaultValues);

    // Test seams; none of them is used by the library itself.
    //
    // The shared context, so that a test can fill localCache and set cacheEnabled (under
    // a WriterLock on cacheMutex) or inspect the property state.
    std::shared_ptr<ClientContext> GetContextForTest() const;
    // Copies of the connection slots, taken under the connection lock.
    std::shared_ptr<IVxScheduling> GetServiceForTest();
    std::shared_ptr<ConfigChangeListenerImpl> GetListenerForTest();
    // Replaces the service slot under the connection lock, e.g. with a local stand-in
    // whose calls return no status object.
    void SetServiceForTest(std::shared_ptr<IVxScheduling> service);
    // `hook` runs inside EnableLocalCache, with no lock held, after the listener slot was
    // found unchanged and before the cache is enabled. An empty function removes it.
    void SetHookBeforeEnableForTest(std::function<void()> hook);

  private:
    SchedulingClient();

    // The service proxy copied out under the connection lock, connecting first if needed;
    // empty when no connection could be made.
    std::shared_ptr<IVxScheduling> ConnectedService();
    // Empties the service slot after a failed decision or notification call.
    void DropService();
    std::pair<AllowFlag, Priority> AskService(int32_t uid, int32_t priority, int32_t reason);
    // The slot comparison after a registration; rolls the registration back if the slot
    // no longer holds `listener`.
    bool ListenerKeptDuringRegistration(const std::shared_ptr<IVxScheduling>& service,
                                        const std::shared_ptr<ConfigChangeListenerImpl>& listener);
    // Enables the cache and merges `configs` unless a disable moved the listener epoch
    // since `epoch` was read; then rolls the registration back instead.
    bool EnableWithRecords(const std::shared_ptr<IVxScheduling>& service,
                           const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                           uint64_t epoch, const std::vector<SchedulingConfig>& configs);
    void RollBackRegistration(const std::shared_ptr<IVxScheduling>& service,
                              const std::shared_ptr<ConfigChangeListenerImpl>& listener)
            REQUIRES(connectionMutex, ClientContext::connectionSlots);
    void RunHookBeforeEnable();

    // Guards the context's service and listener slots.
    Mutex connectionMutex;
    // Set by the constructor, never replaced; released before connectionMutex.
    const std::shared_ptr<ClientContext> context;

    Mutex testHookMutex;
    std::function<void()> hookBeforeEnable GUARDED_BY(testHookMutex);
};

}  // namespace zvr::cerulix::scheduling
