// The demo's service in a service process of its own, driven through its control
// interface.

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "DemoService.h"
#include "Mutex.h"
#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_reference/ServiceProcess.h"

namespace zvr::cerulix::demo {
namespace {

using reference::ActivityCounts;
using reference::PolicyEntry;
using reference::PolicyTable;
using reference::ServiceProcess;
using reference::UidActivity;
using reference::UidPolicy;

UidActivity ActivityOf(const ActivityCounts& counts) {
    UidActivity activity;
    activity.decisionsAllowed = static_cast<uint64_t>(counts.decisionsAllowed);
    activity.decisionsDenied = static_cast<uint64_t>(counts.decisionsDenied);
    activity.inferenceStarts = static_cast<uint64_t>(counts.inferenceStarts);
    activity.inferenceEnds = static_cast<uint64_t>(counts.inferenceEnds);
    return activity;
}

void Add(UidActivity* total, const UidActivity& more) {
    total->decisionsAllowed += more.decisionsAllowed;
    total->decisionsDenied += more.decisionsDenied;
    total->inferenceStarts += more.inferenceStarts;
    total->inferenceEnds += more.inferenceEnds;
}

class RemoteDemoService : public DemoService {
  public:
    bool Start(const PolicyTable& policies) override {
        std::string error;
        std::unique_ptr<ServiceProcess> process =
                ServiceProcess::Start(reference::kDefaultInstance, &error);
        if (process == nullptr) {
            std::fprintf(stderr, "cerulix_demo: %s\n", error.c_str());
            return false;
        }
        std::vector<PolicyEntry> entries;
        for (const auto& [uid, policy] : policies.perUid)
            entries.push_back(reference::EntryFor(uid, policy));
        const std::shared_ptr<reference::IReferenceControl>& control = process->Control();
        if (!control->setDefaultPolicy(reference::EntryFor(0, policies.defaultPolicy)).isOk() ||
            !control->setPolicies(entries).isOk() || !control->setStrictUidTracking(true).isOk()) {
            return false;
        }
        scheduling::MutexLock lock(mutex_);
        policies_ = policies;
        process_ = std::move(process);
        instances_++;
        return true;
    }

    void Kill() override {
        scheduling::MutexLock lock(mutex_);
        // What the instance saw, read before it dies.
        for (int32_t uid : asked_) Add(&killed_[uid], Read(*process_->Control(), uid));
        process_->Kill();
    }

    void SetPolicies(const std::vector<std::pair<int32_t, UidPolicy>>& policies) override {
        std::vector<PolicyEntry> entries;
        for (const auto& [uid, policy] : policies)
            entries.push_back(reference::EntryFor(uid, policy));
        scheduling::MutexLock lock(mutex_);
        for (const auto& [uid, policy] : policies) policies_.perUid[uid] = policy;
        static_cast<void>(process_->Control()->setPolicies(entries));
    }

    PolicyTable Policies() const override {
        scheduling::MutexLock lock(mutex_);
        return policies_;
    }

    size_t ListenerCount() const override {
        int32_t count = 0;
        if (!CurrentControl()->getListenerCount(&count).isOk()) return 0;
        return static_cast<size_t>(count);
    }

    UidActivity Activity(int32_t uid) const override {
        // The call is made without the lock: workers ask at once.
        UidActivity total = Read(*CurrentControl(), uid);
        scheduling::MutexLock lock(mutex_);
        asked_.insert(uid);
        auto it = killed_.find(uid);
        if (it != killed_.end()) Add(&total, it->second);
        return total;
    }

    size_t Instances() const override {
        scheduling::MutexLock lock(mutex_);
        return instances_;
    }

    std::string Where() const override {
        scheduling::MutexLock lock(mutex_);
        if (process_->Pid() == getpid()) {
            return "in this process behind its control interface (the host binder connects no "
                   "two processes)";
        }
        return "in service process " + std::to_string(process_->Pid());
    }

  private:
    // Nothing from a dead instance.
    static UidActivity Read(reference::IReferenceControl& control, int32_t uid) {
        ActivityCounts counts;
        if (!control.getActivity(uid, &counts).isOk()) return UidActivity{};
        return ActivityOf(counts);
    }

    std::shared_ptr<reference::IReferenceControl> CurrentControl() const {
        scheduling::MutexLock lock(mutex_);
        return process_->Control();
    }

    mutable scheduling::Mutex mutex_;
    std::unique_ptr<ServiceProcess> process_ GUARDED_BY(mutex_);
    PolicyTable policies_ GUARDED_BY(mutex_);
    // UIDs asked about (the proxy's -1 from the start: its releases count under it), and
    // what killed instances saw of them.
    mutable std::set<int32_t> asked_ GUARDED_BY(mutex_){-1};
    std::map<int32_t, UidActivity> killed_ GUARDED_BY(mutex_);
    size_t instances_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::unique_ptr<DemoService> MakeServiceProcess() {
    return std::make_unique<RemoteDemoService>();
}

}  // namespace zvr::cerulix::demo
