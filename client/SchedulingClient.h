#pragma once

// The process-wide scheduling client: its shared context, the connection to the
// IVxScheduling service, decisions, inference notifications, the local decision cache
// and the global scheduling properties. Internal to the library.
//
// The decision, the notifications and the settled property read are inline here; the
// other members live in one file per concern: SchedulingClient.cpp (instance, connection,
// the service call and the cold paths of the inline ones), LocalCache.cpp (enable and
// disable) and GlobalProperties.cpp (the property fetch).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingDecision.h>
#include <android/binder_ibinder.h>

#include "ClientContext.h"
#include "ConfigChangeListenerImpl.h"
#include "GlobalProperties.h"
#include "LocalCache.h"
#include "Mutex.h"
#include "ServiceCall.h"
#include "ServiceInstance.h"
#include "ThreadAnnotations.h"
#include "TraceSections.h"
#include "Tracing.h"

namespace zvr::cerulix::scheduling {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;

// How a client finds the service: the binder registered under `instance`, as a strong
// reference the caller adopts, or null when there is none. It must not wait for the
// service to register. The process-wide client uses AServiceManager_checkService.
using ServiceLookup = std::function<AIBinder*(const char* instance)>;

// Defined by the tests (tests/fixtures/ClientInternals.h): their one way to the state that
// no caller or service can see.
struct ClientInternals;

class SchedulingClient {
  public:
    enum InferenceCallbackType : int32_t {
        INFERENCE_START = 0,
        INFERENCE_END = 1,
    };
    // 0 denied, 1 allowed.
    using AllowFlag = int32_t;
    using Priority = int32_t;

    // The process-wide client, the one the exported functions use: created with the
    // service manager's lookup at the first call from any thread, and never destroyed
    // (MakeInstance). Once made, reaching it is one load in the caller.
    static SchedulingClient& GetInstance() {
        SchedulingClient* const client = instance.load(std::memory_order_acquire);
        if (__builtin_expect(client != nullptr, 1)) {
            return *client;
        }
        return MakeInstance();
    }

    // A client of its own, with a fresh context, that finds the service through `lookup`.
    explicit SchedulingClient(ServiceLookup lookup);
    ~SchedulingClient();

    SchedulingClient(const SchedulingClient&) = delete;
    SchedulingClient& operator=(const SchedulingClient&) = delete;

    // (allowed, effective priority). A uid of -1 stands for the proxy UID. Answered from
    // the local cache when it holds the UID (an allowed answer then sends INFERENCE_START
    // itself), otherwise by the service. Every failure is a denial with the requested
    // priority. The caller holds no lock of the client.
    [[gnu::always_inline]] std::pair<AllowFlag, Priority> GetSchedulingDecision(int32_t uid,
                                                                                int32_t priority,
                                                                                int32_t reason) {
        vxscheduling::TraceScope trace(kGetSchedulingDecisionSection);
        if (uid == -1) {
            uid = context->proxyUid;
            if (vxscheduling::IsDebugLogEnabled()) LogProxyUidResolved(uid);
        }
        const CacheAnswer cached = LookUpLocalCache(*context, uid, priority);
        if (!cached.found) {
            return AskService(uid, priority, reason);
        }
        const AllowFlag allowed = cached.allowed ? 1 : 0;
        if (vxscheduling::IsDebugLogEnabled()) LogCacheHit(uid, allowed, cached.effectivePriority);
        if (cached.allowed) {
            TriggerInferenceCallback(INFERENCE_START, uid, priority, cached.effectivePriority,
                                     reason);
        }
        return {allowed, cached.effectivePriority};
    }

    // Forwards one notification to the service; failures are logged only. `extra` is the
    // reason with INFERENCE_START and the inference result with INFERENCE_END.
    [[gnu::always_inline]] void TriggerInferenceCallback(InferenceCallbackType type, int32_t uid,
                                                         int32_t priority,
                                                         int32_t effectivePriority, int32_t extra) {
        vxscheduling::TraceScope trace(kTriggerInferenceCallbackSection);
        const std::shared_ptr<IVxScheduling> service = ConnectAndCopyService();
        if (service == nullptr) {
            return;
        }
        const int32_t typeValue = static_cast<int32_t>(type);
        const ndk::ScopedAStatus status = service->triggerInferenceCallback(
                typeValue, uid, priority, effectivePriority, extra);
        if (!Succeeded(status)) {
            LogFailureAndDropService("TriggerInferenceCallback", status);
            return;
        }
        if (vxscheduling::IsDebugLogEnabled()) LogNotificationDone(uid, typeValue);
    }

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
    GlobalProperties GetGlobalProperties() {
        // The first step of FetchGlobalPropertiesIfNeeded, made here so that a settled
        // read makes no call.
        if (__builtin_expect(!context->globalPropsFetched.load(std::memory_order_acquire), 0)) {
            FetchGlobalPropertiesIfNeeded();
        }
        GlobalProperties properties;
        properties.strictUidTracking = context->strictUidTracking.load(std::memory_order_relaxed);
        return properties;
    }

