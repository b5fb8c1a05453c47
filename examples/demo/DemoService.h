#pragma once

// The scheduling service as the demo's scenario drives it: an instance in the demo's own
// process, or a service process of its own reached through the service manager and
// driven through its control interface. A restart is a new instance (a new process).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cerulix_reference/ReferenceSchedulingService.h"

namespace zvr::cerulix::demo {

class DemoService {
  public:
    virtual ~DemoService() = default;

    // Starts a new instance with `policies` and strict UID tracking on; false when it did
    // not come up.
    virtual bool Start(const reference::PolicyTable& policies) = 0;
    // Kills the newest instance, as a process death.
    virtual void Kill() = 0;
    // Changes the newest instance's policies, pushed to its listeners.
    virtual void SetPolicies(
            const std::vector<std::pair<int32_t, reference::UidPolicy>>& policies) = 0;
    virtual reference::PolicyTable Policies() const = 0;
    virtual size_t ListenerCount() const = 0;
    // What every instance so far saw of `uid`, as far as the newest one can tell: a
    // service process's counts end with it, so a killed one's are those read at its kill.
    virtual reference::UidActivity Activity(int32_t uid) const = 0;
    virtual size_t Instances() const = 0;
    // "in this process" or "in service process <pid>".
    virtual std::string Where() const = 0;
};

// The demo's binder: what only the host binder has, and what runs over any binder.
// An instance in this process, or null where the binder cannot kill one (only the host
// binder can).
std::unique_ptr<DemoService> MakeInProcessService();
// An instance in a service process of its own, over any binder.
std::unique_ptr<DemoService> MakeServiceProcess();
// A device's binder round trip added to each synchronous call; false where the binder has
// no such control.
bool SetBinderLatencyUs(uint32_t microseconds);
// Lets the last oneway calls arrive; nothing where the binder cannot tell.
void WaitForBinderIdle();

}  // namespace zvr::cerulix::demo
