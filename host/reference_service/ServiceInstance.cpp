#include "cerulix_reference/ServiceInstance.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ServiceProcessArgs.h"

namespace zvr::cerulix::reference {

bool StartServiceInstance(ServiceInstance* instance, const std::string& instanceName,
                          std::string* error) {
    PolicyTable policies;
    policies.defaultPolicy = UidPolicy{true, true, 0};
    instance->service = ndk::SharedRefBase::make<ReferenceSchedulingService>(std::move(policies));
    instance->control = ndk::SharedRefBase::make<ReferenceControl>(instance->service);
    if (instanceName == kDefaultInstance && !RegisterService(instance->service)) {
        *error = "the service manager refused " + ServiceInstanceName();
        return false;
    }
    const ndk::SpAIBinder control = instance->control->asBinder();
    const std::string controlName = ControlInstanceName(instanceName);
    // Success is 0 in every release: a status before Android 12, an exception code since.
    if (AServiceManager_addService(control.get(), controlName.c_str()) != 0) {
        *error = "the service manager refused " + controlName;
        return false;
    }
    return true;
}

std::shared_ptr<IReferenceControl> LookUpControl(pid_t pid, const std::string& instanceName) {
    const ndk::SpAIBinder binder(
            AServiceManager_checkService(ControlInstanceName(instanceName).c_str()));
    std::shared_ptr<IReferenceControl> control = IReferenceControl::fromBinder(binder);
    if (control == nullptr) return nullptr;
    int32_t answered = 0;
    if (!control->getPid(&answered).isOk() || answered != static_cast<int32_t>(pid)) return nullptr;
    return control;
}

int Serve(int readyFd, const std::string& instanceName) {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    ServiceInstance instance;
    std::string error;
    if (!StartServiceInstance(&instance, instanceName, &error)) {
        std::fprintf(stderr, "reference service %d: %s\n", static_cast<int>(getpid()),
                     error.c_str());
        return 1;
    }
    const std::string names = instanceName == kDefaultInstance ? ServiceInstanceName() + " and "
                                                               : std::string("only ");
    std::printf("reference service %d: registered %s%s\n", static_cast<int>(getpid()),
                names.c_str(), ControlInstanceName(instanceName).c_str());
    std::fflush(stdout);
    const char ready = 'r';
    if (readyFd >= 0 && (write(readyFd, &ready, 1) != 1 || close(readyFd) != 0)) return 1;
    ABinderProcess_joinThreadPool();
    return 0;
}

bool RunServiceProcessIfAsked(int argc, char** argv, int* exitCode) {
    if (argc != 4 || std::strcmp(argv[1], kServiceProcessFlag) != 0) return false;
    // A service process outlives no parent: its parent is the test or the demo.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) std::_Exit(1);
    *exitCode = Serve(std::atoi(argv[2]), argv[3]);
    return true;
}

}  // namespace zvr::cerulix::reference
