// The reader/writer lock behind the local cache: exclusion, a writer/reader race on a
// multi-word invariant, writers that get in under a stream of readers, waiters that
// sleep instead of spinning, and the wake-ups that let sleepers in again.

#include "ScalableSharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Gate.h"
#include "ThreadState.h"

namespace zvr::cerulix::testing {
namespace {

using zvr::cerulix::scheduling::ReaderLock;
using zvr::cerulix::scheduling::ScalableSharedMutex;

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// The sides as a test takes them one call at a time; the library takes them through its
// guards (ReaderLock, LocalCacheWriter). A thread holds at most one read side at a time.
std::atomic<uint32_t>*& HeldReaders() {
    static thread_local std::atomic<uint32_t>* held = nullptr;
    return held;
}
void LockShared(ScalableSharedMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    HeldReaders() = &mutex.LockShared();
}
void UnlockShared(ScalableSharedMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.UnlockShared(*HeldReaders());
}
void LockExclusive(ScalableSharedMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.lock_upgrade();
    mutex.unlock_upgrade_and_lock();
}
void UnlockExclusive(ScalableSharedMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.unlock_and_lock_upgrade();
    mutex.unlock_upgrade();
}

// Holds the write side for the lifetime of the guard.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(ScalableSharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        LockExclusive(mutex_);
    }
    ~WriterLock() RELEASE() { UnlockExclusive(mutex_); }

    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    ScalableSharedMutex& mutex_;
};

enum class Side { kRead, kWrite, kUpgrade };

// A side chosen at run time, which the lock analysis cannot follow.
void Take(ScalableSharedMutex& mutex, Side side) NO_THREAD_SAFETY_ANALYSIS {
    switch (side) {
        case Side::kRead:
            LockShared(mutex);
            break;
        case Side::kWrite:
            LockExclusive(mutex);
            break;
        case Side::kUpgrade:
            mutex.lock_upgrade();
            break;
    }
}
void Give(ScalableSharedMutex& mutex, Side side) NO_THREAD_SAFETY_ANALYSIS {
    switch (side) {
        case Side::kRead:
            UnlockShared(mutex);
            break;
        case Side::kWrite:
            UnlockExclusive(mutex);
            break;
        case Side::kUpgrade:
            mutex.unlock_upgrade();
            break;
    }
}

// A blocked thread must not get in while the lock is held the other way, must sleep
// while it waits, and gets in once the holder lets go. `released` is written by the
// holder just before it unlocks; the waiter reads it inside its own section, so a waiter
// that got in early reads false (and ThreadSanitizer reports the plain-variable race).
struct Case {
    const char* name;
    Side holder;
    Side waiter;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ScalableSharedMutexExclusionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScalableSharedMutexExclusionTest, WaiterSleepsAndEntersOnlyAfterRelease) {
    const Case& c = GetParam();
    ScalableSharedMutex mutex;
    bool released = false;
    bool sawReleased = false;

    Take(mutex, c.holder);
    Waiter waiter([&] {
        Take(mutex, c.waiter);
        sawReleased = released;
        Give(mutex, c.waiter);
    });
    EXPECT_TRUE(BecomesAsleep(waiter.Tid()));
    released = true;
    Give(mutex, c.holder);
    waiter.Join();
    EXPECT_TRUE(sawReleased);
}

