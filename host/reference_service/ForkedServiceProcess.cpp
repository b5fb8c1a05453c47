// ServiceProcess over a platform's binder: a child process of this executable.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "ServiceProcessArgs.h"
#include "cerulix_reference/ServiceInstance.h"
#include "cerulix_reference/ServiceProcess.h"

extern char** environ;

namespace zvr::cerulix::reference {
namespace {

// Where the child finds the write end of its readiness pipe.
constexpr int kReadyFd = 63;
// Generous for an emulated guest; a service that is up answers in milliseconds.
constexpr int kStartTimeoutMs = 60000;

void Reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe2: ") + std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);
    std::string self = "/proc/self/exe";
    std::string flag = kServiceProcessFlag;
    std::string fd = std::to_string(kReadyFd);
    std::string instance = instanceName;
    char* argv[] = {self.data(), flag.data(), fd.data(), instance.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        *error = std::string("posix_spawn: ") + std::strerror(spawned);
        return nullptr;
    }

    // The child writes one byte once it is registered, and none if it fails.
    pollfd ready{fds[0], POLLIN, 0};
    int polled = 0;
    while ((polled = poll(&ready, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    const bool up = polled == 1 && read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    std::shared_ptr<IReferenceControl> control = up ? LookUpControl(pid, instanceName) : nullptr;
    if (control == nullptr) {
        kill(pid, SIGKILL);
        Reap(pid);
        *error = !up ? "the service process did not report that it registered"
                     : "the service process's control did not answer";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->child = pid;
    return std::unique_ptr<ServiceProcess>(
            new ServiceProcess(std::move(impl), std::move(control), pid));
}

void ServiceProcess::Kill() {
    if (impl_->child < 0) return;
    kill(impl_->child, SIGKILL);
    Reap(impl_->child);
    impl_->child = -1;
}

}  // namespace zvr::cerulix::reference
