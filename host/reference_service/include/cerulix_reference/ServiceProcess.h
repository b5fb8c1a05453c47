#pragma once

// A reference service process, started, killed and started again by a test or a demo,
// which then reach it through the service manager only.
//
// Over a platform's binder it is a child process (this executable again, see
// RunServiceProcessIfAsked), and Kill() is SIGKILL. The host binder connects no two
// processes, so over it the instance runs in this process, reached through its proxies
// and the host binder's threads like any other process's objects, and Kill() is the host
// binder's own process death (AHostBinder_killProcess): calls into it fail with
// STATUS_DEAD_OBJECT and its registrations are gone.

#include <sys/types.h>

#include <memory>
#include <string>

#include "cerulix_reference/ReferenceControl.h"

namespace zvr::cerulix::reference {

class ServiceProcess {
  public:
    // Starts a new service process registered under `instanceName` (StartServiceInstance)
    // and returns once its control answers; null, with the reason in `error`, when it did
    // not come up.
    static std::unique_ptr<ServiceProcess> Start(const std::string& instanceName,
                                                 std::string* error);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The instance's control, as the service manager gave it.
    const std::shared_ptr<IReferenceControl>& Control() const { return control_; }
    // As the control reported it.
    pid_t Pid() const { return pid_; }
    // Kills the process and waits for its end. Idempotent.
    void Kill();

  private:
    struct Impl;
    ServiceProcess(std::unique_ptr<Impl> impl, std::shared_ptr<IReferenceControl> control,
                   pid_t pid);

    std::unique_ptr<Impl> impl_;
    std::shared_ptr<IReferenceControl> control_;
    pid_t pid_;
};

}  // namespace zvr::cerulix::reference
