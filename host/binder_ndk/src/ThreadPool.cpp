// A job goes to a thread that spins for work if one does (without a lock: it takes the
// thread out of its slot and puts the job in its mailbox), else straight to a parked
// thread, which is woken after the pool's lock is released; only when neither is there
// is it queued, and the pool grows. A thread that finished a job looks at the queue
// without the lock and takes the lock only to pop a job that is there or to park.

#include "ThreadPool.h"

#include <thread>

namespace hostbinder {
namespace {

thread_local bool tIsBinderThread = false;

}  // namespace

void MarkBinderThread() {
    tIsBinderThread = true;
}

bool IsBinderThread() {
    return tIsBinderThread;
}

ThreadPool& Pool() {
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

void ThreadPool::Submit(Job* job) {
    for (std::atomic<Worker*>& slot : mSpinners) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (Worker* spinner = slot.exchange(nullptr, std::memory_order_acq_rel)) {
            spinner->mailbox.store(job, std::memory_order_release);
            return;
        }
    }
    job->next = nullptr;
    Worker* woken = nullptr;
    bool grow = false;
    {
        Lock lock(mMutex);
        if (mParked != nullptr) {
            woken = mParked;
            mParked = woken->next;
            woken->job = job;
        } else {
            if (mTail != nullptr) {
                mTail->next = job;
            } else {
                mHead = job;
            }
            mTail = job;
            mQueued.store(mQueued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            grow = mThreads < mMaxThreads || (IsBinderThread() && mThreads < kHardMaxThreads);
            if (grow) mThreads++;
        }
    }
    if (woken != nullptr) woken->wake.Signal();
    if (grow) std::thread([this] { Run(); }).detach();
}

bool ThreadPool::SetMaxThreads(uint32_t count) {
    if (count == 0 || count > kHardMaxThreads) return false;
    Lock lock(mMutex);
    mMaxThreads = count;
    return true;
}

void ThreadPool::Join() {
    {
        Lock lock(mMutex);
        mThreads++;
    }
    Run();
}

void ThreadPool::RemovePending(size_t n) {
    if (mPending.fetch_sub(n, std::memory_order_seq_cst) != n) return;
    // A waiter counts itself in before it reads the count, under mIdleMutex: one that
    // this does not see will see the count at zero.
    if (mIdleWaiters.load(std::memory_order_seq_cst) == 0) return;
    { Lock lock(mIdleMutex); }
    mIdleCv.notify_all();
}

void ThreadPool::WaitForIdle() {
    Lock lock(mIdleMutex);
    mIdleWaiters.fetch_add(1, std::memory_order_seq_cst);
    lock.Wait(mIdleCv, [this] { return mPending.load(std::memory_order_seq_cst) == 0; });
    mIdleWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void ThreadPool::Run() {
    MarkBinderThread();
    Worker self;
    for (;;) {
        Job* job = TakeQueued();
        if (job == nullptr) job = SpinForJob(&self);
        if (job == nullptr) job = Park(&self);
        job->run(job);
    }
}

Job* ThreadPool::Pop() {
    Job* job = mHead;
    if (job == nullptr) return nullptr;
    mHead = job->next;
    if (mHead == nullptr) mTail = nullptr;
    mQueued.store(mQueued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return job;
}

Job* ThreadPool::TakeQueued() {
    if (mQueued.load(std::memory_order_acquire) == 0) return nullptr;
    Lock lock(mMutex);
    return Pop();
}

Job* ThreadPool::SpinForJob(Worker* self) {
    if (!MultipleCpus()) return nullptr;
    self->mailbox.store(nullptr, std::memory_order_relaxed);
    for (std::atomic<Worker*>& slot : mSpinners) {
        Worker* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, self, std::memory_order_acq_rel)) continue;
        // Queued jobs count too: a submitter may have queued one before this thread took
        // the slot.
        mWakeSpin.Spin([this, self] {
            return self->mailbox.load(std::memory_order_acquire) != nullptr ||
                   mQueued.load(std::memory_order_acquire) != 0;
        });
        Worker* stillHere = self;
        if (slot.compare_exchange_strong(stillHere, nullptr, std::memory_order_acq_rel)) {
            return TakeQueued();
        }
        // A submitter took this thread out of the slot: its job is on the way.
        Job* job = nullptr;
        while ((job = self->mailbox.load(std::memory_order_acquire)) == nullptr) CpuRelax();
        return job;
    }
    return nullptr;
}

Job* ThreadPool::Park(Worker* self) {
    {
        Lock lock(mMutex);
        if (Job* job = Pop()) return job;
        self->job = nullptr;
        self->wake.Reset();
        self->next = mParked;
        mParked = self;
    }
    self->wake.Sleep();
    return self->job;
}

}  // namespace hostbinder
