#pragma once

// A reference implementation of the NPU scheduling service for the host: a per-UID
// policy answers decisions, listeners get the configurations of the UIDs they registered
// for (at registration, and again whenever one of them changes), the strict-UID-tracking
// property is served from a flag, and every decision and inference notification is
// recorded. The demo and the benchmarks run against it; it is also a starting point for
// a real service.
//
// All member functions may be called from any thread, including host binder threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnVxScheduling.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IConfigChangeListener.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingConfig.h>
#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/SchedulingDecision.h>

namespace zvr::cerulix::reference {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnVxScheduling;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingDecision;

// Property key of strict UID tracking in getGlobalSchedulingProperties.
constexpr int32_t kStrictUidTrackingKey = 1;
// Notification types of triggerInferenceCallback.
constexpr int32_t kInferenceStart = 0;
constexpr int32_t kInferenceEnd = 1;

// What the service allows one UID.
struct UidPolicy {
    // Applies when the UID asks for itself (it is the requesting proxy's own UID).
    bool allowedSelf = true;
    // Applies when a proxy asks on the UID's behalf.
    bool allowedProxied = true;
    // Added to the requested priority of an allowed request, wrapping around on overflow.
    int32_t priorityOffset = 0;
};

struct PolicyTable {
    // For UIDs that have no entry of their own.
    UidPolicy defaultPolicy;
    std::map<int32_t, UidPolicy> perUid;
};

// The configuration record a listener receives for `uid` under `policy`.
SchedulingConfig ConfigFor(int32_t uid, const UidPolicy& policy);

// (allowed, effective priority) for a request of `uid` made by `proxyUid`: allowedSelf
// applies when the two are equal, allowedProxied otherwise. An allowed request gets
// priority + offset (32-bit two's complement wrap-around), a denied one 0.
SchedulingDecision Decide(const UidPolicy& policy, int32_t uid, int32_t proxyUid, int32_t priority);

struct InferenceNotification {
    int32_t type = 0;
    int32_t uid = 0;
    int32_t priority = 0;
    int32_t effectivePriority = 0;
    int32_t extra = 0;
};

// What the service saw of one UID.
struct UidActivity {
    uint64_t decisionsAllowed = 0;
    uint64_t decisionsDenied = 0;
    uint64_t inferenceStarts = 0;
    uint64_t inferenceEnds = 0;
};

// Thread-safe record of the decisions and notifications a service answered. Several
// service instances may share one record (a service restarted with its predecessor's).
class ActivityRecord {
  public:
    // How many notifications Recent() keeps.
    static constexpr size_t kRecentCapacity = 4096;

    void RecordDecision(int32_t uid, bool allowed);
    // Counts a start (type 0) or an end (type 1) for its UID; any other type is counted
    // by UnknownNotifications() only. Every notification goes into Recent().
    void RecordNotification(const InferenceNotification& notification);

    UidActivity ForUid(int32_t uid) const;
    std::map<int32_t, UidActivity> AllUids() const;
    uint64_t UnknownNotifications() const;
    // The last kRecentCapacity notifications, oldest first.
    std::vector<InferenceNotification> Recent() const;

  private:
    mutable std::mutex mutex_;
    std::map<int32_t, UidActivity> perUid_;
    uint64_t unknownNotifications_ = 0;
    std::deque<InferenceNotification> recent_;
};

class ReferenceSchedulingService : public BnVxScheduling {
  public:
    // Create through ndk::SharedRefBase::make<ReferenceSchedulingService>(...). Without a
    // record the service keeps one of its own.
    explicit ReferenceSchedulingService(PolicyTable policies = {},
                                        std::shared_ptr<ActivityRecord> record = nullptr);
    ~ReferenceSchedulingService() override;

    // Replaces the policy of `uid` and pushes its new configuration, in one oneway
    // onConfigChanged call, to every listener registered for that UID.
    void SetPolicy(int32_t uid, const UidPolicy& policy);
    // Replaces several policies at once; each listener gets one call carrying the
    // changed configurations of the UIDs it registered for, in the order given.
    void SetPolicies(const std::vector<std::pair<int32_t, UidPolicy>>& policies);
    // Applies to UIDs without an entry of their own from now on. Pushes nothing.
    void SetDefaultPolicy(const UidPolicy& policy);
    UidPolicy PolicyFor(int32_t uid) const;
    PolicyTable Policies() const;

    void SetStrictUidTracking(bool enabled);

    size_t ListenerCount() const;
    // Pushes that failed; a listener whose object is dead is dropped at that point.
    uint64_t FailedPushes() const;
    const std::shared_ptr<ActivityRecord>& Record() const { return record_; }

    // IVxScheduling.
    ndk::ScopedAStatus getSchedulingDecision(int32_t uid, int32_t proxyUid, int32_t priority,
                                             int32_t reason, SchedulingDecision* out) override;
    ndk::ScopedAStatus triggerInferenceCallback(int32_t type, int32_t uid, int32_t priority,
                                                int32_t effectivePriority, int32_t extra) override;
    // Keeps `listener` and returns the configurations of `uids`, one per entry, in order.
    // Registering a listener again adds the new UIDs to the ones it already has.
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>& listener,
                                              const std::vector<int32_t>& uids,
                                              std::vector<SchedulingConfig>* out) override;
    // Forgets the listener whose binder object is the same as `listener`'s; a listener
    // that is not registered is no error.
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>& listener) override;
    // Key kStrictUidTrackingKey gives 1 or 0, any other key its default. Keys and defaults
    // of different lengths give EX_ILLEGAL_ARGUMENT.
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                     const std::vector<int32_t>& defaultValues,
                                                     std::vector<int32_t>* out) override;

  private:
    struct Registration {
        std::shared_ptr<IConfigChangeListener> listener;
        std::set<int32_t> uids;
    };

    UidPolicy PolicyForLocked(int32_t uid) const;

    const std::shared_ptr<ActivityRecord> record_;

    // Held across a whole policy change, pushes included, so that listeners receive
    // changes in the order they were made. Taken before mutex_, never after it.
    std::mutex pushMutex_;
    mutable std::mutex mutex_;
    PolicyTable policies_;
    bool strictUidTracking_ = false;
    std::vector<Registration> registrations_;
    uint64_t failedPushes_ = 0;
};

// The name the library looks the service up by: the interface descriptor + "/default".
std::string ServiceInstanceName();

// Registers `service` under ServiceInstanceName(), replacing whatever was registered
// there. False when the service manager refused it (a killed service cannot come back).
bool RegisterService(const std::shared_ptr<ReferenceSchedulingService>& service);

// Kills the service's binder object as if its process had died: calls through existing
// proxies fail with STATUS_DEAD_OBJECT from now on, and its registration is removed. Over
// the host binder only (it is the host binder's kill); elsewhere a service dies with its
// process (ServiceProcess).
void KillService(const std::shared_ptr<ReferenceSchedulingService>& service);

}  // namespace zvr::cerulix::reference
