#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

// Reader/writer lock whose read side scales with the number of reading threads.
//
// A reader announces itself in one of kSlotCount counters, each on cache lines of its
// own, chosen per thread. Readers on different slots write no common memory; they only
// read the writer flag, which changes when a writer comes or goes. A writer takes an
// internal mutex (writers are serialised), raises the flag and waits until every slot is
// zero. A reader that finds the flag raised withdraws its count and waits for the writer
// to finish, so a waiting writer is never starved by new readers. When a writer leaves,
// the readers it held off race the next queued writer: a steady stream of writers can
// hold readers off, which is why writers must stay rare and short.
//
// The upgrade side is a writer's turn without the readers shut out: it takes only the
// internal mutex, so it excludes other writers and upgraders while readers go on. Its
// holder may read what readers read (nobody else changes it), prepare a change beside it,
// and shut readers out only to publish that change (unlock_upgrade_and_lock, then
// unlock_and_lock_upgrade to let them in again): the write side is only ever taken from
// the upgrade side.
//
// Both sides spin briefly, then sleep on a condition variable: a writer until the last
// reader it waits for leaves (that reader wakes it), a reader until the writer leaves.
// The read side allocates nothing and takes no mutex unless a writer is active.
//
// Not recursive on any side; a thread must not take the write or upgrade side while it
// holds the read side, nor the read side twice (a writer arriving in between deadlocks it).
class CAPABILITY("mutex") ScalableSharedMutex {
  public:
    static constexpr std::size_t kSlotCount = 64;
    // Two lines: adjacent-line prefetchers pull 64-byte lines in pairs.
    static constexpr std::size_t kSlotAlignment = 128;

    ScalableSharedMutex() = default;
    ScalableSharedMutex(const ScalableSharedMutex&) = delete;
    ScalableSharedMutex& operator=(const ScalableSharedMutex&) = delete;

    // The analysis does not see the upgrade side: a user that guards data with it names
    // a capability of its own for it.
    void lock_upgrade() NO_THREAD_SAFETY_ANALYSIS { writerMutex_.lock(); }
    void unlock_upgrade() NO_THREAD_SAFETY_ANALYSIS { writerMutex_.unlock(); }

