// Transactions. A call on a local object runs on the caller's thread; a call
// through a proxy is a call of the process that holds the proxy into the object's
// process: it is handed to that process's thread pool, or to its thread that waits
// down the caller's chain of calls, and run there by the target's onTransact. A
// synchronous caller blocks until the reply is back, a oneway caller returns
// once the call is queued; oneway calls to one object run one at a time, in
// order. Each call through a proxy takes room in its target process's buffer
// while it is in flight, and a reply in its caller's until the caller deletes it.

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <mutex>

#include "Handoff.h"
#include "Internal.h"
#include "Process.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Lock;
using zvr::cerulix::hostbinder::Process;
using zvr::cerulix::hostbinder::ProcessOf;
using zvr::cerulix::hostbinder::SyncCall;
using zvr::cerulix::hostbinder::Work;

namespace {

// Whether the call this thread runs is oneway, and the synchronous call it serves.
thread_local bool tOneway = false;
thread_local SyncCall* tServing = nullptr;

// The room a device's interface token takes at the head of a request: three words, then
// the descriptor as a string.
size_t TokenBytes(const AIBinder_Class* clazz) {
    return 3 * 4 + zvr::cerulix::hostbinder::WireStringBytes(clazz->descriptor.size());
}

// Runs a call on `local`; `in` stays the caller's to delete. A status the binder does not
// know reaches the caller as STATUS_UNKNOWN_ERROR; a process killed while it ran the call
// sends no reply.
binder_status_t Dispatch(AIBinder* local, transaction_code_t code, AParcel* in, AParcel** out,
                         bool oneway) {
    const Process& process = ProcessOf(local);
    if (process.dead.load()) return STATUS_DEAD_OBJECT;
    in->pos = 0;
    AParcel* reply = AParcel_create();
    const AIBinder_Class* clazz = local->clazz.load();
    const bool outerOneway = tOneway;
    tOneway = oneway;
    binder_status_t status =
            zvr::cerulix::hostbinder::KnownStatus(clazz->onTransact(local, code, in, reply));
    tOneway = outerOneway;
    if (status == STATUS_OK && process.dead.load()) status = STATUS_DEAD_OBJECT;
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
    Process& process = ProcessOf(local);
    for (;;) {
        OnewayCall call;
        {
            Lock lock(local->mutex);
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
        process.space.Give(call.bytes, true);
        Work().Remove();
    }
    AIBinder_decStrong(local);
    Work().Remove();  // the drain itself: idle only once it let go of `local`
}

void RunDrain(zvr::cerulix::hostbinder::Job* job) {
    DrainOneway(static_cast<OnewayDrain*>(job)->local);
}

// Queues a oneway call on `local`. With `mayHold` (the process's pool not started, its lock
// held) a call that finds no drain running is held: `*hold` says that the caller is to add
// `local`, with the reference taken here, to the process's held objects.
binder_status_t Enqueue(AIBinder* local, Process& process, transaction_code_t code, AParcel* in,
                        size_t bytes, bool mayHold, bool* schedule, bool* hold) {
    Lock lock(local->mutex);
    if (process.dead.load()) return STATUS_DEAD_OBJECT;
    if (!process.space.TryTake(bytes, true)) return STATUS_FAILED_TRANSACTION;
    local->oneway.push_back(OnewayCall{code, in, bytes});
    if (local->onewayHeld) return STATUS_OK;
    if (mayHold && !local->onewayScheduled) {
        local->onewayHeld = true;
        AIBinder_incStrong(local);
        *hold = true;
        return STATUS_OK;
    }
    Work().Add();
    if (!local->onewayScheduled) {
        local->onewayScheduled = true;
        *schedule = true;
    }
    return STATUS_OK;
}

binder_status_t TransactOneway(AIBinder* local, transaction_code_t code, AParcel* in) {
    Process& process = ProcessOf(local);
    const size_t bytes =
            zvr::cerulix::hostbinder::RoomOf(in) +
            zvr::cerulix::hostbinder::OnewayBufferHeader().load(std::memory_order_relaxed);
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
    if (schedule) zvr::cerulix::hostbinder::ScheduleDrain(local);
    return STATUS_OK;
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

// A call into a process with a thread waiting down this thread's chain of calls runs on
// that thread, as the driver has it; any other goes to the process's pool.
void Deliver(Process& target, SyncCall* call) {
    for (SyncCall* down = tServing; down != nullptr; down = down->parent) {
        if (down->caller == &target) {
            Work().Add();
            down->nested.store(call, std::memory_order_release);
            down->done.Signal();
            return;
        }
    }
    if (HoldForPool(target, call)) return;
    Work().Add();
    target.pool.Submit(call);
}

binder_status_t TransactSync(Process& caller, AIBinder* local, transaction_code_t code, AParcel* in,
                             AParcel** out) {
    Process& target = ProcessOf(local);
    const size_t bytes = zvr::cerulix::hostbinder::RoomOf(in);
    if (!target.space.TryTake(bytes, false)) {
        AParcel_delete(in);
        return target.dead.load() ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
    }
    SyncCall call;
    call.run = zvr::cerulix::hostbinder::RunSync;
    call.local = local;
    call.code = code;
    call.in = in;
    call.caller = &caller;
    call.parent = tServing;
    Deliver(target, &call);
    // Nested calls into this process run here while the reply is awaited.
    for (;;) {
        call.done.Wait(ReplySpin());
        SyncCall* nested = call.nested.exchange(nullptr, std::memory_order_acquire);
        if (nested == nullptr) break;
        call.done.Reset();
        zvr::cerulix::hostbinder::RunSync(nested);  // counted out by its caller
    }
    // The reply's line is read and then written (its position): fetched for writing at
    // once, it crosses from the replying CPU once instead of twice.
    __builtin_prefetch(call.reply, 1);
    // The request's room is free once the reply is sent; the reply needs room in the
    // caller's buffer until the caller deletes it, or the caller gets a failed transaction.
    // A dead caller's call is abandoned.
    target.space.Give(bytes, false);
    if (call.status == STATUS_OK && caller.dead.load()) {
        AParcel_delete(call.reply);
        call.status = STATUS_DEAD_OBJECT;
    } else if (call.status == STATUS_OK) {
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
    Work().Remove();
    zvr::cerulix::hostbinder::Delay(
            zvr::cerulix::hostbinder::SyncLatencyNs().load(std::memory_order_relaxed));
    if (call.status == STATUS_OK) *out = call.reply;
    return call.status;
}

constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_CLEAR_BUF | FLAG_PRIVATE_VENDOR;

}  // namespace

namespace zvr::cerulix::hostbinder {

void RunSync(Job* job) {
    SyncCall* call = static_cast<SyncCall*>(job);
    AParcel* in = call->in;
    SyncCall* const outer = tServing;
    tServing = call;
    call->status = Dispatch(call->local, call->code, in, &call->reply, false);
    tServing = outer;
    // A request that holds objects releases them before the reply is signalled; one that
    // holds none is recycled after it, off the caller's wait.
    if (!in->objects.empty()) {
        AParcel_delete(in);
        in = nullptr;
    }
    call->done.Signal();  // `call` may be gone from here on
    AParcel_delete(in);
}

void ScheduleDrain(AIBinder* local) {
    AIBinder_incStrong(local);
    Work().Add();
    local->drain.run = RunDrain;
    local->drain.local = local;
    ProcessOf(local).pool.Submit(&local->drain);
}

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

std::atomic<size_t>& OnewayBufferHeader() {
    static std::atomic<size_t>* bytes = new std::atomic<size_t>(0);
    return *bytes;
}

size_t WireStringBytes(size_t units) {
    return 4 + (((units + 1) * 2 + 3) & ~static_cast<size_t>(3));
}

size_t RoomOf(const AParcel* parcel) {
    constexpr size_t kOffsetEntry = 8;
    const ptrdiff_t wire =
            static_cast<ptrdiff_t>(parcel->data.size() + parcel->headerBytes) + parcel->wireExtra;
    const size_t data = (static_cast<size_t>(wire) + 7) & ~static_cast<size_t>(7);
    return data + kOffsetEntry * parcel->objects.size();
}

void ReleaseCharge(AParcel* parcel) {
    if (parcel->chargedTo == nullptr) return;
    parcel->chargedTo->space.Give(parcel->chargedBytes, false);
    parcel->chargedTo = nullptr;
    parcel->chargedBytes = 0;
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
    // The call is the process's that holds the proxy (the calling thread's, unless code
    // reaches into another process's objects, as tests do); a dead one makes none.
    Process& caller = ProcessOf(binder);
    if (!caller.EnterCall()) {
        AParcel_delete(request);
        return STATUS_DEAD_OBJECT;
    }
    binder_status_t status;
    if ((flags & FLAG_ONEWAY) != 0) {
        status = TransactOneway(local, code, request);
        if (status == STATUS_OK) *out = AParcel_create();
    } else {
        status = TransactSync(caller, local, code, request, out);
    }
    caller.LeaveCall();
    return status;
}
