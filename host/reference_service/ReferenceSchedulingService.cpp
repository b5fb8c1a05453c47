#include "cerulix_reference/ReferenceSchedulingService.h"

#include <algorithm>
#include <utility>

#include <android/binder_manager.h>
#include <hostbinder/HostBinder.h>

#include "ServiceInstance.h"

namespace zvr::cerulix::reference {

SchedulingConfig ConfigFor(int32_t uid, const UidPolicy& policy) {
    SchedulingConfig config;
    config.uid = uid;
    config.priorityOffset = policy.priorityOffset;
    config.isAllowedSelf = policy.allowedSelf;
    config.isAllowedProxied = policy.allowedProxied;
    return config;
}

SchedulingDecision Decide(const UidPolicy& policy, int32_t uid, int32_t proxyUid, int32_t priority) {
    SchedulingDecision decision;
    decision.isAllowed = uid == proxyUid ? policy.allowedSelf : policy.allowedProxied;
    // Unsigned addition wraps; converting back to int32_t is two's complement.
    decision.effectivePriority =
            decision.isAllowed ? static_cast<int32_t>(static_cast<uint32_t>(priority) +
                                                      static_cast<uint32_t>(policy.priorityOffset))
                               : 0;
    return decision;
}

void ActivityRecord::RecordDecision(int32_t uid, bool allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    UidActivity& activity = perUid_[uid];
    if (allowed) {
        activity.decisionsAllowed++;
    } else {
        activity.decisionsDenied++;
    }
}

void ActivityRecord::RecordNotification(const InferenceNotification& notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notification.type == kInferenceStart) {
        perUid_[notification.uid].inferenceStarts++;
    } else if (notification.type == kInferenceEnd) {
        perUid_[notification.uid].inferenceEnds++;
    } else {
        unknownNotifications_++;
    }
    if (recent_.size() == kRecentCapacity) recent_.pop_front();
    recent_.push_back(notification);
}

UidActivity ActivityRecord::ForUid(int32_t uid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perUid_.find(uid);
    return it == perUid_.end() ? UidActivity{} : it->second;
}

std::map<int32_t, UidActivity> ActivityRecord::AllUids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return perUid_;
}

uint64_t ActivityRecord::UnknownNotifications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unknownNotifications_;
}

std::vector<InferenceNotification> ActivityRecord::Recent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<InferenceNotification>(recent_.begin(), recent_.end());
}

ReferenceSchedulingService::ReferenceSchedulingService(PolicyTable policies,
                                                       std::shared_ptr<ActivityRecord> record)
    : record_(record ? std::move(record) : std::make_shared<ActivityRecord>()),
      policies_(std::move(policies)) {}

ReferenceSchedulingService::~ReferenceSchedulingService() = default;

UidPolicy ReferenceSchedulingService::PolicyForLocked(int32_t uid) const {
    auto it = policies_.perUid.find(uid);
    return it == policies_.perUid.end() ? policies_.defaultPolicy : it->second;
}

UidPolicy ReferenceSchedulingService::PolicyFor(int32_t uid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PolicyForLocked(uid);
}

PolicyTable ReferenceSchedulingService::Policies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policies_;
}

void ReferenceSchedulingService::SetPolicy(int32_t uid, const UidPolicy& policy) {
    SetPolicies({{uid, policy}});
}

void ReferenceSchedulingService::SetPolicies(
        const std::vector<std::pair<int32_t, UidPolicy>>& policies) {
    std::lock_guard<std::mutex> pushLock(pushMutex_);

    // Update the table and work out each listener's share of the change in one critical
    // section: a registration that comes later already returns the new values.
    struct Push {
        std::shared_ptr<IConfigChangeListener> listener;
        std::vector<SchedulingConfig> configs;
    };
    std::vector<Push> pushes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [uid, policy] : policies) policies_.perUid[uid] = policy;
        for (const Registration& registration : registrations_) {
            Push push{registration.listener, {}};
            for (const auto& [uid, policy] : policies) {
                if (registration.uids.count(uid) != 0)
                    push.configs.push_back(ConfigFor(uid, policy));
            }
            if (!push.configs.empty()) pushes.push_back(std::move(push));
        }
    }

    // Oneway calls: they queue on the listener and never wait for it.
    std::vector<ndk::SpAIBinder> dead;
    uint64_t failed = 0;
    for (const Push& push : pushes) {
        ndk::ScopedAStatus status = push.listener->onConfigChanged(push.configs);
        if (status.isOk()) continue;
        failed++;
        if (status.getStatus() == STATUS_DEAD_OBJECT) dead.push_back(push.listener->asBinder());
    }
    if (failed == 0) return;

    std::lock_guard<std::mutex> lock(mutex_);
    failedPushes_ += failed;
    registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                        [&dead](const Registration& registration) {
                                            return std::find(dead.begin(), dead.end(),
                                                             registration.listener->asBinder()) !=
                                                   dead.end();
                                        }),
                         registrations_.end());
}