  private:
    friend struct ClientInternals;

    // The cold parts of the decision and notification: their debug-gated log lines
    // (called only while the debug-log switch is on).
    [[gnu::noinline]] static void LogProxyUidResolved(int32_t uid);
    [[gnu::noinline]] static void LogCacheHit(int32_t uid, AllowFlag allowed, Priority priority);
    [[gnu::noinline]] static void LogNotificationDone(int32_t uid, int32_t typeValue);
    // A failed decision or notification call of `call`: logs it and drops the proxy.
    [[gnu::noinline]] void LogFailureAndDropService(const char* call,
                                                    const ndk::ScopedAStatus& status);
    // Empties the service slot, so that the next operation looks the service up again:
    // after any failed decision or notification call, and after any other call that failed
    // because the service is gone (ServiceGone). Unconditional: a proxy that another
    // thread stored meanwhile goes as well. The caller's copy keeps the proxy alive, so its
    // last reference is not released under the lock.
    void DropService() EXCLUDES(context->connectionMutex);
    // DropService() when `status` says the service is gone; a live service's error keeps
    // the proxy.
    void DropServiceIfGone(const ndk::ScopedAStatus& status) EXCLUDES(context->connectionMutex) {
        if (ServiceGone(status)) DropService();
    }

    // True when the context holds a service proxy on return; looks the service up (without
    // waiting for it) if none is held. The caller holds the connection lock.
    bool EnsureConnection() REQUIRES(context->connectionMutex) {
        vxscheduling::TraceScope trace(kEnsureConnectionSection);
        return context->service != nullptr || LookUpService();
    }

    // One fetch attempt unless settled or out of attempts. Called by GetGlobalProperties
    // once its acquire load found the properties unsettled.
    void FetchGlobalPropertiesIfNeeded();

    // One value per key, in key order, or an empty list when this attempt gave no usable
    // answer. A service that lacks the operation yields a copy of `defaultValues`. Called
    // by FetchGlobalPropertiesIfNeeded. Never drops the service proxy.
    std::vector<int32_t> GetGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                       const std::vector<int32_t>& defaultValues);

    // The first GetInstance(): makes the client under the thread-safe initialisation of a
    // function-local static (racing first callers wait for it) and publishes it.
    static SchedulingClient& MakeInstance();
    // The process-wide client once made; null until then.
    static std::atomic<SchedulingClient*> instance;

    // The service proxy copied out under the connection lock, connecting first if needed;
    // empty when no connection could be made.
    [[gnu::always_inline]] std::shared_ptr<IVxScheduling> ConnectAndCopyService() {
        MutexLock lock(context->connectionMutex);
        if (!EnsureConnection()) {
            return nullptr;
        }
        return context->service;
    }
    // The lookup of EnsureConnection: stores the proxy it finds.
    [[gnu::noinline]] bool LookUpService() REQUIRES(context->connectionMutex);
    std::pair<AllowFlag, Priority> AskService(int32_t uid, int32_t priority, int32_t reason);
    // The registration call and what follows it while the listener is kept: the slot
    // comparison, then the enabling. False on any failure, which is logged or rolled back.
    bool RegisterAndEnable(const std::shared_ptr<IVxScheduling>& service,
                           const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                           uint64_t epoch, const std::vector<int32_t>& uids);
    // The slot comparison after a registration: true when the slot still holds
    // `listener`; otherwise rolls the registration back and returns false.
    bool ConfirmOrRollBackRegistration(const std::shared_ptr<IVxScheduling>& service,
                                       const std::shared_ptr<ConfigChangeListenerImpl>& listener);
    // Enables the cache with `configs` and then the pushes `pending` kept, unless a
    // disable moved the listener epoch since `epoch` was read; then rolls the
    // registration back instead.
    bool EnableWithRecords(const std::shared_ptr<IVxScheduling>& service,
                           const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                           uint64_t epoch, const std::vector<SchedulingConfig>& configs,
                           const PendingRegistration& pending);
    void RollBackRegistration(const std::shared_ptr<IVxScheduling>& service,
                              const std::shared_ptr<ConfigChangeListenerImpl>& listener)
            REQUIRES(context->connectionMutex);

    const ServiceLookup lookup;
    // Made by the constructor, never replaced.
    const std::shared_ptr<ClientContext> context;
};

}  // namespace zvr::cerulix::scheduling
