// A modelled process: its binder buffer, its thread pool, the objects that live in it and
// the proxies it holds. Every thread belongs to one: a pool thread to its pool's, a thread
// inside AHostBinder_runInProcess to that one, any other to the client's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Handoff.h"
#include "Internal.h"
#include "Mutex.h"
#include "ThreadPool.h"

namespace zvr::cerulix::hostbinder {

// A synchronous call, on its caller's stack. The first line is what the two threads pass
// between them; the second, written by the caller alone, is read only to find the thread
// of a nested call and to abandon the calls of a dead process.
struct alignas(64) SyncCall : Job {
    AIBinder* local = nullptr;
    transaction_code_t code = 0;
    AParcel* in = nullptr;
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
    Handoff done;

    // The calling thread's process, and the call that thread was serving when it made this
    // one: the chain a call into a process waiting down it follows back to its thread.
    alignas(64) Process* caller = nullptr;
    SyncCall* parent = nullptr;
    // A call into the caller's process handed to its waiting thread.
    std::atomic<SyncCall*> nested{nullptr};
};
static_assert(sizeof(SyncCall) == 128, "a synchronous call's hot part is one cache line");

class Process {
  public:
    // The client's process cannot die; every other one can.
    explicit Process(bool killable) : pool(this), mKillable(killable) {}

    Space space;
    ThreadPool pool;
    // Whether it runs incoming calls: those into a process that has not started its pool
    // are held until it does.
    std::atomic<bool> started{true};
    std::atomic<bool> dead{false};
    Mutex mutex;
    // Synchronous calls held for the pool, in arrival order.
    std::vector<SyncCall*> heldCalls HB_GUARDED_BY(mutex);
    // Local objects with oneway calls held, each with a strong reference.
    std::vector<AIBinder*> heldObjects HB_GUARDED_BY(mutex);
    // The local objects that live here.
    std::unordered_set<AIBinder*> locals HB_GUARDED_BY(mutex);
    // The proxies held here, weakly, by the local object they stand for; none once dead.
    std::unordered_map<AIBinder*, std::shared_ptr<WeakSlot>> proxies HB_GUARDED_BY(mutex);
    bool severed HB_GUARDED_BY(mutex) = false;

    bool killable() const { return mKillable; }
    // Brackets a call the process makes: false (and no call) once it is dead. Its proxies
    // let go of their objects once it is dead and no call it made is under way.
    bool EnterCall();
    void LeaveCall();
    // The process's death (see AHostBinder_kill).
    void Kill();
    // Runs the calls held for the pool and runs incoming calls from now on.
    void StartPool();

  private:
    void ReleaseProxies();

    const bool mKillable;
    // The calls under way, and one for the process's life.
    std::atomic<uint32_t> mOutgoing{1};
};

// The client's process.
Process& ClientProcess();
// The calling thread's process.
Process& CurrentProcess();
// A new process, started; never freed (threads of a dead one may still run).
Process* NewProcess();
// Moves a local object of the client's process to a new process of its own.
void LeaveClientProcess(AIBinder* local);
// The process a local object lives in.
inline Process& ProcessOf(const AIBinder* local) {
    return *local->process.load(std::memory_order_acquire);
}

// Runs a call on its thread (a pool thread or the waiting one).
void RunSync(Job* job);
// Hands a local object's queue of oneway calls to its process's pool; the caller set
// onewayScheduled.
void ScheduleDrain(AIBinder* local);

}  // namespace zvr::cerulix::hostbinder
