#include "ConfigChangeListenerImpl.h"

#include <android/binder_status.h>

#include "LocalCacheWriter.h"
#include "Tracing.h"

namespace zvr::cerulix::scheduling {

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
        return ndk::ScopedAStatus(AStatus_newOk());
    }
    VX_DLOG(DEBUG) << "Received onConfigChanged with " << configs.size() << " configs";
    {
        LocalCacheWriter writer(*context);
        const bool kept = writer.KeepForRegistrations(this, configs);
        if (writer.Enabled()) {
            writer.Publish(LocalCacheWriter::From::kCurrent, {configs},
                           LocalCacheWriter::State::kEnabled);
        } else if (!kept) {
            VX_DLOG(DEBUG) << "Cache is currently disabled, ignoring onConfigChanged event.";
        }
    }
    return ndk::ScopedAStatus(AStatus_newOk());
}

}  // namespace zvr::cerulix::scheduling
