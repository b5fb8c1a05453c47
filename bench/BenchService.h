// The scheduling service the benchmarks talk to over the host binder: it answers at
// once, except for one UID whose decisions keep a service thread busy; it counts the
// notifications it handled, so that a benchmark can pace its oneway calls; it answers
// registrations with the records it was given, and it can push configuration updates to
// the listener registered last.
#pragma once

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IConfigChangeListener.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zvr::cerulix::bench {

using aidl::vendor::zamvor::hardware::cerulix::scheduling::BnVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;

// Decisions for this UID are denials that take kBusyDecisionTime of a service thread.
constexpr int32_t kBusyUid = 40001;
constexpr std::chrono::milliseconds kBusyDecisionTime{2};

// How many notifications a service has handled: what a benchmark paces its oneway calls by.
class NotificationSource {
  public:
    virtual uint64_t Notifications() const = 0;
    // Blocks until `count` notifications were handled; false when that took longer than
    // `patience` (a call failed, or the service never got a thread).
    virtual bool WaitForNotifications(uint64_t count, std::chrono::milliseconds patience) = 0;

  protected:
    ~NotificationSource() = default;
};

// What fills the client's cache from the service's side: a registration's answer and pushes.
class CacheSource {
  public:
    // The records every registration from now on is answered with.
    virtual bool SetRegistrationAnswer(const std::vector<SchedulingConfig>& records) = 0;
    // Pushes `records` to the listener registered last, once. False when none is
    // registered or the call failed.
    virtual bool Push(const std::vector<SchedulingConfig>& records) = 0;

  protected:
    ~CacheSource() = default;
};

class BenchService : public BnVxScheduling, public NotificationSource, public CacheSource {
  public:
    ~BenchService() override;

    // Every UID but kBusyUid is allowed, at the requested priority.
    ndk::ScopedAStatus getSchedulingDecision(int32_t uid, int32_t proxyUid, int32_t priority,
                                             int32_t reason,
                                             SchedulingDecision* _aidl_return) override;
    ndk::ScopedAStatus triggerInferenceCallback(int32_t type, int32_t uid, int32_t priority,
                                                int32_t effectivePriority, int32_t extra) override;
    // Keeps the listener and answers with the records SetRegistrationAnswer() gave, until
    // then with a denial for each requested UID.
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>& listener,
                                              const std::vector<int32_t>& uids,
                                              std::vector<SchedulingConfig>* _aidl_return) override;
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>& listener) override;
    // Strict UID tracking off.
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                     const std::vector<int32_t>& defaultValues,
                                                     std::vector<int32_t>* _aidl_return) override;

    // How many property calls reached the service.
    uint64_t PropertyCalls() const { return propertyCalls_.load(std::memory_order_seq_cst); }

    uint64_t Notifications() const override {
        return notifications_.load(std::memory_order_seq_cst);
    }
    bool WaitForNotifications(uint64_t count, std::chrono::milliseconds patience) override;

    // The listener registered last, or null.
    std::shared_ptr<IConfigChangeListener> Listener();

    bool SetRegistrationAnswer(const std::vector<SchedulingConfig>& records) override;
    // From the calling thread.
    bool Push(const std::vector<SchedulingConfig>& records) override;

    // From a thread of the service's own, pushes `update` to the registered listener once
    // every `period` until StopPushing(). Returns false when no listener is registered.
    bool StartPushing(SchedulingConfig update, std::chrono::microseconds period);
    // Stops the pushes; returns how many were sent and how many of them failed.
    std::pair<uint64_t, uint64_t> StopPushing();

  private:
    std::atomic<uint64_t> notifications_{0};
    std::atomic<uint64_t> propertyCalls_{0};
    // Set while a benchmark waits for notifications, so that the common case skips the
    // mutex.
    std::atomic<bool> notificationWaiter_{false};
    std::mutex waitMutex_;
    std::condition_variable notified_;

    std::mutex listenerMutex_;
    std::shared_ptr<IConfigChangeListener> listener_;
    bool answerSet_ = false;
    std::vector<SchedulingConfig> answer_;

    std::thread pusher_;
    std::atomic<bool> pushing_{false};
    std::atomic<uint64_t> pushes_{0};
    std::atomic<uint64_t> failedPushes_{0};
};

// Threads that keep every service thread busy: each makes decision calls for kBusyUid on
// a proxy of its own, one after the other, until Stop().
class BusyLoad {
  public:
    explicit BusyLoad(int callers);
    ~BusyLoad();
    // Decision calls completed so far.
    uint64_t Calls() const { return calls_.load(std::memory_order_relaxed); }
    void Stop();

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> calls_{0};
    std::vector<std::thread> callers_;
};

// One UID's record, allowed or denied alike for the proxy itself and for others.
inline SchedulingConfig Config(int32_t uid, int32_t offset, bool allowed) {
    SchedulingConfig config;
    config.uid = uid;
    config.priorityOffset = offset;
    config.isAllowedSelf = allowed;
    config.isAllowedProxied = allowed;
    return config;
}

// `count` records of UIDs from `firstUid` on, denied, but for the last, which is allowed
// with a priority offset: a decision shows when a push of them became visible.
inline std::vector<SchedulingConfig> PushedRecords(int32_t firstUid, int count) {
    std::vector<SchedulingConfig> records;
    for (int32_t i = 0; i < count; ++i) records.push_back(Config(firstUid + i, 3, i == count - 1));
    return records;
}

// A proxy of the registered service, as another process would get it.
std::shared_ptr<IVxScheduling> LookUpService();
// Registers `service` under the name the library looks up.
bool RegisterService(const std::shared_ptr<BenchService>& service);
// Over the host binder (StartService.cpp): makes a service in a process of its own, whose pool runs
// at most `threads` threads (the client's incoming calls are not bounded by it), and registers it
// under the name the library looks up; null if the service manager refused it.
std::shared_ptr<BenchService> StartService(uint32_t threads);

}  // namespace zvr::cerulix::bench
