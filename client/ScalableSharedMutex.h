#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

// Reader/writer lock whose read side scales with the number of reading threads.
//
// A reader announces itself in one of kSlotCount counters, each on its own cache line,
// chosen per thread. Readers on different slots write no common memory; they only read
// the writer flag, which changes when a writer comes or goes. A writer takes an internal
// mutex (writers are serialised), raises the flag and waits until every slot is zero.
// A reader that finds the flag raised withdraws its count and waits for the writer to
// finish, so a waiting writer is never starved by new readers.
//
// The read side allocates nothing and takes no mutex unless a writer is active. Writers
// are meant to be rare and short: they spin, then yield, while readers drain.
//
// Not recursive on either side; a thread must not take the write side while it holds
// the read side.
class CAPABILITY("mutex") ScalableSharedMutex {
  public:
    static constexpr std::size_t kSlotCount = 64;
    static constexpr std::size_t kCacheLineSize = 64;

    ScalableSharedMutex() = default;
    ScalableSharedMutex(const ScalableSharedMutex&) = delete;
    ScalableSharedMutex& operator=(const ScalableSharedMutex&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        writerMutex_.lock();
        // Dekker-style handshake with lock_shared: either the reader sees the flag and
        // withdraws, or this scan sees the reader's count and waits for it. Both sides
        // use sequentially consistent operations so one of the two must happen.
        writerActive_.store(true, std::memory_order_seq_cst);
        for (ReaderSlot& slot : slots_) {
            for (unsigned spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
                Backoff(spins);
            }
        }
    }

    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        {
            // Cleared under waitMutex_ so that a reader testing the flag under the same
            // mutex cannot miss the notification below.
            std::lock_guard<std::mutex> guard(waitMutex_);
            writerActive_.store(false, std::memory_order_seq_cst);
        }
        writerDone_.notify_all();
        writerMutex_.unlock();
    }

    void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
        readers.fetch_add(1, std::memory_order_seq_cst);
        while (writerActive_.load(std::memory_order_seq_cst)) {
            readers.fetch_sub(1, std::memory_order_seq_cst);
            WaitWhileWriterActive();
            readers.fetch_add(1, std::memory_order_seq_cst);
        }
    }

    void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        // Release: the reads of the critical section happen before a writer that sees
        // the count drop.
        slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release);
    }

  private:
    struct alignas(kCacheLineSize) ReaderSlot {
        std::atomic<uint32_t> readers{0};
    };

    static constexpr unsigned kSpinsBeforeYield = 64;
    static constexpr unsigned kSpinsBeforeBlocking = 256;

    // The calling thread's slot, assigned round-robin at its first read lock. Several
    // threads may share a slot; the slot is a count, so that stays correct. The index is
    // per thread, not per lock, and constant-initialised so its access needs no guard.
    static std::size_t ThreadSlot() noexcept {
        static thread_local uint32_t slotPlusOne = 0;
        if (slotPlusOne == 0) {
            static std::atomic<uint32_t> nextSlot{0};
            slotPlusOne = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlotCount + 1;
        }
        return slotPlusOne - 1;
    }

    static void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield" ::: "memory");
#endif
    }

    static void Backoff(unsigned spins) noexcept {
        if (spins < kSpinsBeforeYield) {
            CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }

    void WaitWhileWriterActive() {
        for (unsigned spins = 0; spins < kSpinsBeforeBlocking; ++spins) {
            if (!writerActive_.load(std::memory_order_seq_cst)) {
                return;
            }
            CpuRelax();
        }
        std::unique_lock<std::mutex> lock(waitMutex_);
        writerDone_.wait(lock, [this] { return !writerActive_.load(std::memory_order_seq_cst); });
    }

    ReaderSlot slots_[kSlotCount];
    // On its own cache line: readers only read it, so it stays shared in their caches.
    alignas(kCacheLineSize) std::atomic<bool> writerActive_{false};
    std::mutex writerMutex_;
    std::mutex waitMutex_;
    std::condition_variable writerDone_;
};

// Holds the read side of a ScalableSharedMutex for the lifetime of the guard.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(ScalableSharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }

    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    ScalableSharedMutex& mutex_;
};

// Holds the write side of a ScalableSharedMutex for the lifetime of the guard.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(ScalableSharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~WriterLock() RELEASE() { mutex_.unlock(); }

    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    ScalableSharedMutex& mutex_;
};

}  // namespace zvr::cerulix::scheduling
