#include "Probe.h"

#include "Patience.h"

namespace zvr::cerulix::testing {
namespace {

binder_status_t ProbeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
    ProbeState* state = static_cast<ProbeState*>(AIBinder_getUserData(binder));
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->entered++;
        state->cv.notify_all();
        if (!state->cv.wait_for(lock, kPatience, [state] { return state->open; })) {
            WaitedTooLong("the test to open the probe", __FILE__, __LINE__);
        }
        state->ran++;
        state->callingPids.push_back(AIBinder_getCallingPid());
    }
    int32_t arg = 0;
    binder_status_t status = AParcel_readInt32(in, &arg);
    if (status != STATUS_OK) return status;
    if (code == kResultOf) return arg;
    for (int32_t i = 0; status == STATUS_OK && i < arg / 4; ++i) {
        status = AParcel_writeInt32(out, i);
    }
    return status;
}

void* KeepArgs(void* args) {
    return args;
}

void NoDestroy(void*) {}

}  // namespace

const AIBinder_Class* Probe::Class() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("cerulix.test.IProbe", KeepArgs, NoDestroy, ProbeTransact);
    return clazz;
}

Probe::Probe(bool registered, const char* name) : mLocal(AIBinder_new(Class(), &mState)) {
    if (registered) {
        EXPECT_EQ(EX_NONE, AServiceManager_addService(mLocal.get(), name));
        mProxy.set(AServiceManager_checkService(name));
    } else {
        ndk::ScopedAParcel parcel(AParcel_create());
        EXPECT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel.get(), mLocal.get()));
        EXPECT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
        EXPECT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel.get(), mProxy.getR()));
    }
    EXPECT_TRUE(AIBinder_isRemote(mProxy.get()));
    EXPECT_TRUE(AIBinder_associateClass(mProxy.get(), Class()));
}

Probe::~Probe() {
    Open();
    AHostBinder_waitForIdle();
    AHostBinder_kill(mLocal.get());  // no call reaches the state from here on
}

binder_status_t Probe::Call(transaction_code_t code, size_t bytes, int32_t arg,
                            binder_flags_t flags, ndk::ScopedAParcel* reply) const {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(mProxy.get(), &in);
    if (status != STATUS_OK) return status;
    const std::vector<int32_t> fill(bytes / 4 - 2, 0);
    status = AParcel_writeInt32(in, arg);
    if (status == STATUS_OK) {
        status = AParcel_writeInt32Array(in, fill.data(), static_cast<int32_t>(fill.size()));
    }
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* out = nullptr;
    status = AIBinder_transact(mProxy.get(), code, &in, &out, flags);
    if (reply != nullptr) {
        reply->set(out);
    } else {
        AParcel_delete(out);
    }
    return status;
}

void Probe::Shut() {
    std::lock_guard<std::mutex> lock(mState.mutex);
    mState.open = false;
}

void Probe::Open() {
    std::lock_guard<std::mutex> lock(mState.mutex);
    mState.open = true;
    mState.cv.notify_all();
}

void Probe::WaitEntered(int calls) {
    std::unique_lock<std::mutex> lock(mState.mutex);
    if (!mState.cv.wait_for(lock, kPatience, [this, calls] { return mState.entered >= calls; })) {
        WaitedTooLong("the calls to reach the probe", __FILE__, __LINE__);
    }
}

int Probe::Ran() {
    std::lock_guard<std::mutex> lock(mState.mutex);
    return mState.ran;
}

std::vector<pid_t> Probe::CallingPids() {
    std::lock_guard<std::mutex> lock(mState.mutex);
    return mState.callingPids;
}

}  // namespace zvr::cerulix::testing
