// The demo's service in its own process, over the host binder: the host binder's kill
// stands for the death of the service's process.

#include <hostbinder/HostBinder.h>

#include <string>

#include "DemoService.h"

namespace zvr::cerulix::demo {
namespace {

using reference::ActivityRecord;
using reference::PolicyTable;
using reference::ReferenceSchedulingService;
using reference::UidActivity;
using reference::UidPolicy;

class InProcessDemoService : public DemoService {
  public:
    bool Start(const PolicyTable& policies) override {
        auto service = ndk::SharedRefBase::make<ReferenceSchedulingService>(policies, record_);
        service->SetStrictUidTracking(true);
        if (!reference::RegisterService(service)) return false;
        instances_.push_back(service);
        return true;
    }
    void Kill() override { reference::KillService(instances_.back()); }
    void SetPolicies(const std::vector<std::pair<int32_t, UidPolicy>>& policies) override {
        instances_.back()->SetPolicies(policies);
    }
    PolicyTable Policies() const override { return instances_.back()->Policies(); }
    size_t ListenerCount() const override { return instances_.back()->ListenerCount(); }
    UidActivity Activity(int32_t uid) const override { return record_->ForUid(uid); }
    size_t Instances() const override { return instances_.size(); }
    std::string Where() const override { return "in this process"; }

  private:
    // Shared by every instance: a restarted service goes on counting.
    const std::shared_ptr<ActivityRecord> record_ = std::make_shared<ActivityRecord>();
    std::vector<std::shared_ptr<ReferenceSchedulingService>> instances_;
};

}  // namespace

std::unique_ptr<DemoService> MakeInProcessService() {
    return std::make_unique<InProcessDemoService>();
}

bool SetBinderLatencyUs(uint32_t microseconds) {
    AHostBinder_setTransactionLatencyUs(microseconds);
    return true;
}

void WaitForBinderIdle() {
    AHostBinder_waitForIdle();
}

}  // namespace zvr::cerulix::demo
