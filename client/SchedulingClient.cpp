#define LOG_TAG "VxScheduling_Client"

#include "SchedulingClient.h"

#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_status.h>

#include "Tracing.h"

namespace zvr::cerulix::scheduling {
namespace {

constexpr char kEnsureConnectionSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::EnsureConnection()";
constexpr char kGetSchedulingDecisionSection[] =
        "std::pair<AllowFlag, Priority> "
        "zvr::cerulix::scheduling::SchedulingClient::GetSchedulingDecision(int32_t, int32_t, "
        "int32_t)";
constexpr char kTriggerInferenceCallbackSection[] =
        "void zvr::cerulix::scheduling::SchedulingClient::TriggerInferenceCallback("
        "InferenceCallbackType, int32_t, int32_t, int32_t, int32_t)";
constexpr char kEnableLocalCacheSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::EnableLocalCache(const "
        "std::vector<int32_t> &)";
constexpr char kDisableLocalCacheSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::DisableLocalCache()";
constexpr char kGetGlobalSchedulingPropertiesSection[] =
        "std::vector<int32_t> "
        "zvr::cerulix::scheduling::SchedulingClient::GetGlobalSchedulingProperties(const "
        "std::vector<int32_t> &, const std::vector<int32_t> &)";

// Shown in place of a status message when a call returned no status object at all.
constexpr char kNoStatusMessage[] = "no status returned";

// Holds SchedulingClient::connectionMutex and, for the analysis, the capability that
// stands for it in ClientContext.
class SCOPED_CAPABILITY ConnectionLock {
  public:
    explicit ConnectionLock(Mutex& mutex) ACQUIRE(mutex, ClientContext::connectionSlots)
        : mutex_(mutex) {
        mutex_.lock();
    }
    ~ConnectionLock() RELEASE() { mutex_.unlock(); }

    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

  private:
    Mutex& mutex_;
};

// A call succeeded only if it returned a status object and that status is OK.
bool Succeeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

const char* MessageOf(const ndk::ScopedAStatus& status) {
    if (status.get() == nullptr) {
        return kNoStatusMessage;
    }
    const char* message = AStatus_getMessage(status.get());
    return message != nullptr ? message : "";
}

// priority + offset with 32-bit two's-complement wrap-around instead of signed overflow.
int32_t WrappingAdd(int32_t a, int32_t b) {
    int32_t sum = 0;
    (void)__builtin_add_overflow(a, b, &sum);
    return sum;
}

struct CacheAnswer {
    bool found = false;
    bool allowed = false;
    int32_t sum = 0;
};

// The cache read of a decision: shared side only, no log, no call, no allocation.
CacheAnswer LookUpLocalCache(ClientContext& context, int32_t uid, int32_t priority) {
    CacheAnswer answer;
    ReaderLock lock(context.cacheMutex);
    if (context.cacheEnabled) {
        for (const SchedulingConfig& config : context.localCache) {
            if (config.uid == uid) {
                answer.found = true;
                answer.allowed = uid == context.proxyUid ? config.isAllowedSelf
                                                          : config.isAllowedProxied;
                answer.sum = WrappingAdd(priority, config.priorityOffset);
                break;
            }
        }
    }
    return answer;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Local cache records and the listener

void MergeIntoLocalCache(ClientContext& context, const std::vector<SchedulingConfig>& configs) {
    std::vector<SchedulingConfig>& cache = context.localCache;
    for (const SchedulingConfig& incoming : configs) {
        bool replaced = false;
        for (SchedulingConfig& cached : cache) {
            if (cached.uid == incoming.uid) {
                cached = incoming;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            cache.push_back(incoming);
        }
    }
}

ConfigChangeListenerImpl::ConfigChangeListenerImpl(const std::shared_ptr<ClientContext>& context)
    : clientContext(context) {}

ConfigChangeListenerImpl::~ConfigChangeListenerImpl() = default;

ndk::ScopedAStatus ConfigChangeListenerImpl::onConfigChanged(
        const std::vector<SchedulingConfig>& configs) {
    // The strong reference keeps the context alive until the callback returns, even if
    // the client releases it meanwhile.
    const std::shared_ptr<ClientContext> context = clientContext.lock();
    if (context == nullptr) {
        LOG(WARNING) << "ClientContext is destroyed, ignoring onConfigChanged.";
    } else {
        VX_DLOG(DEBUG) << "Received onConfigChanged with " << configs.size() << " configs";
        WriterLock lock(context->cacheMutex);
        if (context->cacheEnabled) {
            MergeIntoLocalCache(*context, configs);
        } else {
            VX_DLOG(DEBUG) << "Cache is currently disabled, ignoring onConfigChanged event.";
        }
    }
    return ndk::ScopedAStatus(AStatus_newOk());
}

// ---------------------------------------------------------------------------------------
// Client core

SchedulingClient& SchedulingClient::GetInstance() {
    static SchedulingClient instance;
    return instance;
}

SchedulingClient::SchedulingClient() : context(std::make_shared<ClientContext>()) {}

SchedulingClient::~SchedulingClient() = default;

bool SchedulingClient::EnsureConnection() {
    vxscheduling::TraceScope trace(kEnsureConnectionSection);
    bool connected = context->service != nullptr;
    if (!connected) {
        const std::string name = std::string(IVxScheduling::descriptor) + "/default";
        AIBinder* binder = AServiceManager_checkService(name.c_str());
        if (binder == nullptr) {
            LOG(ERROR) << "IVxScheduling service not found: " << name;
        } else {
            // SpAIBinder adopts the lookup's reference and drops it at the end of the
            // statement; the proxy keeps its own.
            std::shared_ptr<IVxScheduling> service =
                    IVxScheduling::fromBinder(ndk::SpAIBinder(binder));
            if (service == nullptr) {
                LOG(ERROR) << "Failed to convert binder to IVxScheduling";
            } else {
                VX_DLOG(INFO) << "Successfully connected to IVxScheduling service";
                context->service = std::move(service);
                connected = true;
            }
        }
    }
    return connected;
}

std::shared_ptr<IVxScheduling> SchedulingClient::ConnectedService() {
    std::shared_ptr<IVxScheduling> service;
    ConnectionLock lock(connectionMutex);
    if (EnsureConnection()) {
        service = context->service;
    }
    return service;
}

void SchedulingClient::DropService() {
    // Unconditional: a proxy that another thread stored meanwhile goes as well, and the
    // next operation connects again. The caller's copy keeps the proxy alive, so the last
    // reference is not released under the lock.
    ConnectionLock lock(connectionMutex);
    context->service.reset();
}

std::pair<SchedulingClient::AllowFlag, SchedulingClient::Priority>
SchedulingClient::GetSchedulingDecision(int32_t uid, int32_t priority, int32_t reason) {
    vxscheduling::TraceScope trace(kGetSchedulingDecisionSection);
    if (uid == -1) {
        uid = context->proxyUid;
        VX_DLOG(INFO) << "UID unspecified, automatically resolved to proxy UID: " << uid;
    }
    std::pair<AllowFlag, Priority> decision;
    const CacheAnswer cached = LookUpLocalCache(*context, uid, priority);
    if (cached.found) {
        const AllowFlag allowed = cached.allowed ? 1 : 0;
        decision = {allowed, cached.allowed ? cached.sum : 0};
        VX_DLOG(DEBUG) << "[Zero-IPC Cache Hit] UID: " << uid << ", isAllowed: " << allowed
                       << ", effectivePriority: " << decision.second;
        if (cached.allowed) {
            TriggerInferenceCallback(INFERENCE_START, uid, priority, cached.sum, reason);
        }
    } else {
        decision = AskService(uid, priority, reason);
    }
    return decision;
}

std::pair<SchedulingClient::AllowFlag, SchedulingClient::Priority>
SchedulingClient::AskService(int32_t uid, int32_t priority, int32_t reason) {
    std::pair<AllowFlag, Priority> decision{0, priority};
    const std::shared_ptr<IVxScheduling> service = ConnectedService();
    if (service != nullptr) {
        SchedulingDecision answer;
        answer.isAllowed = false;
        answer.effectivePriority = 0;
        const ndk::ScopedAStatus status =
                service->getSchedulingDecision(uid, context->proxyUid, priority, reason, &answer);
        if (Succeeded(status)) {
            decision = {answer.isAllowed ? 1 : 0, answer.effectivePriority};
            VX_DLOG(DEBUG) << "GetSchedulingDecision done -> isAllowed: " << decision.first
                           << ", effectivePriority: " << decision.second;
        } else {
            LOG(ERROR) << "GetSchedulingDecision binder call failed: " << MessageOf(status);
            DropService();
        }
    }
    return decision;
}

void SchedulingClient::TriggerInferenceCallback(InferenceCallbackType type, int32_t uid,
                                                int32_t priority, int32_t effectivePriority,
                                                int32_t extra) {
    vxscheduling::TraceScope trace(kTriggerInferenceCallbackSection);
    const std::shared_ptr<IVxScheduling> service = ConnectedService();
    if (service != nullptr) {
        const int32_t typeValue = static_cast<int32_t>(type);
        const ndk::ScopedAStatus status =
                service->triggerInferenceCallback(typeValue, uid, priority, effectivePriority, extra);
        if (Succeeded(status)) {
            VX_DLOG(DEBUG) << "TriggerInferenceCallback done for uid: " << uid
                           << ", type: " << typeValue;
        } else {
            LOG(ERROR) << "TriggerInferenceCallback binder call failed: " << MessageOf(status);
            DropService();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Local decision cache

bool SchedulingClient::EnableLocalCache(const std::vector<int32_t>& uids) {
    vxscheduling::TraceScope trace(kEnableLocalCacheSection);
    std::shared_ptr<IVxScheduling> service;
    std::shared_ptr<ConfigChangeListenerImpl> listener;
    uint64_t epoch = 0;
    {
        ConnectionLock lock(connectionMutex);
        if (!EnsureConnection()) {
            LOG(ERROR) << "Cannot enable cache: Failed to connect to service.";
        } else {
            service = context->service;
            if (context->listener == nullptr) {
                context->listener = ndk::SharedRefBase::make<ConfigChangeListenerImpl>(context);
            }
            listener = context->listener;
            epoch = context->listenerEpoch.load(std::memory_order_acquire);
        }
    }
    bool enabled = false;
    if (service != nullptr) {
        std::vector<SchedulingConfig> configs;
        const ndk::ScopedAStatus status = service->registerConfigListener(listener, uids, &configs);
        if (!Succeeded(status)) {
            LOG(ERROR) << "RegisterConfigListener binder call failed: " << MessageOf(status);
        } else if (ListenerKeptDuringRegistration(service, listener)) {
            RunHookBeforeEnable();
            enabled = EnableWithRecords(service, listener, epoch, configs);
        }
    }
    if (enabled) {
        VX_DLOG(INFO) << "Local cache enabled for " << uids.size() << " UIDs.";
    }
    return enabled;
}

bool SchedulingClient::ListenerKeptDuringRegistration(
        const std::shared_ptr<IVxScheduling>& service,
        const std::shared_ptr<ConfigChangeListenerImpl>& listener) {
    ConnectionLock lock(connectionMutex);
    const bool kept = context->listener == listener;
    if (!kept) {
        RollBackRegistration(service, listener);
    }
    return kept;
}

bool SchedulingClient::EnableWithRecords(const std::shared_ptr<IVxScheduling>& service,
                                         const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                                         uint64_t epoch,
                                         const std::vector<SchedulingConfig>& configs) {
    bool epochKept = false;
    {
        WriterLock lock(context->cacheMutex);
        epochKept = context->listenerEpoch.load(std::memory_order_acquire) == epoch;
        if (epochKept) {
            context->cacheEnabled = true;
            MergeIntoLocalCache(*context, configs);
        }
    }
    if (!epochKept) {
        // A disable took the listener out after the slot comparison. cacheMutex is
        // released first: it is never held together with the connection lock.
        ConnectionLock lock(connectionMutex);
        RollBackRegistration(service, listener);
    }
    return epochKept;
}

void SchedulingClient::RollBackRegistration(
        const std::shared_ptr<IVxScheduling>& service,
        const std::shared_ptr<ConfigChangeListenerImpl>& listener) {
    // Under the connection lock: an enable that starts later cannot store and register
    // its listener before this unregistration has reached the service. The outcome does
    // not change the result; a disable may already have unregistered the listener.
    LOG(WARNING) << "Listener was disabled during Register IPC. Rolling back.";
    (void)service->unregisterConfigListener(listener);
}

void SchedulingClient::RunHookBeforeEnable() {
    std::function<void()> hook;
    {
        MutexLock lock(testHookMutex);
        hook = hookBeforeEnable;
    }
    if (hook) {
        hook();
    }
}

bool SchedulingClient::DisableLocalCache() {
    vxscheduling::TraceScope trace(kDisableLocalCacheSection);
    std::shared_ptr<IVxScheduling> service;
    std::shared_ptr<ConfigChangeListenerImpl> listener;
    {
        ConnectionLock lock(connectionMutex);
        if (context->listener == nullptr) {
            LOG(WARNING) << "Local cache was not enabled or already disabled.";
        } else if (EnsureConnection()) {
            service = context->service;
            listener = std::move(context->listener);
            context->listenerEpoch.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    const bool disabled = listener != nullptr;
    if (disabled) {
        const ndk::ScopedAStatus status = service->unregisterConfigListener(listener);
        if (!Succeeded(status)) {
            LOG(ERROR) << "UnregisterConfigListener failed: " << MessageOf(status);
        }
        // The records are freed after the write side is released.
        std::vector<SchedulingConfig> dropped;
        {
            WriterLock lock(context->cacheMutex);
            context->cacheEnabled = false;
            dropped.swap(context->localCache);
        }
        VX_DLOG(INFO) << "Local cache disabled and listener unregistered.";
    }
    // Destroys the listener unless the binder layer or an enable still holds it.
    listener.reset();
    return disabled;
}

// ---------------------------------------------------------------------------------------
// Global scheduling properties

GlobalProperties SchedulingClient::GetGlobalProperties() {
    // A settled read stops at this load, the one FetchGlobalPropertiesIfNeeded starts
    // with, and saves the call.
    if (!context->globalPropsFetched.load(std::memory_order_acquire)) {
        FetchGlobalPropertiesIfNeeded();
    }
    GlobalProperties properties;
    properties.strictUidTracking = context->strictUidTracking.load(std::memory_order_relaxed);
    return properties;
}

void SchedulingClient::FetchGlobalPropertiesIfNeeded() {
    ClientContext& ctx = *context;
    if (ctx.globalPropsFetched.load(std::memory_order_acquire)) {
        return;
    }
    MutexLock lock(ctx.globalPropsMutex);
    if (ctx.globalPropsFetched.load(std::memory_order_acquire) ||
        ctx.fetchAttempts >= kMaxFetchAttempts) {
        return;
    }
    VX_DLOG(INFO) << "Start to fetch Global properties... (Attempt " << ctx.fetchAttempts + 1
                  << "/" << kMaxFetchAttempts << ")";
    const std::vector<int32_t> keys{kStrictUidTrackingKey};
    const std::vector<int32_t> defaultValues{0};
    const std::vector<int32_t> values = GetGlobalSchedulingProperties(keys, defaultValues);
    if (!values.empty()) {
        const bool strict = values[0] != 0;
        ctx.strictUidTracking.store(strict, std::memory_order_relaxed);
        VX_DLOG(INFO) << "strictUidTracking: " << (strict ? 1 : 0);
        ctx.globalPropsFetched.store(true, std::memory_order_release);
    } else {
        ++ctx.fetchAttempts;
        LOG(WARNING) << "FetchGlobalPropertiesIfNeeded: Failed to fetch. Retry count: "
                     << ctx.fetchAttempts << "/" << kMaxFetchAttempts;
        if (ctx.fetchAttempts >= kMaxFetchAttempts) {
            LOG(WARNING) << "Max retries reached. Using defaults and stopping retries.";
            ctx.globalPropsFetched.store(true, std::memory_order_release);
        }
    }
}

std::vector<int32_t> SchedulingClient::GetGlobalSchedulingProperties(
        const std::vector<int32_t>& keys, const std::vector<int32_t>& defaultValues) {
    vxscheduling::TraceScope trace(kGetGlobalSchedulingPropertiesSection);
    std::vector<int32_t> result;
    if (keys.size() != defaultValues.size()) {
        LOG(ERROR) << "GetGlobalSchedulingProperties: keys size (" << keys.size()
                   << ") != defaultValues size (" << defaultValues.size() << ")";
    } else if (const std::shared_ptr<IVxScheduling> service = ConnectedService()) {
        std::vector<int32_t> values;
        const ndk::ScopedAStatus status =
                service->getGlobalSchedulingProperties(keys, defaultValues, &values);
        if (Succeeded(status)) {
            if (values.size() == keys.size()) {
                result = std::move(values);
            } else {
                LOG(WARNING) << "[Compat] Server returned wrong size (" << values.size()
                             << " vs expected " << keys.size()
                             << "). Return empty to use default values.";
            }
        } else if (status.get() != nullptr &&
                   AStatus_getStatus(status.get()) == STATUS_UNKNOWN_TRANSACTION) {
            LOG(WARNING) << "[Compat] Server does not support getGlobalSchedulingProperties "
                            "(UNKNOWN_TRANSACTION). Returning defaults permanently.";
            result = defaultValues;
        } else {
            LOG(WARNING) << "[Compat] IPC failed (Status: " << MessageOf(status)
                         << "). Return empty to trigger retry.";
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Test seams

std::shared_ptr<ClientContext> SchedulingClient::GetContextForTest() const {
    return context;
}

std::shared_ptr<IVxScheduling> SchedulingClient::GetServiceForTest() {
    ConnectionLock lock(connectionMutex);
    return context->service;
}

void SchedulingClient::SetServiceForTest(std::shared_ptr<IVxScheduling> service) {
    ConnectionLock lock(connectionMutex);
    context->service = std::move(service);
}

std::shared_ptr<ConfigChangeListenerImpl> SchedulingClient::GetListenerForTest() {
    ConnectionLock lock(connectionMutex);
    return context->listener;
}

void SchedulingClient::SetHookBeforeEnableForTest(std::function<void()> hook) {
    MutexLock lock(testHookMutex);
    hookBeforeEnable = std::move(hook);
}

}  // namespace zvr::cerulix::scheduling
