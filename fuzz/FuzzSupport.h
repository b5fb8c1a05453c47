// What both fuzz targets share: a quiet log, and putting the process-wide client back to
// its starting state between inputs.
#pragma once

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnVxScheduling.h>
#include <android-base/logging.h>
#include <android-base/properties.h>
#include <android/binder_manager.h>
#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClientInternals.h"
#include "LocalCacheWriter.h"
#include "SchedulingClient.h"
#include "Tracing.h"

namespace zvr::cerulix::fuzzing {

using aidl::vendor::zamvor::hardware::cerulix::scheduling::BnVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;
using zvr::cerulix::scheduling::ClientContext;
using zvr::cerulix::scheduling::ClientInternals;
using zvr::cerulix::scheduling::SchedulingClient;

using zvr::cerulix::scheduling::ServiceInstanceName;

// Every line is still formatted, debug lines included, but none is written.
inline void QuietLogWithDebugLines() {
    android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                                const char*, unsigned int, const char*) {});
    android::base::SetMinimumLogSeverity(android::base::VERBOSE);
    android::base::SetProperty(vxscheduling::kDebugLogProperty, "true");
}

// A violated contract of the C functions: a finding, like a sanitizer report.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            std::abort();     \
        }                     \
    } while (0)

// A service that accepts everything, used to take the client's listener back.
class AgreeingService : public BnVxScheduling {
  public:
    ndk::ScopedAStatus getSchedulingDecision(int32_t, int32_t, int32_t, int32_t,
                                             SchedulingDecision*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus triggerInferenceCallback(int32_t, int32_t, int32_t, int32_t,
                                                int32_t) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>&,
                                              const std::vector<int32_t>&,
                                              std::vector<SchedulingConfig>*) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>&) override {
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>&,
                                                     const std::vector<int32_t>&,
                                                     std::vector<int32_t>*) override {
        return ndk::ScopedAStatus::ok();
    }
};

// Forgets the settled global property, so every input can fetch it again.
inline void ResetGlobalProperties() {
    const std::shared_ptr<ClientContext> context =
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
    context->globalPropsMutex.lock();
    context->fetchAttempts = 0;
    context->strictUidTracking.store(false);
    context->globalPropsFetched.store(false);
    context->globalPropsMutex.unlock();
}

// The process-wide client's service slot and listener slot.
inline std::shared_ptr<IVxScheduling> HeldService() {
    ClientContext& context = ClientInternals::Context(SchedulingClient::GetInstance());
    zvr::cerulix::scheduling::MutexLock lock(context.connectionMutex);
    return context.service;
}

inline void HoldService(std::shared_ptr<IVxScheduling> service) {
    ClientContext& context = ClientInternals::Context(SchedulingClient::GetInstance());
    zvr::cerulix::scheduling::MutexLock lock(context.connectionMutex);
    context.service = std::move(service);
}

inline bool ListenerStored() {
    ClientContext& context = ClientInternals::Context(SchedulingClient::GetInstance());
    zvr::cerulix::scheduling::MutexLock lock(context.connectionMutex);
    return context.listener != nullptr;
}

// Leaves no service registered, no listener stored, the cache off and empty, no service
// proxy held and the property unsettled: the state of a fresh process. Makes no
// transaction: a stored listener is taken out by a disable through a local stand-in, whose
// unregistration is a plain call.
inline void ResetClient() {
    AHostBinder_waitForIdle();
    AHostBinder_clearServices();
    if (ListenerStored()) {
        HoldService(ndk::SharedRefBase::make<AgreeingService>());
        FUZZ_CHECK(NpuSchedulingDisableLocalCache() == 0);
    }
    HoldService(nullptr);
    ResetGlobalProperties();
    // Without a listener the cache is off and empty, with no registration in flight.
    const std::shared_ptr<ClientContext> context =
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
    zvr::cerulix::scheduling::LocalCacheWriter writer(*context);
    FUZZ_CHECK(!writer.Enabled() && context->pendingRegistrations.empty());
    FUZZ_CHECK(ClientInternals::Records(context->cacheCopies[0]).empty() &&
               ClientInternals::Records(context->cacheCopies[1]).empty());
}

}  // namespace zvr::cerulix::fuzzing
