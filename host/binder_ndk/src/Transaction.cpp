// Transactions. A call on a local object runs on the caller's thread; a call
// through a proxy stands for a call into another process: it is handed to the
// host binder's thread pool and run there by the target's onTransact. A
// synchronous caller blocks until the reply is back, a oneway caller returns
// once the call is queued; oneway calls to one object run one at a time, in
// order, with a bounded queue.

#include <android/binder_ibinder.h>

#include <condition_variable>
#include <mutex>

#include "Internal.h"
#include "ThreadPool.h"

using hostbinder::Pool;

namespace {

binder_status_t RunTransaction(AIBinder* local, transaction_code_t code, AParcel* in,
                               AParcel** out) {
    if (local->dead.load()) {
        AParcel_delete(in);
        return STATUS_DEAD_OBJECT;
    }
    in->pos = 0;
    AParcel* reply = new AParcel();
    const AIBinder_Class* clazz = local->clazz.load();
    binder_status_t status = clazz->onTransact(local, code, in, reply);
    AParcel_delete(in);
    if (status != STATUS_OK) {
        AParcel_delete(reply);
        return status;
    }
    reply->pos = 0;
    *out = reply;
    return STATUS_OK;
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

binder_status_t TransactOneway(AIBinder* local, transaction_code_t code, AParcel* in) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        if (local->dead.load()) {
            AParcel_delete(in);
            return STATUS_DEAD_OBJECT;
        }
        if (local->oneway.size() >= hostbinder::OnewayLimit().load(std::memory_order_relaxed)) {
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
        Pool().Submit([local] { DrainOneway(local); });
    }
    return STATUS_OK;
}

struct SyncCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
};

binder_status_t TransactSync(AIBinder* local, transaction_code_t code, AParcel* in,
                             AParcel** out) {
    SyncCall call;
    AIBinder_incStrong(local);
    Pool().AddPending();
    Pool().Submit([local, code, in, &call] {
        AParcel* reply = nullptr;
        binder_status_t status = RunTransaction(local, code, in, &reply);
        AIBinder_decStrong(local);
        {
            std::lock_guard<std::mutex> lock(call.mutex);
            call.status = status;
            call.reply = reply;
            call.finished = true;
            call.done.notify_one();
        }
        Pool().RemovePending();
    });
    std::unique_lock<std::mutex> lock(call.mutex);
    call.done.wait(lock, [&call] { return call.finished; });
    if (call.status == STATUS_OK) *out = call.reply;
    return call.status;
}

}  // namespace

namespace hostbinder {

std::atomic<size_t>& OnewayLimit() {
    static std::atomic<size_t>* limit = new std::atomic<size_t>(kDefaultOnewayLimit);
    return *limit;
}

}  // namespace hostbinder

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    *in = new AParcel();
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
        if (status == STATUS_OK) *out = new AParcel();
        return status;
    }
    return TransactSync(local, code, request, out);
}