    // From the upgrade side to the write side: waits for the readers to leave.
    void unlock_upgrade_and_lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        // Dekker-style handshake with LockShared: either the reader sees the flag and
        // withdraws, or the scan below sees the reader's count and waits for it. Both
        // sides use sequentially consistent operations so one of the two must happen.
        // A slot seen at zero after the flag is up stays zero but for readers that are
        // about to withdraw, so the scan need not go back.
        writerActive_.store(true, std::memory_order_seq_cst);
        std::size_t drained = 0;
        for (unsigned spins = 0; spins < kWriterSpins; ++spins) {
            drained = DrainedFrom(drained);
            if (drained == kSlotCount) {
                return;
            }
            CpuRelax();
        }
        // The flag that makes departing readers wake this thread is raised under
        // waitMutex_ and before the slots are tested again (see Depart).
        std::unique_lock<std::mutex> guard(waitMutex_);
        writerAsleep_.store(true, std::memory_order_seq_cst);
        readersGone_.wait(guard, [this, &drained] {
            drained = DrainedFrom(drained);
            return drained == kSlotCount;
        });
        writerAsleep_.store(false, std::memory_order_relaxed);
    }

    // From the write side back to the upgrade side: lets the readers in again.
    void unlock_and_lock_upgrade() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        {
            // Cleared under waitMutex_ so that a reader testing the flag under the same
            // mutex cannot miss the notification below.
            std::lock_guard<std::mutex> guard(waitMutex_);
            writerActive_.store(false, std::memory_order_seq_cst);
        }
        writerDone_.notify_all();
    }

    // The read side, returning the count the calling thread is in, which UnlockShared
    // takes back: one look-up of the thread's slot for the pair.
    std::atomic<uint32_t>& LockShared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (__builtin_expect(writerActive_.load(std::memory_order_seq_cst), false)) {
            RejoinAfterWriters(readers);
        }
        return readers;
    }

    // `readers` is what LockShared returned on this thread.
    void UnlockShared(std::atomic<uint32_t>& readers) RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        Depart(readers);
    }

  private:
    struct alignas(kSlotAlignment) ReaderSlot {
        std::atomic<uint32_t> readers{0};
    };

    // Each spin is one pause instruction (a few to some tens of nanoseconds): long enough
    // for readers in the middle of a short section, or for a writer's merge.
    static constexpr unsigned kWriterSpins = 128;
    static constexpr unsigned kReaderSpins = 256;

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

    // The first slot at or after `from` that still counts a reader, or kSlotCount.
    // Acquire (as part of seq_cst): the sections of the readers counted out happen
    // before the writer's.
    std::size_t DrainedFrom(std::size_t from) const noexcept {
        while (from < kSlotCount && slots_[from].readers.load(std::memory_order_seq_cst) == 0) {
            ++from;
        }
        return from;
    }

    // Withdraws one count of `readers`, waking the writer if it sleeps waiting for it.
    // Sequentially consistent, against unlock_upgrade_and_lock(): if this load misses
    // writerAsleep_, the writer's next test of the slots, which follows its store of the flag, sees
    // the decrement. Passing through waitMutex_ before notifying orders the decrement before that
    // test, or the notification after the writer's wait began. A writer that only spins is not
    // disturbed: readers leaving together do not queue on waitMutex_.
    void Depart(std::atomic<uint32_t>& readers) {
        readers.fetch_sub(1, std::memory_order_seq_cst);
        if (__builtin_expect(writerAsleep_.load(std::memory_order_seq_cst), false)) {
            WakeWriter();
        }
    }

    // Out of line, like RejoinAfterWriters, so that the read side's common path stays
    // small enough to inline.
    [[gnu::noinline]] void WakeWriter() {
        { std::lock_guard<std::mutex> guard(waitMutex_); }
        readersGone_.notify_one();
    }

    // A reader counted in `readers` that found a writer active: withdraws, waits until no
    // writer is active, counts itself in again, and again until no writer is seen.
    [[gnu::noinline]] void RejoinAfterWriters(std::atomic<uint32_t>& readers) {
        do {
            Depart(readers);
            WaitWhileWriterActive();
            readers.fetch_add(1, std::memory_order_seq_cst);
        } while (writerActive_.load(std::memory_order_seq_cst));
    }

    void WaitWhileWriterActive() {
        for (unsigned spins = 0; spins < kReaderSpins; ++spins) {
            if (!writerActive_.load(std::memory_order_seq_cst)) {
                return;
            }
            CpuRelax();
        }
        std::unique_lock<std::mutex> guard(waitMutex_);
        writerDone_.wait(guard, [this] { return !writerActive_.load(std::memory_order_seq_cst); });
    }

    ReaderSlot slots_[kSlotCount];
    // On lines of its own: readers only read it, so it stays shared in their caches
    // while no writer comes.
    alignas(kSlotAlignment) std::atomic<bool> writerActive_{false};
    // Set while the writer sleeps on readersGone_; changes only after writerActive_ did.
    std::atomic<bool> writerAsleep_{false};
    alignas(kSlotAlignment) std::mutex writerMutex_;
    std::mutex waitMutex_;
    // The one writer that holds writerMutex_ waits here for readers to leave.
    std::condition_variable readersGone_;
    // Readers wait here for the writer to leave.
    std::condition_variable writerDone_;
};

// Holds the read side of a ScalableSharedMutex for the lifetime of the guard.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(ScalableSharedMutex& mutex) ACQUIRE_SHARED(mutex)
        : mutex_(mutex), readers_(mutex.LockShared()) {}
    ~ReaderLock() RELEASE() { mutex_.UnlockShared(readers_); }

    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    ScalableSharedMutex& mutex_;
    std::atomic<uint32_t>& readers_;
};

}  // namespace zvr::cerulix::scheduling
