// An annotated mutex for clang's -Wthread-safety; GCC sees plain attributes-free code.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define HB_ATTRIBUTE(x) __attribute__((x))
#else
#define HB_ATTRIBUTE(x)
#endif
#define HB_CAPABILITY HB_ATTRIBUTE(capability("mutex"))
#define HB_SCOPED_CAPABILITY HB_ATTRIBUTE(scoped_lockable)
#define HB_GUARDED_BY(m) HB_ATTRIBUTE(guarded_by(m))
#define HB_REQUIRES(m) HB_ATTRIBUTE(requires_capability(m))
#define HB_ACQUIRE(...) HB_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define HB_RELEASE(...) HB_ATTRIBUTE(release_capability(__VA_ARGS__))
#define HB_NO_ANALYSIS HB_ATTRIBUTE(no_thread_safety_analysis)

namespace zvr::cerulix::hostbinder {

class HB_CAPABILITY Mutex {
  public:
    void lock() HB_ACQUIRE() HB_NO_ANALYSIS { mMutex.lock(); }
    void unlock() HB_RELEASE() HB_NO_ANALYSIS { mMutex.unlock(); }
    std::mutex& native() { return mMutex; }

  private:
    std::mutex mMutex;
};

// Holds a Mutex for its scope; Wait() sleeps on a condition variable with it released.
class HB_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex& mutex) HB_ACQUIRE(mutex) : mLock(mutex.native()) {}
    ~Lock() HB_RELEASE() {}

    template <typename Predicate>
    void Wait(std::condition_variable& cv, Predicate done) HB_NO_ANALYSIS {
        cv.wait(mLock, done);
    }

  private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace zvr::cerulix::hostbinder
