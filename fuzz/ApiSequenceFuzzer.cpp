// Turns an input into a sequence of calls of the six C functions against a service whose
// answers, failures and deaths also come from the input. Checks the documented result
// codes and that a session keeps the priority it was granted; the sanitizers check the
// rest. The client is put back to its starting state after every input.

#include <cerulix_scheduling/NpuScheduling.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FuzzSupport.h"

namespace zvr::cerulix::fuzzing {
namespace {

// The input, consumed by the calling thread between calls and by the service's binder
// thread while a synchronous call is under way; never by both at once, but the lock
// makes that independent of the binder's scheduling.
class Script {
  public:
    explicit Script(FuzzedDataProvider& data) : data_(data) {}

    template <typename T>
    T Integral() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_.ConsumeIntegral<T>();
    }
    template <typename T>
    T InRange(T min, T max) {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_.ConsumeIntegralInRange<T>(min, max);
    }
    bool Bool() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_.ConsumeBool();
    }
    bool Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_.remaining_bytes() == 0;
    }

    // UIDs worth colliding: unspecified, this process, a few apps, anything.
    int32_t Uid() {
        switch (InRange<int>(0, 4)) {
            case 0:
                return -1;
            case 1:
                return static_cast<int32_t>(getuid());
            case 2:
                return 10000 + InRange<int32_t>(0, 3);
            case 3:
                return Bool() ? INT32_MIN : INT32_MAX;
            default:
                return Integral<int32_t>();
        }
    }

  private:
    std::mutex mutex_;
    FuzzedDataProvider& data_;
};

// Answers as the script says; a death kills the instance itself.
class ScriptedService : public BnVxScheduling {
  public:
    explicit ScriptedService(Script& script) : script_(script) {}

    ndk::ScopedAStatus getSchedulingDecision(int32_t, int32_t, int32_t, int32_t,
                                             SchedulingDecision* out) override {
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) {
            out->isAllowed = script_.Bool();
            out->effectivePriority = script_.Integral<int32_t>();
        }
        return status;
    }
    ndk::ScopedAStatus triggerInferenceCallback(int32_t, int32_t, int32_t, int32_t,
                                                int32_t) override {
        // Oneway: runs while the caller goes on, so it takes nothing from the script.
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>& listener,
                                              const std::vector<int32_t>&,
                                              std::vector<SchedulingConfig>* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener_ = listener;
        }
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) *out = Configs();
        return status;
    }
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>&) override {
        return Status();
    }
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>&,
                                                     const std::vector<int32_t>&,
                                                     std::vector<int32_t>* out) override {
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) {
            out->resize(script_.InRange<size_t>(0, 3));
            for (int32_t& value : *out) value = script_.Integral<int32_t>();
        }
        return status;
    }

    std::vector<SchedulingConfig> Configs() {
        std::vector<SchedulingConfig> configs(script_.InRange<size_t>(0, 6));
        for (SchedulingConfig& config : configs) {
            config.uid = script_.Uid();
            config.priorityOffset = script_.Integral<int32_t>();
            config.isAllowedSelf = script_.Bool();
            config.isAllowedProxied = script_.Bool();
        }
        return configs;
    }

    std::shared_ptr<IConfigChangeListener> Listener() {
        std::lock_guard<std::mutex> lock(mutex_);
        return listener_;
    }

    void DropListener() {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_.reset();
    }

  private:
    ndk::ScopedAStatus Status() {
        switch (script_.InRange<int>(0, 7)) {
            case 0:
                return ndk::ScopedAStatus::fromServiceSpecificError(script_.Integral<int32_t>());
            case 1:
                return ndk::ScopedAStatus::fromExceptionCode(script_.Integral<int32_t>());
            case 2:
                return ndk::ScopedAStatus::fromStatus(script_.Integral<int32_t>());
            case 3:
                return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
            case 4:
                AHostBinder_kill(asBinder().get());
                return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
            default:
                return ndk::ScopedAStatus::ok();
        }
    }

    Script& script_;
    std::mutex mutex_;
    std::shared_ptr<IConfigChangeListener> listener_;
};

struct OpenSession {
    NpuSchedulingSessionHandle handle;
    int effectivePriority;
};

