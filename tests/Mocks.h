// gMock mocks of the generated service interfaces, and helpers that register
// a service with the host service manager and play the service calling back.
#pragma once

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <android/binder_manager.h>
#include <gmock/gmock.h>
#include <hostbinder/HostBinder.h>

#include <memory>
#include <string>
#include <vector>

#include "ReferenceCache.h"
#include "ServiceInstance.h"

namespace zvr::cerulix::testing {

using aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::BnVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;

class MockVxScheduling : public BnVxScheduling {
  public:
    MOCK_METHOD(ndk::ScopedAStatus, getSchedulingDecision,
                (int32_t uid, int32_t proxyUid, int32_t priority, int32_t reason,
                 SchedulingDecision* _aidl_return),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, triggerInferenceCallback,
                (int32_t type, int32_t uid, int32_t priority, int32_t effectivePriority,
                 int32_t extra),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, registerConfigListener,
                (const std::shared_ptr<IConfigChangeListener>& listener,
                 const std::vector<int32_t>& uids, std::vector<SchedulingConfig>* _aidl_return),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, unregisterConfigListener,
                (const std::shared_ptr<IConfigChangeListener>& listener), (override));
    MOCK_METHOD(ndk::ScopedAStatus, getGlobalSchedulingProperties,
                (const std::vector<int32_t>& keys, const std::vector<int32_t>& defaultValues,
                 std::vector<int32_t>* _aidl_return),
                (override));
};

class MockConfigChangeListener : public BnConfigChangeListener {
  public:
    MOCK_METHOD(ndk::ScopedAStatus, onConfigChanged, (const std::vector<SchedulingConfig>& configs),
                (override));
};

using zvr::cerulix::scheduling::ServiceInstanceName;

// The services registered through RegisterService: the end of a test that used the
// process-wide client, which may still hold any of them, kills those still alive.
inline std::vector<std::weak_ptr<BnVxScheduling>>& RegisteredServices() {
    static auto* const services = new std::vector<std::weak_ptr<BnVxScheduling>>;
    return *services;
}

// Registers `service` under the client's instance name.
inline void RegisterService(const std::shared_ptr<BnVxScheduling>& service) {
    RegisteredServices().push_back(service);
    ASSERT_EQ(EX_NONE,
              AServiceManager_addService(service->asBinder().get(), ServiceInstanceName().c_str()));
}

// Kills `service` as if its process died: calls through proxies fail with
// STATUS_DEAD_OBJECT and the registration is gone.
inline void KillService(const std::shared_ptr<BnVxScheduling>& service) {
    AHostBinder_kill(service->asBinder().get());
}

// A proxy of the registered service, as a client process sees it.
inline std::shared_ptr<IVxScheduling> LookUpService() {
    return IVxScheduling::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(ServiceInstanceName().c_str())));
}

inline SchedulingConfig Config(int32_t uid, int32_t priorityOffset, bool isAllowedSelf,
                               bool isAllowedProxied) {
    SchedulingConfig config;
    config.uid = uid;
    config.priorityOffset = priorityOffset;
    config.isAllowedSelf = isAllowedSelf;
    config.isAllowedProxied = isAllowedProxied;
    return config;
}

inline SchedulingDecision Decision(bool isAllowed, int32_t effectivePriority) {
    SchedulingDecision decision;
    decision.isAllowed = isAllowed;
    decision.effectivePriority = effectivePriority;
    return decision;
}

// Action for registerConfigListener: keeps the listener the client passed
// (the service's proxy of it) in *saved and answers with `configs`.
inline auto SaveListenerAndReturn(std::shared_ptr<IConfigChangeListener>* saved,
                                  std::vector<SchedulingConfig> configs) {
    return [saved, configs](const std::shared_ptr<IConfigChangeListener>& listener,
                            const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
        *saved = listener;
        *out = configs;
        return ndk::ScopedAStatus::ok();
    };
}

// Plays the service pushing `configs` to a listener it holds, then waits until
// the client's binder thread has handled the call.
inline void PushConfigs(const std::shared_ptr<IConfigChangeListener>& listener,
                        const std::vector<SchedulingConfig>& configs) {
    ASSERT_NE(nullptr, listener);
    ASSERT_TRUE(listener->onConfigChanged(configs).isOk());
    AHostBinder_waitForIdle();
}

}  // namespace zvr::cerulix::testing

namespace aidl::vendor::zamvor::hardware::cerulix::scheduling {
inline void PrintTo(const SchedulingConfig& c, std::ostream* os) {
    *os << "{uid " << c.uid << ", offset " << c.priorityOffset << ", self " << c.isAllowedSelf
        << ", proxied " << c.isAllowedProxied << "}";
}
}  // namespace aidl::vendor::zamvor::hardware::cerulix::scheduling