INSTANTIATE_TEST_SUITE_P(
        Sides, ScalableSharedMutexExclusionTest,
        ::testing::Values(Case{"WriterExcludesReader", Side::kWrite, Side::kRead},
                          Case{"WriterExcludesWriter", Side::kWrite, Side::kWrite},
                          Case{"ReaderExcludesWriter", Side::kRead, Side::kWrite},
                          Case{"UpgraderExcludesWriter", Side::kUpgrade, Side::kWrite},
                          Case{"UpgraderExcludesUpgrader", Side::kUpgrade, Side::kUpgrade},
                          Case{"WriterExcludesUpgrader", Side::kWrite, Side::kUpgrade}),
        [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The upgrade side lets readers in; stepping from it to the write side waits, asleep,
// for the reader inside; stepping back lets readers in again while the upgrade side is
// still held, and they see what was written under the write side.
TEST(ScalableSharedMutexTest, UpgraderSharesWithReadersUntilItTakesTheWriteSide) {
    ScalableSharedMutex mutex;
    std::mutex stepMutex;
    std::condition_variable stepped;
    int step = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> lock(stepMutex);
        return stepped.wait_for(lock, kPatience, [&] { return step >= wanted; });
    };
    auto reach = [&](int reached) {
        std::lock_guard<std::mutex> lock(stepMutex);
        step = reached;
        stepped.notify_all();
    };
    std::atomic<bool> upgrading{false};
    bool published = false;
    Waiter upgrader([&] {
        mutex.lock_upgrade();
        reach(1);
        waitFor(2);
        upgrading = true;
        mutex.unlock_upgrade_and_lock();
        published = true;
        mutex.unlock_and_lock_upgrade();
        reach(4);
        waitFor(5);
        mutex.unlock_upgrade();
    });
    ASSERT_TRUE(waitFor(1));
    Waiter reader([&] {
        LockShared(mutex);
        reach(2);
        waitFor(3);
        UnlockShared(mutex);
    });
    ASSERT_TRUE(waitFor(2)) << "a reader waited for the upgrade side";
    WaitUntil([&] { return upgrading.load(); }, "the upgrader to ask for the upgrade side");
    EXPECT_TRUE(BecomesAsleep(upgrader.Tid()));
    reach(3);
    reader.Join();
    ASSERT_TRUE(waitFor(4));
    bool sawPublished = false;
    Waiter lateReader([&] {
        LockShared(mutex);
        sawPublished = published;
        UnlockShared(mutex);
    });
    lateReader.Join();
    reach(5);
    upgrader.Join();
    EXPECT_TRUE(sawPublished);
}

// Threads that count themselves in, and waits, bounded, until enough have.
class Headcount {
  public:
    void Arrive() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        arrived_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return arrived_.wait_for(guard, kPatience, [&] { return count_ >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;
};

// Readers hold the lock together: each waits inside its section until all are inside.
// A lock that serialised readers would leave them waiting.
TEST(ScalableSharedMutexTest, ReadersHoldTheLockTogether) {
    constexpr int kReaders = 6;
    ScalableSharedMutex mutex;
    Headcount inside;
    std::atomic<int> allSeen{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            ReaderLock lock(mutex);
            inside.Arrive();
            if (inside.WaitFor(kReaders)) allSeen.fetch_add(1);
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(kReaders, allSeen.load());
}

// A reader still inside keeps a writer out after other readers left: the writer counts
// every slot, not just the first one it finds busy.
TEST(ScalableSharedMutexTest, WriterWaitsForTheLastOfSeveralReaders) {
    ScalableSharedMutex mutex;
    std::atomic<bool> firstIn{false};
    std::atomic<bool> releaseFirst{false};
    std::atomic<bool> writerIn{false};

    // Its own thread, so that it takes a slot other than the main thread's.
    std::thread first([&] {
        LockShared(mutex);
        firstIn.store(true);
        while (!releaseFirst.load()) std::this_thread::yield();
        UnlockShared(mutex);
    });
    WaitUntil([&] { return firstIn.load(); }, "the first reader to get in");
    LockShared(mutex);

    Waiter writer([&] {
        WriterLock lock(mutex);
        writerIn.store(true);
    });
    EXPECT_TRUE(BecomesAsleep(writer.Tid()));
    releaseFirst.store(true);
    first.join();
    EXPECT_FALSE(writerIn.load());
    UnlockShared(mutex);
    writer.Join();
    EXPECT_TRUE(writerIn.load());
}

// Every reader asleep on a writer gets in when it leaves, not just the first one woken:
// each stays inside its section, so the count reaches kReaders only when all are in.
TEST(ScalableSharedMutexTest, ReadersAsleepOnAWriterAllGetInWhenItLeaves) {
    constexpr int kReaders = 3;
    ScalableSharedMutex mutex;
    Headcount inside;
    Gate leave;

    Take(mutex, Side::kWrite);
    std::vector<std::unique_ptr<Waiter>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<Waiter>([&] {
            ReaderLock lock(mutex);
            inside.Arrive();
            leave.Wait();
        }));
    }
    for (const auto& reader : readers) EXPECT_TRUE(BecomesAsleep(reader->Tid()));
    Give(mutex, Side::kWrite);
    const bool allIn = inside.WaitFor(kReaders);
    EXPECT_TRUE(allIn) << inside.Count() << " of " << kReaders << " readers got in";
    leave.Open();
    // A reader left asleep by a fault is woken by further writers, so that the test
    // ends; each turn wakes at least one.
    for (int i = 0; !allIn && i < kReaders; ++i) WriterLock lock(mutex);
}

// One pause, as the lock spins: delays measured in the lock's own unit.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// A reader that leaves just as the writer waiting for it goes to sleep must wake it.
// Round after round, a reader holds the lock until a writer arrives and leaves a delay
// later, drawn afresh each round from a range that spans the writer's spinning, so that
// some rounds land where the writer stops spinning and goes to sleep. A watchdog bounds
// each round generously; a writer left asleep is woken by a further reader passing
// through, and the test stops and fails. The handshake is a store then a load on each
// side, which an emulator that reorders them breaks (see ReadersSeeOnlyCompleteWrites).
TEST(ScalableSharedMutexTest, ReaderLeavingAsTheWriterFallsAsleepWakesIt) {
    if (const char* reason = std::getenv("CERULIX_STORE_LOAD_UNRELIABLE")) GTEST_SKIP() << reason;
    constexpr int kRounds = 60000;
    ScalableSharedMutex mutex;
    std::atomic<int> readerIn{-1};      // the round whose reader holds the lock
    std::atomic<int> writerComing{-1};  // the round whose writer is about to lock
    std::atomic<int> writerOut{-1};     // the round whose writer got in and left
    std::atomic<bool> stop{false};
    std::mutex progressMutex;
    std::condition_variable progressed;

    // Its own thread, so that the writer does not find the main thread's slot busy.
    std::thread reader([&] {
        std::mt19937 random(21);
        std::uniform_int_distribution<unsigned> delay(0, 512);
        for (int round = 0; round < kRounds && !stop.load(); ++round) {
            const unsigned spins = delay(random);
            while (writerOut.load() != round - 1 && !stop.load()) std::this_thread::yield();
            LockShared(mutex);
            readerIn.store(round);
            while (writerComing.load() != round && !stop.load()) Pause();
            for (unsigned i = 0; i < spins; ++i) Pause();
            UnlockShared(mutex);
        }
    });
    std::thread writer([&] {
        for (int round = 0; round < kRounds && !stop.load(); ++round) {
            while (readerIn.load() != round && !stop.load()) std::this_thread::yield();
            writerComing.store(round);
            { WriterLock lock(mutex); }
            std::lock_guard<std::mutex> guard(progressMutex);
            writerOut.store(round);
            progressed.notify_all();
        }
    });
    int stalledAt = -1;
    {
        std::unique_lock<std::mutex> guard(progressMutex);
        for (int seen = -1; seen != kRounds - 1; seen = writerOut.load()) {
            if (!progressed.wait_for(guard, kPatience, [&] { return writerOut.load() != seen; })) {
                stalledAt = seen + 1;
                break;
            }
        }
    }
    if (stalledAt >= 0) {
        stop.store(true);
        LockShared(mutex);
        UnlockShared(mutex);
    }
    reader.join();
    writer.join();
    EXPECT_EQ(-1, stalledAt) << "the writer slept on after the reader left";
}

// Writers keep several plain words equal; readers check them under the shared lock while
// writers and readers race. More readers than slots make threads share slots. Exclusion
// is also checked directly with counts of who is inside, kept relaxed so that they add
// no ordering of their own: under ThreadSanitizer only the lock may order the words.
struct RaceCase {
    int writers;
    int readers;
    int writesEach;
    int readsEach;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.writers << " writers, " << c.readers << " readers";
}

class ScalableSharedMutexRaceTest : public ::testing::TestWithParam<RaceCase> {};

// The build sets CERULIX_STORE_LOAD_UNRELIABLE, to the reason, where the tests run on an
// emulator that lets a seq_cst load overtake an earlier seq_cst store: the lock's writer
// and readers meet in such a store-then-load handshake, so there the race shows the
// emulator, not the lock.
TEST_P(ScalableSharedMutexRaceTest, ReadersSeeOnlyCompleteWrites) {
    if (const char* reason = std::getenv("CERULIX_STORE_LOAD_UNRELIABLE")) GTEST_SKIP() << reason;
    const RaceCase& c = GetParam();
    constexpr int kWords = 8;
    ScalableSharedMutex mutex;
    uint64_t words[kWords] = {};
    uint64_t writes = 0;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> tornReads{0};
    std::atomic<int> backwardReads{0};
    std::atomic<int> overlaps{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < c.writers; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < c.writesEach; ++i) {
                WriterLock lock(mutex);
                const bool writerInside = writersInside.fetch_add(1, kRelaxed) != 0;
                if (writerInside || readersInside.load(kRelaxed) != 0) overlaps.fetch_add(1);
                ++writes;
                for (uint64_t& word : words) word = writes;
                writersInside.fetch_sub(1, kRelaxed);
            }
        });
    }
    for (int r = 0; r < c.readers; ++r) {
        threads.emplace_back([&] {
            uint64_t last = 0;
            for (int i = 0; i < c.readsEach; ++i) {
                ReaderLock lock(mutex);
                readersInside.fetch_add(1, kRelaxed);
                if (writersInside.load(kRelaxed) != 0) overlaps.fetch_add(1);
                const uint64_t first = words[0];
                for (uint64_t word : words) {
                    if (word != first) {
                        tornReads.fetch_add(1);
                        break;
                    }
                }
                if (first < last) backwardReads.fetch_add(1);
                last = first;
                readersInside.fetch_sub(1, kRelaxed);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, tornReads.load());
    EXPECT_EQ(0, backwardReads.load());
    EXPECT_EQ(static_cast<uint64_t>(c.writers) * c.writesEach, writes);
    for (uint64_t word : words) EXPECT_EQ(writes, word);
}

INSTANTIATE_TEST_SUITE_P(
        Threads, ScalableSharedMutexRaceTest,
        ::testing::Values(RaceCase{1, 4, 20000, 200000}, RaceCase{3, 8, 10000, 100000},
                          RaceCase{2, ScalableSharedMutex::kSlotCount + 8, 2000, 10000}),
        [](const ::testing::TestParamInfo<RaceCase>& info) {
            return std::to_string(info.param.writers) + "Writers" +
                   std::to_string(info.param.readers) + "Readers";
        });

// Readers that overlap so that some reader always holds the lock cannot keep a writer
// out: it gets its turns long before they run out of reads.
TEST(ScalableSharedMutexTest, WriterGetsInUnderOverlappingReaders) {
    constexpr int kReaders = 4;
    constexpr int kWriterTurns = 50;
    constexpr long kMaxReadsEach = 50'000'000;
    ScalableSharedMutex mutex;
    std::atomic<bool> writerDone{false};
    std::atomic<int> exhausted{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            long reads = 0;
            while (!writerDone.load(std::memory_order_relaxed) && reads < kMaxReadsEach) {
                ReaderLock lock(mutex);
                ++reads;
            }
            if (reads == kMaxReadsEach) exhausted.fetch_add(1);
        });
    }
    for (int i = 0; i < kWriterTurns; ++i) {
        WriterLock lock(mutex);
    }
    writerDone.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, exhausted.load());
}

}  // namespace
}  // namespace zvr::cerulix::testing
