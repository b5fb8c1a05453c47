// Transactions. A call on a local object runs on the caller's thread; a call
// through a proxy stands for a call into another process: it is handed to the
// host binder's thread pool and run there by the target's onTransact. A
// synchronous caller blocks until the reply is back, a oneway caller returns
// once the call is queued; oneway calls to one object run one at a time, in
// order, with a bounded queue.

#include <android/binder_ibinder.h>

#include <mutex>

#include "Handoff.h"
#include "Internal.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Pool;

namespace {

// Runs a call on `local`; `in` stays the caller's to delete.
binder_status_t Dispatch(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out) {
    if (local->dead.load()) return STATUS_DEAD_OBJECT;
    in->pos = 0;
    AParcel* reply = AParcel_create();
    const AIBinder_Class* clazz = local->clazz.load();
    binder_status_t status = clazz->onTransact(local, code, in, reply);
    if (status != STATUS_OK) {
        AParcel_delete(reply);
        return status;
    }
    reply->pos = 0;
    *out = reply;
    return STATUS_OK;
}

binder_status_t RunTransaction(AIBinder* local, transaction_code_t code, AParcel* in,
                               AParcel** out) {
    binder_status_t status = Dispatch(local, code, in, out);
    AParcel_delete(in);
    return status;
}

// Runs the oneway calls queued on `local`, one at a time, in order.
void DrainOneway(AIBinder* local) {
    for (;;) {
        OnewayCall call;
        {
            std::lock_guard<std::mutex> lock(local->mutex);
            if (local->oneway.empty()) {
                local->onewayScheduled = false;
                break;
            }
            call = local->oneway.front();
            local->oneway.pop_front();
        }
        AParcel* reply = nullptr;
        RunTransaction(local, call.code, call.in, &reply);
        AParcel_delete(reply);
        Pool().RemovePending();
    }
    AIBinder_decStrong(local);
    Pool().RemovePending();  // the drain itself: idle only once it let go of `local`
}

void RunDrain(zvr::cerulix::hostbinder::Job* job) {
    DrainOneway(static_cast<OnewayDrain*>(job)->local);
}

binder_status_t TransactOneway(AIBinder* local, transaction_code_t code, AParcel* in) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        if (local->dead.load()) {
            AParcel_delete(in);
            return STATUS_DEAD_OBJECT;
        }
        if (local->oneway.size() >=
            zvr::cerulix::hostbinder::OnewayLimit().load(std::memory_order_relaxed)) {
            AParcel_delete(in);
            return STATUS_FAILED_TRANSACTION;
        }
        local->oneway.push_back(OnewayCall{code, in});
        Pool().AddPending();
        if (!local->onewayScheduled) {
            local->onewayScheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        AIBinder_incStrong(local);
        Pool().AddPending();
        local->drain.run = RunDrain;
        local->drain.local = local;
        Pool().Submit(&local->drain);
    }
    return STATUS_OK;
}

// A synchronous call, on its caller's stack (one cache line, which the two threads pass
// between them): the caller's reference to the proxy keeps the target alive until the
// reply is handed back.
struct alignas(64) SyncCall : zvr::cerulix::hostbinder::Job {
    AIBinder* local = nullptr;
    transaction_code_t code = 0;
    AParcel* in = nullptr;
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
    zvr::cerulix::hostbinder::Handoff done;
};

void RunSync(zvr::cerulix::hostbinder::Job* job) {
    SyncCall* call = static_cast<SyncCall*>(job);
    AParcel* in = call->in;
    call->status = Dispatch(call->local, call->code, in, &call->reply);
    // A request that holds objects releases them before the reply is signalled; one that
    // holds none is recycled after it, off the caller's wait.
    if (!in->objects.empty()) {
        AParcel_delete(in);
        in = nullptr;
    }
    call->done.Signal();  // `call` may be gone from here on
    AParcel_delete(in);
}

zvr::cerulix::hostbinder::SpinPolicy& ReplySpin() {
    static zvr::cerulix::hostbinder::SpinPolicy* policy = new zvr::cerulix::hostbinder::SpinPolicy();
    return *policy;
}

binder_status_t TransactSync(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out) {
    SyncCall call;
    call.run = RunSync;
    call.local = local;
    call.code = code;
    call.in = in;
    Pool().AddPending();
    Pool().Submit(&call);
    call.done.Wait(ReplySpin());
    // The reply's line is read and then written (its position): fetched for writing at
    // once, it crosses from the replying CPU once instead of twice.
    __builtin_prefetch(call.reply, 1);
    // Counted out by the caller, so that the count's cache line stays on its CPU.
    Pool().RemovePending();
    zvr::cerulix::hostbinder::Delay(
            zvr::cerulix::hostbinder::SyncLatencyNs().load(std::memory_order_relaxed));
    if (call.status == STATUS_OK) *out = call.reply;
    return call.status;
}

}  // namespace

namespace zvr::cerulix::hostbinder {

std::atomic<size_t>& OnewayLimit() {
    static std::atomic<size_t>* limit = new std::atomic<size_t>(kDefaultOnewayLimit);
    return *limit;
}

std::atomic<int64_t>& SyncLatencyNs() {
    static std::atomic<int64_t>* latency = new std::atomic<int64_t>(0);
    return *latency;
}

}  // namespace zvr::cerulix::hostbinder

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    *in = AParcel_create();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel* request = *in;
    *in = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) {
        AParcel_delete(request);
        return STATUS_UNEXPECTED_NULL;
    }
    if ((flags & ~static_cast<binder_flags_t>(FLAG_ONEWAY)) != 0) {
        AParcel_delete(request);
        return STATUS_BAD_VALUE;
    }
    if (binder->clazz.load() == nullptr) {
        AParcel_delete(request);
        return STATUS_INVALID_OPERATION;
    }
    if (!binder->remote) {
        // A call on a local object runs on the caller's thread, as on the device.
        return RunTransaction(binder, code, request, out);
    }
    AIBinder* local = binder->target;
    if ((flags & FLAG_ONEWAY) != 0) {
        binder_status_t status = TransactOneway(local, code, request);
        if (status == STATUS_OK) *out = AParcel_create();
        return status;
    }
    return TransactSync(local, code, request, out);
}
