#include "BenchService.h"

#include <android/binder_manager.h>

#include <string>

#include "ServiceInstance.h"

namespace zvr::cerulix::bench {

BenchService::~BenchService() {
    StopPushing();
}

ndk::ScopedAStatus BenchService::getSchedulingDecision(int32_t uid, int32_t, int32_t priority,
                                                       int32_t, SchedulingDecision* _aidl_return) {
    if (uid == kBusyUid) {
        // Holds the service thread as a slow decision would; this thread does no other work
        // meanwhile, which is the point.
        std::this_thread::sleep_for(kBusyDecisionTime);
        _aidl_return->isAllowed = false;
        _aidl_return->effectivePriority = 0;
    } else {
        _aidl_return->isAllowed = true;
        _aidl_return->effectivePriority = priority;
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchService::triggerInferenceCallback(int32_t, int32_t, int32_t, int32_t,
                                                          int32_t) {
    notifications_.fetch_add(1, std::memory_order_seq_cst);
    if (notificationWaiter_.load(std::memory_order_seq_cst)) {
        { std::lock_guard<std::mutex> lock(waitMutex_); }
        notified_.notify_all();
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchService::registerConfigListener(
        const std::shared_ptr<IConfigChangeListener>& listener, const std::vector<int32_t>& uids,
        std::vector<SchedulingConfig>* _aidl_return) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = listener;
    if (answerSet_) {
        *_aidl_return = answer_;
        return ndk::ScopedAStatus::ok();
    }
    _aidl_return->clear();
    for (int32_t uid : uids) {
        SchedulingConfig config;
        config.uid = uid;
        _aidl_return->push_back(config);
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchService::unregisterConfigListener(
        const std::shared_ptr<IConfigChangeListener>&) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_.reset();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchService::getGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                               const std::vector<int32_t>&,
                                                               std::vector<int32_t>* _aidl_return) {
    propertyCalls_.fetch_add(1, std::memory_order_seq_cst);
    _aidl_return->assign(keys.size(), 0);
    return ndk::ScopedAStatus::ok();
}

bool BenchService::WaitForNotifications(uint64_t count, std::chrono::milliseconds patience) {
    // The flag is raised before the count is tested, and the service tests the flag after
    // it counted (both sequentially consistent): one of the two sees the other.
    notificationWaiter_.store(true, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(waitMutex_);
    const bool reached = notified_.wait_for(lock, patience, [&] {
        return notifications_.load(std::memory_order_seq_cst) >= count;
    });
    notificationWaiter_.store(false, std::memory_order_seq_cst);
    return reached;
}

std::shared_ptr<IConfigChangeListener> BenchService::Listener() {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    return listener_;
}

bool BenchService::SetRegistrationAnswer(const std::vector<SchedulingConfig>& records) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    answerSet_ = true;
    answer_ = records;
    return true;
}

bool BenchService::Push(const std::vector<SchedulingConfig>& records) {
    const std::shared_ptr<IConfigChangeListener> listener = Listener();
    return listener != nullptr && listener->onConfigChanged(records).isOk();
}

bool BenchService::StartPushing(SchedulingConfig update, std::chrono::microseconds period) {
    const std::shared_ptr<IConfigChangeListener> listener = Listener();
    if (listener == nullptr || pusher_.joinable()) {
        return false;
    }
    pushes_ = 0;
    failedPushes_ = 0;
    pushing_ = true;
    pusher_ = std::thread([this, listener, update, period] {
        std::vector<SchedulingConfig> batch{update};
        auto next = std::chrono::steady_clock::now();
        while (pushing_.load(std::memory_order_relaxed)) {
            next += period;
            std::this_thread::sleep_until(next);
            // A new offset each time, so that every push really changes the record.
            batch[0].priorityOffset = static_cast<int32_t>(pushes_.load() % 8);
            if (!listener->onConfigChanged(batch).isOk()) {
                failedPushes_.fetch_add(1);
            }
            pushes_.fetch_add(1);
        }
    });
    return true;
}

std::pair<uint64_t, uint64_t> BenchService::StopPushing() {
    pushing_ = false;
    if (pusher_.joinable()) {
        pusher_.join();
    }
    return {pushes_.load(), failedPushes_.load()};
}

BusyLoad::BusyLoad(int callers) {
    for (int i = 0; i < callers; ++i) {
        callers_.emplace_back([this] {
            const std::shared_ptr<IVxScheduling> service = LookUpService();
            SchedulingDecision decision;
            while (service != nullptr && !stop_.load(std::memory_order_relaxed)) {
                if (service->getSchedulingDecision(kBusyUid, 0, 0, 0, &decision).isOk()) {
                    calls_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
}

BusyLoad::~BusyLoad() {
    Stop();
}

void BusyLoad::Stop() {
    stop_ = true;
    for (std::thread& caller : callers_) {
        if (caller.joinable()) caller.join();
    }
}

std::shared_ptr<IVxScheduling> LookUpService() {
    return IVxScheduling::fromBinder(ndk::SpAIBinder(
            AServiceManager_checkService(scheduling::ServiceInstanceName().c_str())));
}

bool RegisterService(const std::shared_ptr<BenchService>& service) {
    return AServiceManager_addService(service->asBinder().get(),
                                      scheduling::ServiceInstanceName().c_str()) == EX_NONE;
}

}  // namespace zvr::cerulix::bench
