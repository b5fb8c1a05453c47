// ServiceProcess over a platform's binder: a child process of this executable.

#include <string>
#include <utility>

#include "ServiceProcessArgs.h"
#include "cerulix_reference/ChildProcess.h"
#include "cerulix_reference/ServiceInstance.h"
#include "cerulix_reference/ServiceProcess.h"

namespace zvr::cerulix::reference {

struct ServiceProcess::Impl {
    pid_t child = -1;
};

ServiceProcess::ServiceProcess(std::unique_ptr<Impl> impl,
                               std::shared_ptr<IReferenceControl> control, pid_t pid)
    : impl_(std::move(impl)), control_(std::move(control)), pid_(pid) {}

ServiceProcess::~ServiceProcess() {
    Kill();
}

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& instanceName,
                                                      std::string* error) {
    const pid_t pid =
            StartChild({kServiceProcessFlag, std::to_string(kChildFd), instanceName}, error);
    if (pid < 0) return nullptr;
    std::shared_ptr<IReferenceControl> control = LookUpControl(pid, instanceName);
    if (control == nullptr) {
        KillChild(pid);
        *error = "the service process's control did not answer";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->child = pid;
    return std::unique_ptr<ServiceProcess>(
            new ServiceProcess(std::move(impl), std::move(control), pid));
}

void ServiceProcess::Kill() {
    if (impl_->child < 0) return;
    KillChild(impl_->child);
    impl_->child = -1;
}

}  // namespace zvr::cerulix::reference
