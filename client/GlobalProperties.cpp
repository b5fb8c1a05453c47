#include "GlobalProperties.h"

#include <android/binder_status.h>

#include "SchedulingClient.h"
#include "ServiceCall.h"
#include "Tracing.h"

// The client's fetch of the global scheduling properties: bounded attempts, settled once.

namespace zvr::cerulix::scheduling {

void SchedulingClient::FetchGlobalPropertiesIfNeeded() {
    ClientContext& ctx = *context;
    MutexLock lock(ctx.globalPropsMutex);
    if (ctx.globalPropsFetched.load(std::memory_order_acquire) ||
        ctx.fetchAttempts >= kMaxFetchAttempts) {
        return;
    }
    VX_DLOG(INFO) << "Start to fetch Global properties... (Attempt " << ctx.fetchAttempts + 1 << "/"
                  << kMaxFetchAttempts << ")";
    const std::vector<int32_t> keys{kStrictUidTrackingKey};
    const std::vector<int32_t> defaultValues{0};
    const std::vector<int32_t> values = GetGlobalSchedulingProperties(keys, defaultValues);
    if (!values.empty()) {
        const bool strict = values[0] != 0;
        ctx.strictUidTracking.store(strict, std::memory_order_relaxed);
        VX_DLOG(INFO) << "strictUidTracking: " << (strict ? 1 : 0);
        ctx.globalPropsFetched.store(true, std::memory_order_release);
        return;
    }
    ++ctx.fetchAttempts;
    LOG(WARNING) << "FetchGlobalPropertiesIfNeeded: Failed to fetch. Retry count: "
                 << ctx.fetchAttempts << "/" << kMaxFetchAttempts;
    if (ctx.fetchAttempts >= kMaxFetchAttempts) {
        LOG(WARNING) << "Max retries reached. Using defaults and stopping retries.";
        ctx.globalPropsFetched.store(true, std::memory_order_release);
    }
}

std::vector<int32_t> SchedulingClient::GetGlobalSchedulingProperties(
        const std::vector<int32_t>& keys, const std::vector<int32_t>& defaultValues) {
    vxscheduling::TraceScope trace(kGetGlobalSchedulingPropertiesSection);
    const std::shared_ptr<IVxScheduling> service = ConnectAndCopyService();
    if (service == nullptr) {
        return {};
    }
    std::vector<int32_t> values;
    const ndk::ScopedAStatus status =
            service->getGlobalSchedulingProperties(keys, defaultValues, &values);
    if (Succeeded(status)) {
        if (values.size() != keys.size()) {
            LOG(WARNING) << "[Compat] Server returned wrong size (" << values.size()
                         << " vs expected " << keys.size()
                         << "). Return empty to use default values.";
            return {};
        }
        return values;
    }
    if (status.get() != nullptr && AStatus_getStatus(status.get()) == STATUS_UNKNOWN_TRANSACTION) {
        LOG(WARNING) << "[Compat] Server does not support getGlobalSchedulingProperties "
                        "(UNKNOWN_TRANSACTION). Returning defaults permanently.";
        return defaultValues;
    }
    LOG(WARNING) << "[Compat] IPC failed (Status: " << MessageOf(status)
                 << "). Return empty to trigger retry.";
    DropServiceIfGone(status);
    return {};
}

}  // namespace zvr::cerulix::scheduling
