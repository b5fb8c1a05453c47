#include "Probe.h"

#include <gtest/gtest.h>

#include <sched.h>

#include "Patience.h"

namespace zvr::cerulix::testing {
namespace {

binder_status_t WaitFor(ProbeState* state, const AParcel* in, int ProbeState::*count) {
    int32_t n = 0;
    const binder_status_t status = AParcel_readInt32(in, &n);
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_for(lock, kPatience, [&] { return state->*count >= n; })) {
        WaitedTooLong("the probe's calls to arrive", __FILE__, __LINE__);
    }
    return status;
}

binder_status_t Controlled(ProbeState* state, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    std::unique_lock<std::mutex> lock(state->mutex);
    switch (code) {
        case kShut:
            state->open = false;
            return STATUS_OK;
        case kOpen:
            state->open = true;
            state->cv.notify_all();
            return STATUS_OK;
        case kRan:
            return AParcel_writeInt32(out, state->ran);
        case kCallingPids:
            return AParcel_writeInt32Array(out, state->callingPids.data(),
                                           static_cast<int32_t>(state->callingPids.size()));
        case kMark:
            state->marked++;
            state->cv.notify_all();
            return STATUS_OK;
        case kWaitEntered:
            lock.unlock();
            return WaitFor(state, in, &ProbeState::entered);
        default:
            lock.unlock();
            return WaitFor(state, in, &ProbeState::marked);
    }
}

binder_status_t ProbeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
    ProbeState* state = static_cast<ProbeState*>(AIBinder_getUserData(binder));
    if (code >= kShut && code <= kWaitMarked) return Controlled(state, code, in, out);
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

const AIBinder_Class* ProbeClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(kProbeDescriptor, KeepArgs, NoDestroy, ProbeTransact);
    return clazz;
}

Probe::Probe(ndk::SpAIBinder proxy) : mProxy(std::move(proxy)) {
    EXPECT_TRUE(AIBinder_isRemote(mProxy.get()));
    EXPECT_TRUE(AIBinder_associateClass(mProxy.get(), ProbeClass()));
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

void Probe::Control(ProbeCode code, int32_t arg, binder_flags_t flags,
                    ndk::ScopedAParcel* reply) const {
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(mProxy.get(), &in));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(in, arg));
    AParcel* out = nullptr;
    EXPECT_EQ(STATUS_OK, AIBinder_transact(mProxy.get(), code, &in, &out, flags)) << code;
    if (reply != nullptr) {
        reply->set(out);
    } else {
        AParcel_delete(out);
    }
}

void Probe::Shut() const {
    Control(kShut, 0, 0);
}

void Probe::Open() const {
    Control(kOpen, 0, 0);
}

void Probe::WaitEntered(int calls) const {
    Control(kWaitEntered, calls, 0);
}

int Probe::Ran() const {
    ndk::ScopedAParcel reply;
    Control(kRan, 0, 0, &reply);
    int32_t ran = -1;
    if (reply.get() != nullptr) {
        EXPECT_EQ(STATUS_OK, AParcel_readInt32(reply.get(), &ran));
    }
    return ran;
}

std::vector<pid_t> Probe::CallingPids() const {
    ndk::ScopedAParcel reply;
    Control(kCallingPids, 0, 0, &reply);
    std::vector<int32_t> pids;
    if (reply.get() == nullptr) return {};
    EXPECT_EQ(STATUS_OK,
              AParcel_readInt32Array(reply.get(), &pids,
                                     [](void* data, int32_t length, int32_t** buffer) {
                                         auto* vector = static_cast<std::vector<int32_t>*>(data);
                                         if (length < 0) return false;
                                         vector->resize(static_cast<size_t>(length));
                                         *buffer = vector->data();
                                         return true;
                                     }));
    return std::vector<pid_t>(pids.begin(), pids.end());
}

void Probe::WaitDone() {
    // The mark queues behind the calls sent before it; while their room is taken, it
    // may not fit yet.
    binder_status_t sent = STATUS_FAILED_TRANSACTION;
    while (sent == STATUS_FAILED_TRANSACTION) {
        AParcel* in = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(mProxy.get(), &in));
        AParcel_writeInt32(in, 0);
        AParcel* out = nullptr;
        sent = AIBinder_transact(mProxy.get(), kMark, &in, &out, FLAG_ONEWAY);
        AParcel_delete(out);
        if (sent == STATUS_FAILED_TRANSACTION) sched_yield();
    }
    ASSERT_EQ(STATUS_OK, sent);
    Control(kWaitMarked, ++mMarks, 0);
}

}  // namespace zvr::cerulix::testing
