// A modelled process's thread pool: the threads that run the calls into the process; and
// the count of work under way in every process, for the idle wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "Handoff.h"
#include "Mutex.h"

namespace zvr::cerulix::hostbinder {

class Process;
// Makes the calling thread one of `process`'s (defined with the processes).
void BecomeThreadOf(Process* process);

// True on a host binder thread (a pool thread or one that joined the pool).
bool IsBinderThread();
// Called by a thread as it becomes a binder thread.
void MarkBinderThread();

// Threads are created when work arrives and no thread is idle, up to the configured
// maximum; a call into a process that waits down the caller's chain of calls runs on the
// waiting thread instead (see Transaction.cpp), so nested calls need no thread of the pool.
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr uint32_t kHardMaxThreads = 256;

// A unit of work, owned by whoever submits it; linked into the queue while it waits.
struct Job {
    void (*run)(Job* self) = nullptr;
    Job* next = nullptr;
};

// Work queued or running in any process: the idle wait's count.
class WorkCount {
  public:
    void Add(size_t n = 1) { mPending.fetch_add(n, std::memory_order_seq_cst); }
    void Remove(size_t n = 1);
    void WaitForIdle();

  private:
    alignas(64) std::atomic<size_t> mPending{0};
    std::atomic<size_t> mIdleWaiters{0};
    Mutex mIdleMutex;
    std::condition_variable mIdleCv;
};

// The process-wide count, never destroyed.
WorkCount& Work();

class ThreadPool {
  public:
    explicit ThreadPool(Process* process) : mProcess(process) {}

    // `job` must stay valid until its run function has been called. A closed pool runs it
    // on the calling thread.
    void Submit(Job* job);
    // 0 leaves the pool one thread, as a device's process keeps the one it started.
    bool SetMaxThreads(uint32_t count);
    // The calling thread serves the pool until it is closed.
    void Join();
    // Its process died: its threads leave once the queue is empty, and no more come.
    void Close();

  private:
    // A parked pool thread: handed a job in `job`, then woken.
    struct Worker {
        Handoff wake;
        Job* job = nullptr;
        Worker* next = nullptr;
    };
    // Threads that spin for work, each in a slot of its own: the slot holds kSpinning
    // while its thread spins, and a submitter replaces that with its job.
    static constexpr size_t kSpinSlots = 2;
    static Job* const kSpinning;

    // Serves the pool until it is closed.
    void Run();
    // A thread for the pool: a spare one if there is one, else a new one.
    void Grow();
    // A pool thread's life: it serves its pool, and once that is closed it waits as a spare
    // for the next pool that grows.
    static void Serve(ThreadPool* pool);
    Job* Pop() HB_REQUIRES(mMutex);
    Job* TakeQueued();
    // Spins for a job in a slot, if one is free; null if none came.
    Job* SpinForJob();
    // Parks until a job is handed over, unless one is queued; null once the pool is closed.
    Job* Park(Worker* self);

    // A line each, so that a thread spinning in one slot does not take the line that a
    // submitter and the other slot's thread pass between them; the policy, written when a
    // spin fails, in a line of its own too.
    struct alignas(64) SpinSlot {
        std::atomic<Job*> job{nullptr};
    };
    SpinSlot mSpinSlots[kSpinSlots];
    alignas(64) SpinPolicy mWakeSpin;

    Process* const mProcess;
    alignas(64) Mutex mMutex;
    Job* mHead HB_GUARDED_BY(mMutex) = nullptr;
    Job* mTail HB_GUARDED_BY(mMutex) = nullptr;
    // Parked threads, the last parked first.
    Worker* mParked HB_GUARDED_BY(mMutex) = nullptr;
    uint32_t mThreads HB_GUARDED_BY(mMutex) = 0;
    uint32_t mMaxThreads HB_GUARDED_BY(mMutex) = kDefaultMaxThreads;
    bool mClosed HB_GUARDED_BY(mMutex) = false;
    // Jobs in the queue: written under mMutex, read by spinners without it.
    std::atomic<size_t> mQueued{0};
};

}  // namespace zvr::cerulix::hostbinder