void RunScript(Script& script) {
    std::vector<std::shared_ptr<ScriptedService>> services;
    std::vector<OpenSession> sessions;
    auto startService = [&] {
        services.push_back(ndk::SharedRefBase::make<ScriptedService>(script));
        AServiceManager_addService(services.back()->asBinder().get(), ServiceInstanceName().c_str());
    };
    startService();

    for (int steps = 0; steps < 64 && !script.Done(); ++steps) {
        switch (script.InRange<int>(0, 10)) {
            case 0: {
                const bool withOut = script.InRange<int>(0, 7) != 0;
                NpuSchedulingSessionHandle handle =
                        reinterpret_cast<NpuSchedulingSessionHandle>(&sessions);
                const int32_t uid = script.Uid();
                const int32_t priority = script.Integral<int32_t>();
                const int rc = NpuSchedulingAcquireSession(
                        uid, priority, script.Integral<int32_t>(), withOut ? &handle : nullptr);
                FUZZ_CHECK(rc == 0 || rc == -1);
                FUZZ_CHECK(withOut || rc == -1);
                if (withOut) {
                    FUZZ_CHECK((rc == 0) == (handle != nullptr));
                    if (rc == 0) {
                        int effective = 0;
                        FUZZ_CHECK(NpuSchedulingGetEffectivePriority(handle, &effective) == 0);
                        sessions.push_back(OpenSession{handle, effective});
                    }
                }
                break;
            }
            case 1: {
                int out = 0;
                if (sessions.empty() || script.InRange<int>(0, 3) == 0) {
                    FUZZ_CHECK(NpuSchedulingGetEffectivePriority(nullptr, &out) == -1);
                } else {
                    const OpenSession& session =
                            sessions[script.InRange<size_t>(0, sessions.size() - 1)];
                    FUZZ_CHECK(NpuSchedulingGetEffectivePriority(session.handle, nullptr) == -1);
                    FUZZ_CHECK(NpuSchedulingGetEffectivePriority(session.handle, &out) == 0);
                    FUZZ_CHECK(out == session.effectivePriority);
                }
                break;
            }
            case 2: {
                if (sessions.empty() || script.InRange<int>(0, 3) == 0) {
                    FUZZ_CHECK(NpuSchedulingReleaseSession(nullptr, script.Integral<int32_t>()) ==
                               -1);
                } else {
                    const size_t index = script.InRange<size_t>(0, sessions.size() - 1);
                    const NpuSchedulingSessionHandle handle = sessions[index].handle;
                    sessions.erase(sessions.begin() + static_cast<long>(index));
                    FUZZ_CHECK(NpuSchedulingReleaseSession(handle, script.Integral<int32_t>()) == 0);
                }
                break;
            }
            case 3: {
                std::vector<int> uids(script.InRange<size_t>(0, 8));
                for (int& uid : uids) uid = script.Uid();
                const bool nullList = script.InRange<int>(0, 7) == 0;
                int count = static_cast<int>(uids.size());
                if (script.InRange<int>(0, 7) == 0) count = -script.InRange<int>(0, INT_MAX);
                const int rc =
                        NpuSchedulingEnableLocalCache(nullList ? nullptr : uids.data(), count);
                const bool invalid = nullList || count <= 0;
                FUZZ_CHECK(invalid ? rc == -1 : (rc == 0 || rc == -2));
                break;
            }
            case 4: {
                const int rc = NpuSchedulingDisableLocalCache();
                FUZZ_CHECK(rc == 0 || rc == -1);
                break;
            }
            case 5: {
                if (script.InRange<int>(0, 7) == 0) {
                    FUZZ_CHECK(NpuSchedulingIsStrictUidTrackingEnabled(nullptr) == -1);
                } else {
                    int enabled = -1;
                    FUZZ_CHECK(NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0);
                    FUZZ_CHECK(enabled == 0 || enabled == 1);
                }
                break;
            }
            case 6:
                AHostBinder_kill(services.back()->asBinder().get());
                break;
            case 7:
                startService();
                break;
            case 8: {
                // The service pushes a change from its side, as from one of its threads.
                const std::shared_ptr<IConfigChangeListener> listener = services.back()->Listener();
                if (listener != nullptr) {
                    (void)listener->onConfigChanged(services.back()->Configs());
                    AHostBinder_waitForIdle();
                }
                break;
            }
            case 9:
                ResetGlobalProperties();
                break;
            default:
                AHostBinder_waitForIdle();
                break;
        }
    }

    for (const OpenSession& session : sessions) {
        FUZZ_CHECK(NpuSchedulingReleaseSession(session.handle, 0) == 0);
    }
    AHostBinder_waitForIdle();
    for (const auto& service : services) {
        AHostBinder_kill(service->asBinder().get());
        service->DropListener();
    }
}

}  // namespace
}  // namespace zvr::cerulix::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvr::cerulix::fuzzing::QuietLogWithDebugLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    zvr::cerulix::fuzzing::Script script(provider);
    zvr::cerulix::fuzzing::RunScript(script);
    zvr::cerulix::fuzzing::ResetClient();
    return 0;
}
