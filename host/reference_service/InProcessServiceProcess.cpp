// ServiceProcess over the host binder: the instance lives in this process, reached only
// through its proxies, and dies the host binder's process death.

#include <hostbinder/HostBinder.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "cerulix_reference/ServiceInstance.h"
#include "cerulix_reference/ServiceProcess.h"

namespace zvr::cerulix::reference {

struct ServiceProcess::Impl {
    ServiceInstance instance;
    bool alive = true;
};

ServiceProcess::ServiceProcess(std::unique_ptr<Impl> impl,
                               std::shared_ptr<IReferenceControl> control, pid_t pid)
    : impl_(std::move(impl)), control_(std::move(control)), pid_(pid) {}

ServiceProcess::~ServiceProcess() {
    Kill();
}

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& instanceName,
                                                      std::string* error) {
    auto impl = std::make_unique<Impl>();
    if (!StartServiceInstance(&impl->instance, instanceName, error)) return nullptr;
    std::shared_ptr<IReferenceControl> control = LookUpControl(getpid(), instanceName);
    if (control == nullptr) {
        *error = "the service's control did not answer";
        return nullptr;
    }
    return std::unique_ptr<ServiceProcess>(
            new ServiceProcess(std::move(impl), std::move(control), getpid()));
}

void ServiceProcess::Kill() {
    if (!impl_->alive) return;
    impl_->alive = false;
    AHostBinder_kill(impl_->instance.service->asBinder().get());
    AHostBinder_kill(impl_->instance.control->asBinder().get());
}

}  // namespace zvr::cerulix::reference
