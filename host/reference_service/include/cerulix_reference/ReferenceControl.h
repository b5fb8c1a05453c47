#pragma once

// The reference service's control interface (IReferenceControl): what a test or a demo in
// another process uses to change the service's policy and read what it saw. Registered
// under ControlInstanceName(instance); see StartServiceInstance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <aidl/zvr/cerulix/reference/BnReferenceControl.h>

#include "cerulix_reference/ReferenceSchedulingService.h"

namespace zvr::cerulix::reference {

using ::aidl::zvr::cerulix::reference::ActivityCounts;
using ::aidl::zvr::cerulix::reference::BnReferenceControl;
using ::aidl::zvr::cerulix::reference::IReferenceControl;
using ::aidl::zvr::cerulix::reference::PolicyEntry;

PolicyEntry EntryFor(int32_t uid, const UidPolicy& policy);
UidPolicy PolicyOf(const PolicyEntry& entry);

class ReferenceControl : public BnReferenceControl {
  public:
    // Create through ndk::SharedRefBase::make<ReferenceControl>(service).
    explicit ReferenceControl(std::shared_ptr<ReferenceSchedulingService> service);

    ndk::ScopedAStatus getPid(int32_t* out) override;
    ndk::ScopedAStatus getSchedulingService(ndk::SpAIBinder* out) override;
    ndk::ScopedAStatus setPolicies(const std::vector<PolicyEntry>& entries) override;
    ndk::ScopedAStatus setDefaultPolicy(const PolicyEntry& entry) override;
    ndk::ScopedAStatus setStrictUidTracking(bool enabled) override;
    ndk::ScopedAStatus getListenerCount(int32_t* out) override;
    ndk::ScopedAStatus getActivity(int32_t uid, ActivityCounts* out) override;

  private:
    const std::shared_ptr<ReferenceSchedulingService> service_;
};

// The instance of the device's own service, whose scheduling service the library looks up
// (ServiceInstanceName()).
inline constexpr char kDefaultInstance[] = "default";

// IReferenceControl::descriptor + "/" + `instance`.
std::string ControlInstanceName(const std::string& instance);

}  // namespace zvr::cerulix::reference
