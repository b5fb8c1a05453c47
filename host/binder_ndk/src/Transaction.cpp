// Transactions. A call on a local object runs on the caller's thread; a call
// through a proxy stands for a call into another process: it is handed to the
// host binder's thread pool and run there by the target's onTransact. A
// synchronous caller blocks until the reply is back, a oneway caller returns
// once the call is queued; oneway calls to one object run one at a time, in
// order. Each call through a proxy takes room in its target process's buffer
// while it is in flight, and a reply in its caller's until the caller deletes it.

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <mutex>

#include "Handoff.h"
#include "Internal.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Lock;
using zvr::cerulix::hostbinder::Pool;
using zvr::cerulix::hostbinder::Process;

namespace {

// The local object whose call this thread runs, and whether that call is oneway.
thread_local AIBinder* tServing = nullptr;
thread_local bool tOneway = false;

// The process of the thread that makes a call: a binder thread's is its object's.
Process& CallerProcess() {
    return tServing != nullptr ? zvr::cerulix::hostbinder::ProcessOf(tServing)
                               : zvr::cerulix::hostbinder::ClientProcess();
}

// The room a device's interface token takes at the head of a request: three words, then
// the descriptor as a UTF-16 string (a length word, the units and a terminator, padded).
size_t TokenBytes(const AIBinder_Class* clazz) {
    const size_t units = clazz->descriptor.size() + 1;
    return 3 * 4 + 4 + ((2 * units + 3) & ~static_cast<size_t>(3));
}

// Runs a call on `local`; `in` stays the caller's to delete. A status the binder does not
// know reaches the caller as STATUS_UNKNOWN_ERROR; an object killed while it ran the call
// sends no reply.
binder_status_t Dispatch(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out,
                         bool oneway) {
    if (local->dead.load()) return STATUS_DEAD_OBJECT;
    in->pos = 0;
    AParcel* reply = AParcel_create();
    const AIBinder_Class* clazz = local->clazz.load();
    AIBinder* const outerServing = tServing;
    const bool outerOneway = tOneway;
    tServing = local;
    tOneway = oneway;
    binder_status_t status =
            zvr::cerulix::hostbinder::KnownStatus(clazz->onTransact(local, code, in, reply));
    tServing = outerServing;
    tOneway = outerOneway;
    if (status == STATUS_OK && local->dead.load()) status = STATUS_DEAD_OBJECT;
    if (status != STATUS_OK) {
        AParcel_delete(reply);
        return status;
    }
    reply->pos = 0;
    *out = reply;
    return STATUS_OK;
}

binder_status_t RunTransaction(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out,
                               bool oneway) {
    binder_status_t status = Dispatch(local, code, in, out, oneway);
    AParcel_delete(in);
    return status;
}

// Runs the oneway calls queued on `local`, one at a time, in order.
void DrainOneway(AIBinder* local) {
    for (;;) {
        OnewayCall call;
        {
            zvr::cerulix::hostbinder::Lock lock(local->mutex);
            if (local->oneway.empty()) {
                local->onewayScheduled = false;
                break;
            }
            call = local->oneway.front();
            local->oneway.pop_front();
        }
        AParcel* reply = nullptr;
        RunTransaction(local, call.code, call.in, &reply, true);
        AParcel_delete(reply);
        call.chargedTo->space.Give(call.bytes, true);
        Pool().RemovePending();
    }
    AIBinder_decStrong(local);
    Pool().RemovePending();  // the drain itself: idle only once it let go of `local`
}

void RunDrain(zvr::cerulix::hostbinder::Job* job) {
    DrainOneway(static_cast<OnewayDrain*>(job)->local);
}

// Hands `local`'s queue to a binder thread; its caller set onewayScheduled.
void ScheduleDrain(AIBinder* local) {
    AIBinder_incStrong(local);
    Pool().AddPending();
    local->drain.run = RunDrain;
    local->drain.local = local;
    Pool().Submit(&local->drain);
}

// Queues a oneway call on `local`. With `mayHold` (the process's pool not started, its lock
// held) a call that finds no drain running is held: `*hold` says that the caller is to add
// `local`, with the reference taken here, to the process's held objects.
binder_status_t Enqueue(AIBinder* local, Process& process, transaction_code_t code, AParcel* in,
                        size_t bytes, bool mayHold, bool* schedule, bool* hold) {
    zvr::cerulix::hostbinder::Lock lock(local->mutex);
    if (local->dead.load()) return STATUS_DEAD_OBJECT;
    if (!process.space.TryTake(bytes, true)) return STATUS_FAILED_TRANSACTION;
    local->oneway.push_back(OnewayCall{code, in, &process, bytes});
    if (local->onewayHeld) return STATUS_OK;
    if (mayHold && !local->onewayScheduled) {
        local->onewayHeld = true;
        AIBinder_incStrong(local);
        *hold = true;
        return STATUS_OK;
    }
    Pool().AddPending();
    if (!local->onewayScheduled) {
        local->onewayScheduled = true;
        *schedule = true;
    }
    return STATUS_OK;
}

binder_status_t TransactOneway(AIBinder* local, transaction_code_t code, AParcel* in) {
    Process& process = zvr::cerulix::hostbinder::ProcessOf(local);
    const size_t bytes = zvr::cerulix::hostbinder::RoomOf(in);
    bool schedule = false;
    bool hold = false;
    binder_status_t status;
    if (process.started.load(std::memory_order_acquire)) {
        status = Enqueue(local, process, code, in, bytes, false, &schedule, &hold);
    } else {
        Lock lock(process.mutex);
        status = Enqueue(local, process, code, in, bytes,
                         !process.started.load(std::memory_order_relaxed), &schedule, &hold);
        if (hold) process.heldObjects.push_back(local);
    }
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    if (schedule) ScheduleDrain(local);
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
static_assert(sizeof(SyncCall) == 64, "a synchronous call is one cache line");

void RunSync(zvr::cerulix::hostbinder::Job* job) {
    SyncCall* call = static_cast<SyncCall*>(job);
    AParcel* in = call->in;
    call->status = Dispatch(call->local, call->code, in, &call->reply, false);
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

// Keeps `call` for the target's pool if that pool has not started.
bool HoldForPool(Process& process, SyncCall* call) {
    if (process.started.load(std::memory_order_acquire)) return false;
    Lock lock(process.mutex);
    if (process.started.load(std::memory_order_relaxed)) return false;
    process.heldCalls.push_back(call);
    return true;
}

binder_status_t TransactSync(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out) {
    Process& target = zvr::cerulix::hostbinder::ProcessOf(local);
    const size_t bytes = zvr::cerulix::hostbinder::RoomOf(in);
    if (!target.space.TryTake(bytes, false)) {
        AParcel_delete(in);
        return local->dead.load() ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
    }
    SyncCall call;
    call.run = RunSync;
    call.local = local;
    call.code = code;
    call.in = in;
    if (!HoldForPool(target, &call)) {
        Pool().AddPending();
        Pool().Submit(&call);
    }
    call.done.Wait(ReplySpin());
    // The reply's line is read and then written (its position): fetched for writing at
    // once, it crosses from the replying CPU once instead of twice.
    __builtin_prefetch(call.reply, 1);
    // The request's room is free once the reply is sent; the reply needs room in the
    // caller's buffer until the caller deletes it, or the caller gets a failed transaction.
    target.space.Give(bytes, false);
    if (call.status == STATUS_OK) {
        Process& caller = CallerProcess();
        const size_t room = zvr::cerulix::hostbinder::RoomOf(call.reply);
        if (caller.space.TryTake(room, false)) {
            call.reply->chargedTo = &caller;
            call.reply->chargedBytes = room;
        } else {
            AParcel_delete(call.reply);
            call.status = STATUS_FAILED_TRANSACTION;
        }
    }
    // Counted out by the caller, so that the count's cache line stays on its CPU.
    Pool().RemovePending();
    zvr::cerulix::hostbinder::Delay(
            zvr::cerulix::hostbinder::SyncLatencyNs().load(std::memory_order_relaxed));
    if (call.status == STATUS_OK) *out = call.reply;
    return call.status;
}

constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_CLEAR_BUF | FLAG_PRIVATE_VENDOR;

}  // namespace

namespace zvr::cerulix::hostbinder {

bool Space::TryTake(size_t bytes, bool oneway) {
    const uint64_t limit = BufferSize().load(std::memory_order_relaxed);
    const uint64_t add = bytes | (oneway ? static_cast<uint64_t>(bytes) << 32 : 0);
    uint64_t used = mUsed.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t all = static_cast<uint32_t>(used) + static_cast<uint64_t>(bytes);
        const uint64_t async = (used >> 32) + static_cast<uint64_t>(bytes);
        if (all > limit || (oneway && async > limit / 2)) return false;
        if (mUsed.compare_exchange_weak(used, used + add, std::memory_order_relaxed)) return true;
    }
}

void Space::Give(size_t bytes, bool oneway) {
    mUsed.fetch_sub(bytes | (oneway ? static_cast<uint64_t>(bytes) << 32 : 0),
                    std::memory_order_relaxed);
}

std::atomic<size_t>& BufferSize() {
    static std::atomic<size_t>* size = new std::atomic<size_t>(kDefaultBufferSize);
    return *size;
}

Process& ClientProcess() {
    static Process* process = new Process();
    return *process;
}

Process& ProcessOf(AIBinder* local) {
    return local->ownProcess.load(std::memory_order_acquire) ? local->process : ClientProcess();
}

size_t RoomOf(const AParcel* parcel) {
    const size_t data = (parcel->data.size() + parcel->headerBytes + 7) & ~static_cast<size_t>(7);
    return data + 8 * parcel->objects.size();
}

void ReleaseCharge(AParcel* parcel) {
    if (parcel->chargedTo == nullptr) return;
    parcel->chargedTo->space.Give(parcel->chargedBytes, false);
    parcel->chargedTo = nullptr;
    parcel->chargedBytes = 0;
}

void ReleaseHeld(Process& process) {
    std::vector<Job*> calls;
    std::vector<AIBinder*> objects;
    {
        Lock lock(process.mutex);
        process.started.store(true, std::memory_order_release);
        calls.swap(process.heldCalls);
        objects.swap(process.heldObjects);
    }
    Pool().AddPending(calls.size());
    for (Job* call : calls) Pool().Submit(call);
    for (AIBinder* local : objects) {
        bool schedule = false;
        {
            zvr::cerulix::hostbinder::Lock lock(local->mutex);
            local->onewayHeld = false;
            if (!local->oneway.empty()) {
                Pool().AddPending(local->oneway.size());
                schedule = !local->onewayScheduled;
                local->onewayScheduled = true;
            }
        }
        if (schedule) ScheduleDrain(local);
        AIBinder_decStrong(local);
    }
}

std::atomic<int64_t>& SyncLatencyNs() {
    static std::atomic<int64_t>* latency = new std::atomic<int64_t>(0);
    return *latency;
}

}  // namespace zvr::cerulix::hostbinder

pid_t AIBinder_getCallingPid(void) {
    return tOneway ? 0 : getpid();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->clazz.load();
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    *in = AParcel_create();
    (*in)->preparedFor = binder;
    (*in)->headerBytes = TokenBytes(clazz);
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel* request = *in;
    *in = nullptr;
    binder_status_t refused = STATUS_OK;
    if (binder == nullptr || request == nullptr || out == nullptr) {
        refused = STATUS_UNEXPECTED_NULL;
    } else if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
        refused = STATUS_UNKNOWN_TRANSACTION;
    } else if ((flags & ~kKnownFlags) != 0 || request->preparedFor != binder) {
        refused = STATUS_BAD_VALUE;
    } else if (binder->clazz.load() == nullptr) {
        refused = STATUS_INVALID_OPERATION;
    }
    if (refused != STATUS_OK) {
        AParcel_delete(request);
        return refused;
    }
    if (!binder->remote) {
        // A call on a local object runs on the caller's thread, as on the device.
        return RunTransaction(binder, code, request, out, (flags & FLAG_ONEWAY) != 0);
    }
    AIBinder* local = binder->target;
    if ((flags & FLAG_ONEWAY) != 0) {
        binder_status_t status = TransactOneway(local, code, request);
        if (status == STATUS_OK) *out = AParcel_create();
        return status;
    }
    return TransactSync(local, code, request, out);
}
