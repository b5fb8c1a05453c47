// ProbeProcess over the host binder: a modelled process of its own, whose objects are made
// and registered on a thread of it.

#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

#include <string>
#include <vector>

#include "ProbeProcess.h"

namespace zvr::cerulix::testing {

struct ProbeProcess::Impl {
    AHostBinder_Process* process = AHostBinder_newProcess();
    std::vector<ServedObject> objects;
    std::vector<ndk::SpAIBinder> proxies;
    bool alive = true;

    void OpenProbes() {
        for (ServedObject& object : objects) {
            if (object.state == nullptr) continue;
            std::lock_guard<std::mutex> lock(object.state->mutex);
            object.state->open = true;
            object.state->cv.notify_all();
        }
    }
};

ProbeProcess::ProbeProcess(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

std::unique_ptr<ProbeProcess> ProbeProcess::Start(const std::vector<Served>& objects) {
    auto impl = std::make_unique<Impl>();
    std::vector<std::string> names;
    for (size_t i = 0; i < objects.size(); ++i) names.push_back(ServedName(i));
    struct Serve {
        const std::vector<Served>* kinds;
        const std::vector<std::string>* names;
        Impl* impl;
    } serve{&objects, &names, impl.get()};
    AHostBinder_runInProcess(
            impl->process,
            [](void* cookie) {
                Serve* serve = static_cast<Serve*>(cookie);
                for (size_t i = 0; i < serve->kinds->size(); ++i) {
                    ServedObject object = MakeServed((*serve->kinds)[i]);
                    EXPECT_EQ(0, AServiceManager_addService(object.binder.get(),
                                                            (*serve->names)[i].c_str()));
                    serve->impl->objects.push_back(std::move(object));
                }
            },
            &serve);
    for (const std::string& name : names) {
        impl->proxies.emplace_back(AServiceManager_checkService(name.c_str()));
    }
    return std::unique_ptr<ProbeProcess>(new ProbeProcess(std::move(impl)));
}

ProbeProcess::~ProbeProcess() {
    if (mImpl->alive) {
        mImpl->OpenProbes();
        AHostBinder_waitForIdle();
    }
    Kill();
}

ndk::SpAIBinder ProbeProcess::Proxy(size_t i) const {
    return mImpl->proxies.at(i);
}

void ProbeProcess::Kill() {
    if (!mImpl->alive) return;
    mImpl->alive = false;
    AHostBinder_killProcess(mImpl->process);
    // The host cannot stop a thread: a call the process was running returns, its reply
    // dropped, and no call reaches its state after the idle wait.
    mImpl->OpenProbes();
    AHostBinder_waitForIdle();
}

const ProbeState* ProbeProcess::LocalState(size_t i) const {
    return mImpl->objects.at(i).state.get();
}

bool RunProbeProcessIfAsked(int, char**, int*) {
    return false;
}

ndk::SpAIBinder ClientProcessProxy(AIBinder* local) {
    AParcel* parcel = nullptr;
    ndk::SpAIBinder proxy;
    EXPECT_EQ(STATUS_OK, AIBinder_prepareTransaction(local, &parcel));
    const int32_t start = AParcel_getDataPosition(parcel);
    EXPECT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel, local));
    EXPECT_EQ(STATUS_OK, AParcel_setDataPosition(parcel, start));
    EXPECT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel, proxy.getR()));
    AParcel_delete(parcel);
    return proxy;
}

ClientPoolHeld::ClientPoolHeld() : mPrevious(AHostBinder_setThreadPoolStarted(false)) {}

ClientPoolHeld::~ClientPoolHeld() {
    AHostBinder_setThreadPoolStarted(mPrevious);
}

namespace hostcontrol {

size_t SetBufferSize(size_t bytes) {
    return AHostBinder_setBufferSize(bytes);
}

size_t BufferInUse(AIBinder* binder) {
    return AHostBinder_bufferInUse(binder, nullptr);
}

bool SetThreadPoolStarted(bool started) {
    return AHostBinder_setThreadPoolStarted(started);
}

void Kill(AIBinder* binder) {
    AHostBinder_kill(binder);
}

void WaitForIdle() {
    AHostBinder_waitForIdle();
}

void ClearServices() {
    AHostBinder_clearServices();
}

}  // namespace hostcontrol
}  // namespace zvr::cerulix::testing
