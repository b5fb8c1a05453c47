// The host binder's thread pool: the threads that run transactions on the
// service side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace hostbinder {

// True on a host binder thread (a pool thread or one that joined the pool).
bool IsBinderThread();
// Called by a thread as it becomes a binder thread.
void MarkBinderThread();

// Threads are created when work arrives and no thread is idle, up to the
// configured maximum. A synchronous call made from a binder thread may go
// past it, so that nested calls never wait for each other forever.
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr uint32_t kHardMaxThreads = 256;

class ThreadPool {
  public:
    void Submit(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mMutex);
        mJobs.push_back(std::move(job));
        const bool mayGrow = mThreads < mMaxThreads || (IsBinderThread() && mThreads < kHardMaxThreads);
        if (mIdle < mJobs.size() && mayGrow) {
            mThreads++;
            std::thread([this] { Run(); }).detach();
        } else {
            mWake.notify_one();
        }
    }

    bool SetMaxThreads(uint32_t count) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (count == 0 || count > kHardMaxThreads) return false;
        mMaxThreads = count;
        return true;
    }

    // Counts queued and running work, for the idle wait.
    void AddPending() {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending++;
    }
    void RemovePending(size_t n = 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending -= n;
        if (mPending == 0) mIdleCv.notify_all();
    }
    void WaitForIdle() {
        std::unique_lock<std::mutex> lock(mMutex);
        mIdleCv.wait(lock, [this] { return mPending == 0; });
    }

    void Join() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThreads++;
        }
        Run();
    }

  private:
    void Run() {
        MarkBinderThread();
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mIdle++;
            mWake.wait(lock, [this] { return !mJobs.empty(); });
            mIdle--;
            std::function<void()> job = std::move(mJobs.front());
            mJobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mIdleCv;
    std::deque<std::function<void()>> mJobs;
    size_t mIdle = 0;
    uint32_t mThreads = 0;
    uint32_t mMaxThreads = kDefaultMaxThreads;
    size_t mPending = 0;
};

// The process-wide pool, never destroyed: binder threads may still run while
// static destructors do.
ThreadPool& Pool();

}  // namespace hostbinder
