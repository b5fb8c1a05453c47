// BenchServiceProcess over a platform's binder: a child process of this executable.

#include <android/binder_process.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "BenchServiceProcess.h"
#include "Sessions.h"
#include "cerulix_reference/ChildProcess.h"

namespace zvr::cerulix::bench {
namespace {

using reference::kChildFd;
using reference::ReadFromChild;
using reference::Reap;
using reference::SpawnSelf;

constexpr char kBenchServiceFlag[] = "--bench-service-process";
// Generous for an emulated guest; a service that is up answers in milliseconds.
constexpr int kStartTimeoutMs = 60000;

}  // namespace

struct BenchServiceProcess::Impl {
    pid_t child = -1;
};

BenchServiceProcess::BenchServiceProcess(std::unique_ptr<Impl> impl,
                                         std::shared_ptr<IBenchControl> control)
    : impl_(std::move(impl)), control_(std::move(control)) {}

BenchServiceProcess::~BenchServiceProcess() {
    control_.reset();
    kill(impl_->child, SIGKILL);
    Reap(impl_->child);
}

std::unique_ptr<BenchServiceProcess> BenchServiceProcess::Start(std::string* error) {
    int readFd = -1;
    const pid_t pid = SpawnSelf({kBenchServiceFlag, std::to_string(kChildFd)}, {}, &readFd, error);
    if (pid < 0) return nullptr;
    // The child writes one byte once it is registered, and none if it fails.
    std::string ready;
    const bool up = ReadFromChild(readFd, kStartTimeoutMs, &ready);
    std::shared_ptr<IBenchControl> control = up ? LookUpBenchControl(pid) : nullptr;
    if (control == nullptr) {
        kill(pid, SIGKILL);
        Reap(pid);
        *error = !up ? "the benchmark service process did not report that it registered"
                     : "the benchmark service's control did not answer";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->child = pid;
    return std::unique_ptr<BenchServiceProcess>(
            new BenchServiceProcess(std::move(impl), std::move(control)));
}

bool ServiceRunsInCaller() {
    return false;
}

bool RunBenchServiceIfAsked(int argc, char** argv, int* exitCode) {
    if (argc != 3 || std::strcmp(argv[1], kBenchServiceFlag) != 0) return false;
    // A service process outlives no parent: its parent is the benchmark.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) std::_Exit(1);
    ABinderProcess_setThreadPoolMaxThreadCount(kServiceThreads);
    ABinderProcess_startThreadPool();
    BenchServiceInstance instance;
    std::string error;
    if (!StartBenchService(&instance, &error)) {
        std::fprintf(stderr, "benchmark service %d: %s\n", static_cast<int>(getpid()),
                     error.c_str());
        *exitCode = 1;
        return true;
    }
    const int readyFd = std::atoi(argv[2]);
    const char byte = 'r';
    if (write(readyFd, &byte, 1) != 1 || close(readyFd) != 0) {
        *exitCode = 1;
        return true;
    }
    ABinderProcess_joinThreadPool();
    *exitCode = 0;
    return true;
}

}  // namespace zvr::cerulix::bench
