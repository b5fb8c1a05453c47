// ServiceProcess over the host binder: the instance lives in a modelled process of its
// own (the service and its control, one buffer and pool), reached only through its
// proxies, and dies the host binder's process death.

#include <hostbinder/HostBinder.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "cerulix_reference/ServiceInstance.h"
#include "cerulix_reference/ServiceProcess.h"

namespace zvr::cerulix::reference {

struct ServiceProcess::Impl {
    AHostBinder_Process* process = AHostBinder_newProcess();
    ServiceInstance instance;
    bool alive = true;
};

namespace {

struct StartArgs {
    ServiceInstance* instance;
    const std::string* instanceName;
    std::string* error;
    bool started;
};

void StartInProcess(void* cookie) {
    StartArgs* args = static_cast<StartArgs*>(cookie);
    args->started = StartServiceInstance(args->instance, *args->instanceName, args->error);
}

}  // namespace

ServiceProcess::ServiceProcess(std::unique_ptr<Impl> impl,
                               std::shared_ptr<IReferenceControl> control, pid_t pid)
    : impl_(std::move(impl)), control_(std::move(control)), pid_(pid) {}

ServiceProcess::~ServiceProcess() {
    Kill();
}

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& instanceName,
                                                      std::string* error) {
    auto impl = std::make_unique<Impl>();
    StartArgs args{&impl->instance, &instanceName, error, false};
    AHostBinder_runInProcess(impl->process, StartInProcess, &args);
    std::shared_ptr<IReferenceControl> control =
            args.started ? LookUpControl(getpid(), instanceName) : nullptr;
    if (control == nullptr) {
        if (args.started) *error = "the service's control did not answer";
        AHostBinder_killProcess(impl->process);
        return nullptr;
    }
    return std::unique_ptr<ServiceProcess>(
            new ServiceProcess(std::move(impl), std::move(control), getpid()));
}

void ServiceProcess::Kill() {
    if (!impl_->alive) return;
    impl_->alive = false;
    AHostBinder_killProcess(impl_->process);
}

}  // namespace zvr::cerulix::reference
