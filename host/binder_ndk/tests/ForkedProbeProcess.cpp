// ProbeProcess over a platform's binder: a child process of this executable, killed with
// SIGKILL.

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProbeProcess.h"
#include "cerulix_reference/ChildProcess.h"

namespace zvr::cerulix::testing {
namespace {

constexpr char kProbeProcessFlag[] = "--probe-process";

}  // namespace

struct ProbeProcess::Impl {
    pid_t child = -1;
    std::vector<ndk::SpAIBinder> proxies;
};

ProbeProcess::ProbeProcess(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

std::unique_ptr<ProbeProcess> ProbeProcess::Start(const std::vector<Served>& objects) {
    std::vector<std::string> args = {kProbeProcessFlag};
    std::vector<std::string> names;
    for (size_t i = 0; i < objects.size(); ++i) {
        names.push_back(ServedName(i));
        args.push_back((objects[i] == Served::kProbe ? "probe:" : "listener:") + names.back());
    }
    std::string error;
    auto impl = std::make_unique<Impl>();
    impl->child = reference::StartChild(args, &error);
    if (impl->child < 0) {
        ADD_FAILURE() << "the probe process: " << error;
        return nullptr;
    }
    for (const std::string& name : names) {
        impl->proxies.emplace_back(AServiceManager_checkService(name.c_str()));
        EXPECT_NE(nullptr, impl->proxies.back().get()) << name;
    }
    return std::unique_ptr<ProbeProcess>(new ProbeProcess(std::move(impl)));
}

ProbeProcess::~ProbeProcess() {
    Kill();
}

ndk::SpAIBinder ProbeProcess::Proxy(size_t i) const {
    return mImpl->proxies.at(i);
}

void ProbeProcess::Kill() {
    if (mImpl->child < 0) return;
    reference::KillChild(mImpl->child);
    mImpl->child = -1;
    // The driver releases a dead process's objects after its end, in work of its own. A
    // call into it is failed by that work at the latest; once one has failed, every later
    // one fails at once.
    for (const ndk::SpAIBinder& proxy : mImpl->proxies) {
        EXPECT_EQ(STATUS_DEAD_OBJECT, AIBinder_ping(proxy.get()));
    }
}

const ProbeState* ProbeProcess::LocalState(size_t) const {
    return nullptr;
}

bool RunProbeProcessIfAsked(int argc, char** argv, int* exitCode) {
    if (argc < 2 || std::strcmp(argv[1], kProbeProcessFlag) != 0) return false;
    // A probe process outlives no parent: its parent is the test.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) std::_Exit(1);
    ABinderProcess_setThreadPoolMaxThreadCount(8);
    ABinderProcess_startThreadPool();
    std::vector<ServedObject> objects;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t colon = arg.find(':');
        objects.push_back(MakeServed(
                arg.compare(0, colon, "probe") == 0 ? Served::kProbe : Served::kConfigListener));
        // Success is 0 in every release: a status before Android 12, an exception code since.
        if (AServiceManager_addService(objects.back().binder.get(), arg.c_str() + colon + 1) != 0) {
            *exitCode = 1;
            return true;
        }
    }
    const char ready = 'r';
    if (write(reference::kChildFd, &ready, 1) != 1 || close(reference::kChildFd) != 0) {
        *exitCode = 1;
        return true;
    }
    ABinderProcess_joinThreadPool();
    *exitCode = 0;
    return true;
}

ndk::SpAIBinder ClientProcessProxy(AIBinder* local) {
    // A platform's process reaches its own objects directly: it has no proxy of them.
    AIBinder_incStrong(local);
    return ndk::SpAIBinder(local);
}

ClientPoolHeld::ClientPoolHeld() {}

ClientPoolHeld::~ClientPoolHeld() {
    (void)mPrevious;
}

namespace hostcontrol {
namespace {

[[noreturn]] void HostOnly() {
    std::fprintf(stderr, "a host binder control was used over a platform's binder\n");
    std::abort();
}

}  // namespace

size_t SetBufferSize(size_t) {
    HostOnly();
}

size_t BufferInUse(AIBinder*) {
    HostOnly();
}

bool SetThreadPoolStarted(bool) {
    HostOnly();
}

void Kill(AIBinder*) {
    HostOnly();
}

void WaitForIdle() {
    HostOnly();
}

void ClearServices() {
    HostOnly();
}

}  // namespace hostcontrol
}  // namespace zvr::cerulix::testing