void ReferenceSchedulingService::SetDefaultPolicy(const UidPolicy& policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    policies_.defaultPolicy = policy;
}

void ReferenceSchedulingService::SetStrictUidTracking(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    strictUidTracking_ = enabled;
}

size_t ReferenceSchedulingService::ListenerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_.size();
}

uint64_t ReferenceSchedulingService::FailedPushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedPushes_;
}

ndk::ScopedAStatus ReferenceSchedulingService::getSchedulingDecision(int32_t uid, int32_t proxyUid,
                                                                     int32_t priority,
                                                                     int32_t /*reason*/,
                                                                     SchedulingDecision* out) {
    *out = Decide(PolicyFor(uid), uid, proxyUid, priority);
    record_->RecordDecision(uid, out->isAllowed);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceSchedulingService::triggerInferenceCallback(int32_t type, int32_t uid,
                                                                        int32_t priority,
                                                                        int32_t effectivePriority,
                                                                        int32_t extra) {
    record_->RecordNotification(
            InferenceNotification{type, uid, priority, effectivePriority, extra});
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceSchedulingService::registerConfigListener(
        const std::shared_ptr<IConfigChangeListener>& listener, const std::vector<int32_t>& uids,
        std::vector<SchedulingConfig>* out) {
    if (listener == nullptr) {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_NULL_POINTER,
                                                                "listener is null");
    }
    const ndk::SpAIBinder binder = listener->asBinder();
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    out->reserve(uids.size());
    for (int32_t uid : uids) out->push_back(ConfigFor(uid, PolicyForLocked(uid)));

    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&binder](const Registration& registration) {
                               return registration.listener->asBinder() == binder;
                           });
    if (it == registrations_.end()) {
        registrations_.push_back(Registration{listener, {}});
        it = registrations_.end() - 1;
    }
    it->uids.insert(uids.begin(), uids.end());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceSchedulingService::unregisterConfigListener(
        const std::shared_ptr<IConfigChangeListener>& listener) {
    if (listener == nullptr) {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_NULL_POINTER,
                                                                "listener is null");
    }
    const ndk::SpAIBinder binder = listener->asBinder();
    std::vector<Registration> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto end = std::stable_partition(registrations_.begin(), registrations_.end(),
                                     [&binder](const Registration& registration) {
                                         return registration.listener->asBinder() != binder;
                                     });
    std::move(end, registrations_.end(), std::back_inserter(removed));
    registrations_.erase(end, registrations_.end());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceSchedulingService::getGlobalSchedulingProperties(
        const std::vector<int32_t>& keys, const std::vector<int32_t>& defaultValues,
        std::vector<int32_t>* out) {
    if (keys.size() != defaultValues.size()) {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                EX_ILLEGAL_ARGUMENT, "keys and defaultValues differ in length");
    }
    bool strict = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        strict = strictUidTracking_;
    }
    out->clear();
    out->reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        out->push_back(keys[i] == kStrictUidTrackingKey ? (strict ? 1 : 0) : defaultValues[i]);
    }
    return ndk::ScopedAStatus::ok();
}

std::string ServiceInstanceName() {
    return scheduling::ServiceInstanceName();
}

bool RegisterService(const std::shared_ptr<ReferenceSchedulingService>& service) {
    const ndk::SpAIBinder binder = service->asBinder();
    return AServiceManager_addService(binder.get(), ServiceInstanceName().c_str()) == EX_NONE;
}

void KillService(const std::shared_ptr<ReferenceSchedulingService>& service) {
    const ndk::SpAIBinder binder = service->asBinder();
    AHostBinder_kill(binder.get());
}

}  // namespace zvr::cerulix::reference
