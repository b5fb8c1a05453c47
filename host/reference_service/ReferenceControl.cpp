#include "cerulix_reference/ReferenceControl.h"

#include <unistd.h>

#include <utility>

namespace zvr::cerulix::reference {

PolicyEntry EntryFor(int32_t uid, const UidPolicy& policy) {
    PolicyEntry entry;
    entry.uid = uid;
    entry.allowedSelf = policy.allowedSelf;
    entry.allowedProxied = policy.allowedProxied;
    entry.priorityOffset = policy.priorityOffset;
    return entry;
}

UidPolicy PolicyOf(const PolicyEntry& entry) {
    return UidPolicy{entry.allowedSelf, entry.allowedProxied, entry.priorityOffset};
}

ReferenceControl::ReferenceControl(std::shared_ptr<ReferenceSchedulingService> service)
    : service_(std::move(service)) {}

ndk::ScopedAStatus ReferenceControl::getPid(int32_t* out) {
    *out = static_cast<int32_t>(getpid());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::getSchedulingService(ndk::SpAIBinder* out) {
    *out = service_->asBinder();
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::setPolicies(const std::vector<PolicyEntry>& entries) {
    std::vector<std::pair<int32_t, UidPolicy>> policies;
    policies.reserve(entries.size());
    for (const PolicyEntry& entry : entries) policies.emplace_back(entry.uid, PolicyOf(entry));
    service_->SetPolicies(policies);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::setDefaultPolicy(const PolicyEntry& entry) {
    service_->SetDefaultPolicy(PolicyOf(entry));
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::setStrictUidTracking(bool enabled) {
    service_->SetStrictUidTracking(enabled);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::getListenerCount(int32_t* out) {
    *out = static_cast<int32_t>(service_->ListenerCount());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceControl::getActivity(int32_t uid, ActivityCounts* out) {
    const UidActivity activity = service_->Record()->ForUid(uid);
    out->decisionsAllowed = static_cast<int64_t>(activity.decisionsAllowed);
    out->decisionsDenied = static_cast<int64_t>(activity.decisionsDenied);
    out->inferenceStarts = static_cast<int64_t>(activity.inferenceStarts);
    out->inferenceEnds = static_cast<int64_t>(activity.inferenceEnds);
    return ndk::ScopedAStatus::ok();
}

std::string ControlInstanceName(const std::string& instance) {
    return std::string(IReferenceControl::descriptor) + "/" + instance;
}

}  // namespace zvr::cerulix::reference
