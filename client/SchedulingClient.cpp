#include "SchedulingClient.h"

#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>

#include "LocalCache.h"
#include "ServiceCall.h"
#include "Tracing.h"

namespace zvr::cerulix::scheduling {

std::atomic<SchedulingClient*> SchedulingClient::instance{nullptr};

SchedulingClient& SchedulingClient::MakeInstance() {
    // The lifetime rule of the library's process-wide objects (this client with its
    // context, the tracer, the debug-log switch): made once and never destroyed, with
    // nothing run at exit. Calls from other threads and from exit handlers may still come
    // while the process exits, and the binder layer may still hold the listener.
    static SchedulingClient* const made = [] {
        SchedulingClient* client = new SchedulingClient(AServiceManager_checkService);
        instance.store(client, std::memory_order_release);
        return client;
    }();
    return *made;
}

SchedulingClient::SchedulingClient(ServiceLookup lookup)
    : lookup(std::move(lookup)), context(std::make_shared<ClientContext>()) {}

SchedulingClient::~SchedulingClient() = default;

bool SchedulingClient::LookUpService() {
    const std::string name = ServiceInstanceName();
    AIBinder* binder = lookup(name.c_str());
    if (binder == nullptr) {
        LOG(ERROR) << "IVxScheduling service not found: " << name;
        return false;
    }
    // SpAIBinder adopts the lookup's reference and drops it at the end of the statement;
    // the proxy keeps its own.
    std::shared_ptr<IVxScheduling> service = IVxScheduling::fromBinder(ndk::SpAIBinder(binder));
    if (service == nullptr) {
        LOG(ERROR) << "Failed to convert binder to IVxScheduling";
        return false;
    }
    VX_DLOG(INFO) << "Successfully connected to IVxScheduling service";
    context->service = std::move(service);
    return true;
}

void SchedulingClient::LogFailureAndDropService(const char* call, const ndk::ScopedAStatus& status) {
    LOG(ERROR) << call << " binder call failed: " << MessageOf(status);
    DropService();
}

void SchedulingClient::DropService() {
    MutexLock lock(context->connectionMutex);
    context->service.reset();
}

// The three debug-gated lines below are called only once the caller found the debug-log
// switch on, so they go to LOG directly.
void SchedulingClient::LogProxyUidResolved(int32_t uid) {
    LOG(INFO) << "UID unspecified, automatically resolved to proxy UID: " << uid;
}

void SchedulingClient::LogCacheHit(int32_t uid, AllowFlag allowed, Priority priority) {
    LOG(DEBUG) << "[Zero-IPC Cache Hit] UID: " << uid << ", isAllowed: " << allowed
               << ", effectivePriority: " << priority;
}

std::pair<SchedulingClient::AllowFlag, SchedulingClient::Priority> SchedulingClient::AskService(
        int32_t uid, int32_t priority, int32_t reason) {
    const std::pair<AllowFlag, Priority> denied{0, priority};
    const std::shared_ptr<IVxScheduling> service = ConnectAndCopyService();
    if (service == nullptr) {
        return denied;
    }
    SchedulingDecision answer;
    answer.isAllowed = false;
    answer.effectivePriority = 0;
    const ndk::ScopedAStatus status =
            service->getSchedulingDecision(uid, context->proxyUid, priority, reason, &answer);
    if (!Succeeded(status)) {
        LogFailureAndDropService("GetSchedulingDecision", status);
        return denied;
    }
    const AllowFlag allowed = answer.isAllowed ? 1 : 0;
    VX_DLOG(DEBUG) << "GetSchedulingDecision done -> isAllowed: " << allowed
                   << ", effectivePriority: " << answer.effectivePriority;
    return {allowed, answer.effectivePriority};
}

void SchedulingClient::LogNotificationDone(int32_t uid, int32_t typeValue) {
    LOG(DEBUG) << "TriggerInferenceCallback done for uid: " << uid << ", type: " << typeValue;
}

}  // namespace zvr::cerulix::scheduling
