#include <android/binder_interface_utils.h>

#include "LocalCacheWriter.h"
#include "SchedulingClient.h"
#include "ServiceCall.h"
#include "Tracing.h"

// The local decision cache: the client's enable and disable.

namespace zvr::cerulix::scheduling {
namespace {

// A registration call in flight, from before the call until the enable has finished:
// the pushes its listener receives meanwhile are kept, and dropped with it unless the
// enable applied them.
class RegistrationWindow {
  public:
    RegistrationWindow(ClientContext& context, const ConfigChangeListenerImpl* listener)
        : context_(context) {
        pending_.listener = listener;
        LocalCacheWriter writer(context_);
        writer.Link(pending_);
    }
    ~RegistrationWindow() {
        LocalCacheWriter writer(context_);
        writer.Unlink(pending_);
    }

    RegistrationWindow(const RegistrationWindow&) = delete;
    RegistrationWindow& operator=(const RegistrationWindow&) = delete;

    const PendingRegistration& Pending() const { return pending_; }

  private:
    ClientContext& context_;
    PendingRegistration pending_;
};

}  // namespace

bool SchedulingClient::EnableLocalCache(const std::vector<int32_t>& uids) {
    vxscheduling::TraceScope trace(kEnableLocalCacheSection);
    std::shared_ptr<IVxScheduling> service;
    std::shared_ptr<ConfigChangeListenerImpl> listener;
    uint64_t epoch = 0;
    {
        MutexLock lock(context->connectionMutex);
        if (!EnsureConnection()) {
            LOG(ERROR) << "Cannot enable cache: Failed to connect to service.";
            return false;
        }
        service = context->service;
        if (context->listener == nullptr) {
            context->listener = ndk::SharedRefBase::make<ConfigChangeListenerImpl>(context);
        }
        listener = context->listener;
        epoch = context->listenerEpoch.load(std::memory_order_acquire);
    }
    if (!RegisterAndEnable(service, listener, epoch, uids)) {
        return false;
    }
    VX_DLOG(INFO) << "Local cache enabled for " << uids.size() << " UIDs.";
    return true;
}

bool SchedulingClient::RegisterAndEnable(const std::shared_ptr<IVxScheduling>& service,
                                         const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                                         uint64_t epoch, const std::vector<int32_t>& uids) {
    // Opened before the call: the service may push to the listener as soon as it has it,
    // before its answer is back.
    const RegistrationWindow window(*context, listener.get());
    std::vector<SchedulingConfig> configs;
    const ndk::ScopedAStatus status = service->registerConfigListener(listener, uids, &configs);
    if (!Succeeded(status)) {
        LOG(ERROR) << "RegisterConfigListener binder call failed: " << MessageOf(status);
        DropServiceIfGone(status);
        return false;
    }
    if (!ConfirmOrRollBackRegistration(service, listener)) {
        return false;
    }
    return EnableWithRecords(service, listener, epoch, configs, window.Pending());
}

bool SchedulingClient::ConfirmOrRollBackRegistration(
        const std::shared_ptr<IVxScheduling>& service,
        const std::shared_ptr<ConfigChangeListenerImpl>& listener) {
    MutexLock lock(context->connectionMutex);
    const bool kept = context->listener == listener;
    if (!kept) {
        RollBackRegistration(service, listener);
    }
    return kept;
}

bool SchedulingClient::EnableWithRecords(const std::shared_ptr<IVxScheduling>& service,
                                         const std::shared_ptr<ConfigChangeListenerImpl>& listener,
                                         uint64_t epoch,
                                         const std::vector<SchedulingConfig>& configs,
                                         const PendingRegistration& pending) {
    bool epochKept = false;
    {
        LocalCacheWriter writer(*context);
        epochKept = context->listenerEpoch.load(std::memory_order_acquire) == epoch;
        if (epochKept) {
            // The pushes that arrived during the call are newer than its answer.
            writer.Publish(LocalCacheWriter::From::kCurrent, {configs, pending.pushed},
                           LocalCacheWriter::State::kEnabled);
        }
    }
    if (!epochKept) {
        // ClientContext::listenerEpoch says why. cacheMutex is released first: it is never
        // held together with the connection lock.
        MutexLock lock(context->connectionMutex);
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
    const ndk::ScopedAStatus status = service->unregisterConfigListener(listener);
    if (ServiceGone(status)) {
        // DropService() with the lock held; the caller's copy keeps the proxy alive.
        context->service.reset();
    }
}

bool SchedulingClient::DisableLocalCache() {
    vxscheduling::TraceScope trace(kDisableLocalCacheSection);
    std::shared_ptr<IVxScheduling> service;
    std::shared_ptr<ConfigChangeListenerImpl> listener;
    {
        MutexLock lock(context->connectionMutex);
        if (context->listener == nullptr) {
            LOG(WARNING) << "Local cache was not enabled or already disabled.";
            return false;
        }
        if (!EnsureConnection()) {
            return false;
        }
        service = context->service;
        listener = std::move(context->listener);
        context->listenerEpoch.fetch_add(1, std::memory_order_acq_rel);
    }
    const ndk::ScopedAStatus status = service->unregisterConfigListener(listener);
    if (!Succeeded(status)) {
        LOG(ERROR) << "UnregisterConfigListener failed: " << MessageOf(status);
        DropServiceIfGone(status);
    }
    {
        LocalCacheWriter writer(*context);
        writer.Publish(LocalCacheWriter::From::kEmpty, {}, LocalCacheWriter::State::kDisabled);
    }
    VX_DLOG(INFO) << "Local cache disabled and listener unregistered.";
    // Destroys the listener unless the binder layer or an enable still holds it.
    listener.reset();
    return true;
}

}  // namespace zvr::cerulix::scheduling
