// Modelled processes: which one a thread belongs to, a process's death, and the process
// calls (starting, sizing and joining the thread pool of the calling thread's process).

#include "Process.h"

#include <android/binder_process.h>

#include <mutex>
#include <vector>

namespace zvr::cerulix::hostbinder {
namespace {

thread_local Process* tProcess = nullptr;

// The processes that are alive, for a death to find the calls they hold of the dead one;
// dead ones stay allocated in `dead`.
struct Processes {
    std::mutex mutex;
    std::vector<Process*> live;
    std::vector<Process*> dead;
};

Processes& AllProcesses() {
    static Processes* processes = new Processes();
    return *processes;
}

// Fails a held call the way a death fails it; the caller counts it out.
void Abandon(SyncCall* call) {
    AParcel_delete(call->in);
    call->status = STATUS_DEAD_OBJECT;
    Work().Add();
    call->done.Signal();
}

}  // namespace

void BecomeThreadOf(Process* process) {
    tProcess = process;
}

Process& ClientProcess() {
    static Process* process = new Process(false);
    return *process;
}

Process& CurrentProcess() {
    return tProcess != nullptr ? *tProcess : ClientProcess();
}

Process* NewProcess() {
    Process* process = new Process(true);
    std::lock_guard<std::mutex> lock(AllProcesses().mutex);
    AllProcesses().live.push_back(process);
    return process;
}

void LeaveClientProcess(AIBinder* local) {
    Process& client = ClientProcess();
    if (&ProcessOf(local) != &client) return;
    Process* own = NewProcess();
    {
        Lock lock(client.mutex);
        client.locals.erase(local);
    }
    Lock lock(own->mutex);
    own->locals.insert(local);
    local->process.store(own, std::memory_order_release);
}

bool Process::EnterCall() {
    if (!mKillable) return true;
    mOutgoing.fetch_add(1, std::memory_order_seq_cst);
    if (!dead.load(std::memory_order_seq_cst)) return true;
    LeaveCall();
    return false;
}

void Process::LeaveCall() {
    if (!mKillable) return;
    if (mOutgoing.fetch_sub(1, std::memory_order_seq_cst) == 1) ReleaseProxies();
}

void Process::ReleaseProxies() {
    std::unordered_map<AIBinder*, std::shared_ptr<WeakSlot>> proxies;
    {
        Lock lock(mutex);
        severed = true;
        proxies.swap(this->proxies);
    }
    std::vector<AIBinder*> released;
    for (auto& [local, slot] : proxies) {
        // A proxy that is being destroyed has emptied its slot and lets go itself.
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        if (slot->binder != nullptr && slot->binder->holdsTarget.exchange(false)) {
            released.push_back(local);
        }
    }
    for (AIBinder* local : released) AIBinder_decStrong(local);
}

void Process::StartPool() {
    std::vector<SyncCall*> calls;
    std::vector<AIBinder*> objects;
    {
        Lock lock(mutex);
        started.store(true, std::memory_order_release);
        calls.swap(heldCalls);
        objects.swap(heldObjects);
    }
    Work().Add(calls.size());
    for (SyncCall* call : calls) pool.Submit(call);
    for (AIBinder* local : objects) {
        bool schedule = false;
        {
            Lock lock(local->mutex);
            local->onewayHeld = false;
            if (!local->oneway.empty()) {
                Work().Add(local->oneway.size());
                schedule = !local->onewayScheduled;
                local->onewayScheduled = true;
            }
        }
        if (schedule) ScheduleDrain(local);
        AIBinder_decStrong(local);
    }
}

// A death, in the order a device's driver sees it: no call reaches the process from now on
// (calls find it dead), the calls held for its pool fail, its threads end, its queued
// oneway calls and registrations go, the calls it made that wait for another process's
// pool are abandoned, and its references are released once no call of its is under way.
void Process::Kill() {
    if (!mKillable) {
        Fatal("AHostBinder_kill", this, "the client's process cannot be killed");
    }
    if (dead.exchange(true, std::memory_order_seq_cst)) return;
    {
        std::lock_guard<std::mutex> lock(AllProcesses().mutex);
        std::vector<Process*>& live = AllProcesses().live;
        for (size_t i = 0; i < live.size(); ++i) {
            if (live[i] == this) {
                live[i] = live.back();
                live.pop_back();
                break;
            }
        }
        AllProcesses().dead.push_back(this);
    }
    pool.Close();
    StartPool();  // the held calls run at once, and fail
    std::vector<AIBinder*> objects;
    {
        Lock lock(mutex);
        for (AIBinder* local : locals) {
            if (TryIncStrong(local)) objects.push_back(local);
        }
    }
    for (AIBinder* local : objects) DropOneway(local);

    std::vector<AIBinder*> registered;
    {
        std::lock_guard<std::mutex> lock(Services().mutex);
        auto& services = Services().services;
        for (auto it = services.begin(); it != services.end();) {
            if (&ProcessOf(it->second) == this) {
                registered.push_back(it->second);
                it = services.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (AIBinder* local : registered) AIBinder_decStrong(local);
    for (AIBinder* local : objects) AIBinder_decStrong(local);

    std::vector<SyncCall*> abandoned;
    {
        std::lock_guard<std::mutex> lock(AllProcesses().mutex);
        std::vector<Process*> others = AllProcesses().live;
        others.push_back(&ClientProcess());
        for (Process* other : others) {
            Lock otherLock(other->mutex);
            std::vector<SyncCall*>& held = other->heldCalls;
            for (auto it = held.begin(); it != held.end();) {
                if ((*it)->caller == this) {
                    abandoned.push_back(*it);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (SyncCall* call : abandoned) Abandon(call);
    LeaveCall();
}

}  // namespace zvr::cerulix::hostbinder

using zvr::cerulix::hostbinder::CurrentProcess;

void ABinderProcess_startThreadPool(void) {
    CurrentProcess().StartPool();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return CurrentProcess().pool.SetMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
    zvr::cerulix::hostbinder::Process& process = CurrentProcess();
    process.StartPool();
    process.pool.Join();
}
