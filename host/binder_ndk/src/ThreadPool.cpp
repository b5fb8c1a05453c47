// A job goes to a thread that spins for work if one does (without a lock: it puts the
// job in that thread's slot), else straight to a parked
// thread, which is woken after the pool's lock is released; only when neither is there
// is it queued, and the pool grows. A thread that finished a job looks at the queue
// without the lock and takes the lock only to pop a job that is there or to park.

#include "ThreadPool.h"

#include <thread>

namespace zvr::cerulix::hostbinder {
namespace {

thread_local bool tIsBinderThread = false;

// Threads whose pool was closed, parked until a pool grows. Threads never end: none is
// still ending when the program does, and there are never more than at the busiest time.
struct SpareThread {
    Handoff wake;
    ThreadPool* pool = nullptr;
    SpareThread* next = nullptr;
};

struct SpareThreads {
    Mutex mutex;
    SpareThread* head HB_GUARDED_BY(mutex) = nullptr;
};

SpareThreads& Spares() {
    static SpareThreads* spares = new SpareThreads();
    return *spares;
}

}  // namespace

void MarkBinderThread() {
    tIsBinderThread = true;
}

bool IsBinderThread() {
    return tIsBinderThread;
}

WorkCount& Work() {
    static WorkCount* work = new WorkCount();
    return *work;
}

// Any address that is no job's.
Job* const ThreadPool::kSpinning = reinterpret_cast<Job*>(alignof(Job));

void ThreadPool::Submit(Job* job) {
    // No load before the exchange: it would fetch a slot's line once to read and again to
    // write.
    for (SpinSlot& spinSlot : mSpinSlots) {
        std::atomic<Job*>& slot = spinSlot.job;
        Job* spinning = kSpinning;
        if (slot.compare_exchange_strong(spinning, job, std::memory_order_acq_rel)) return;
    }
    job->next = nullptr;
    Worker* woken = nullptr;
    bool grow = false;
    bool closed = false;
    {
        Lock lock(mMutex);
        closed = mClosed;
        if (closed) {
        } else if (mParked != nullptr) {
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
            grow = mThreads < mMaxThreads;
            if (grow) mThreads++;
        }
    }
    if (closed) job->run(job);
    if (woken != nullptr) woken->wake.Signal();
    if (grow) Grow();
}

void ThreadPool::Grow() {
    SpareThread* spare = nullptr;
    {
        Lock lock(Spares().mutex);
        spare = Spares().head;
        if (spare != nullptr) Spares().head = spare->next;
    }
    if (spare == nullptr) {
        std::thread([this] { Serve(this); }).detach();
        return;
    }
    spare->pool = this;
    spare->wake.Signal();
}

void ThreadPool::Serve(ThreadPool* pool) {
    SpareThread self;
    for (;;) {
        pool->Run();
        {
            Lock lock(Spares().mutex);
            self.wake.Reset();
            self.next = Spares().head;
            Spares().head = &self;
        }
        self.wake.Sleep();
        pool = self.pool;
    }
}

void ThreadPool::Close() {
    Worker* parked = nullptr;
    {
        Lock lock(mMutex);
        mClosed = true;
        parked = mParked;
        mParked = nullptr;
    }
    while (parked != nullptr) {
        Worker* next = parked->next;  // `parked` may end once signalled
        parked->job = nullptr;
        parked->wake.Signal();
        parked = next;
    }
}

bool ThreadPool::SetMaxThreads(uint32_t count) {
    if (count > kHardMaxThreads) return false;
    Lock lock(mMutex);
    mMaxThreads = count == 0 ? 1 : count;
    return true;
}

void ThreadPool::Join() {
    {
        Lock lock(mMutex);
        mThreads++;
    }
    Run();
}

void WorkCount::Remove(size_t n) {
    if (mPending.fetch_sub(n, std::memory_order_seq_cst) != n) return;
    // A waiter counts itself in before it reads the count, under mIdleMutex: one that
    // this does not see will see the count at zero.
    if (mIdleWaiters.load(std::memory_order_seq_cst) == 0) return;
    { Lock lock(mIdleMutex); }
    mIdleCv.notify_all();
}

void WorkCount::WaitForIdle() {
    Lock lock(mIdleMutex);
    mIdleWaiters.fetch_add(1, std::memory_order_seq_cst);
    lock.Wait(mIdleCv, [this] { return mPending.load(std::memory_order_seq_cst) == 0; });
    mIdleWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void ThreadPool::Run() {
    MarkBinderThread();
    BecomeThreadOf(mProcess);
    Worker self;
    for (;;) {
        Job* job = TakeQueued();
        if (job == nullptr) job = SpinForJob();
        if (job == nullptr) job = Park(&self);
        if (job == nullptr) break;
        job->run(job);
    }
    Lock lock(mMutex);
    mThreads--;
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

Job* ThreadPool::SpinForJob() {
    if (!MultipleCpus()) return nullptr;
    for (SpinSlot& spinSlot : mSpinSlots) {
        std::atomic<Job*>& slot = spinSlot.job;
        Job* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, kSpinning, std::memory_order_acq_rel)) continue;
        // Queued jobs count too: a submitter may have queued one before this thread took
        // the slot.
        mWakeSpin.Spin([this, &slot] {
            return slot.load(std::memory_order_acquire) != kSpinning ||
                   mQueued.load(std::memory_order_acquire) != 0;
        });
        Job* job = slot.load(std::memory_order_acquire);
        if (job == kSpinning &&
            slot.compare_exchange_strong(job, nullptr, std::memory_order_acq_rel)) {
            return TakeQueued();
        }
        // A submitter put its job in the slot, and only this thread writes it now: a plain
        // store frees it, which the job's first reads need not wait for (a locked
        // instruction would).
        slot.store(nullptr, std::memory_order_release);
        return job;
    }
    return nullptr;
}

Job* ThreadPool::Park(Worker* self) {
    {
        Lock lock(mMutex);
        if (Job* job = Pop()) return job;
        if (mClosed) return nullptr;
        self->job = nullptr;
        self->wake.Reset();
        self->next = mParked;
        mParked = self;
    }
    self->wake.Sleep();
    return self->job;
}

}  // namespace zvr::cerulix::hostbinder
