// The reader/writer lock behind the local cache: exclusion, a writer/reader race on a
// multi-word invariant, writers that get in under a stream of readers, and waiters that
// sleep instead of spinning.

#include "ScalableSharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ThreadState.h"

namespace zvr::cerulix::testing {
namespace {

using zvr::cerulix::scheduling::ReaderLock;
using zvr::cerulix::scheduling::ScalableSharedMutex;
using zvr::cerulix::scheduling::WriterLock;

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

enum class Side { kRead, kWrite, kUpgrade };

// A side chosen at run time, which the lock analysis cannot follow.
void Take(ScalableSharedMutex& mutex, Side side) NO_THREAD_SAFETY_ANALYSIS {
    switch (side) {
        case Side::kRead:
            mutex.lock_shared();
            break;
        case Side::kWrite:
            mutex.lock();
            break;
        case Side::kUpgrade:
            mutex.lock_upgrade();
            break;
    }
}
void Give(ScalableSharedMutex& mutex, Side side) NO_THREAD_SAFETY_ANALYSIS {
    switch (side) {
        case Side::kRead:
            mutex.unlock_shared();
            break;
        case Side::kWrite:
            mutex.unlock();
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
        mutex.lock_shared();
        reach(2);
        waitFor(3);
        mutex.unlock_shared();
    });
    ASSERT_TRUE(waitFor(2)) << "a reader waited for the upgrade side";
    while (!upgrading.load()) std::this_thread::yield();
    EXPECT_TRUE(BecomesAsleep(upgrader.Tid()));
    reach(3);
    reader.Join();
    ASSERT_TRUE(waitFor(4));
    bool sawPublished = false;
    Waiter lateReader([&] {
        mutex.lock_shared();
        sawPublished = published;
        mutex.unlock_shared();
    });
    lateReader.Join();
    reach(5);
    upgrader.Join();
    EXPECT_TRUE(sawPublished);
}

// Readers hold the lock together: each waits inside its section until all are inside.
// A lock that serialised readers would leave them waiting.
TEST(ScalableSharedMutexTest, ReadersHoldTheLockTogether) {
    constexpr int kReaders = 6;
    ScalableSharedMutex mutex;
    std::mutex gateMutex;
    std::condition_variable gate;
    int inside = 0;
    std::atomic<int> allSeen{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            ReaderLock lock(mutex);
            std::unique_lock<std::mutex> guard(gateMutex);
            ++inside;
            gate.notify_all();
            if (gate.wait_for(guard, kPatience, [&] { return inside == kReaders; })) {
                allSeen.fetch_add(1);
            }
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
        mutex.lock_shared();
        firstIn.store(true);
        while (!releaseFirst.load()) std::this_thread::yield();
        mutex.unlock_shared();
    });
    while (!firstIn.load()) std::this_thread::yield();
    mutex.lock_shared();

    Waiter writer([&] {
        WriterLock lock(mutex);
        writerIn.store(true);
    });
    EXPECT_TRUE(BecomesAsleep(writer.Tid()));
    releaseFirst.store(true);
    first.join();
    EXPECT_FALSE(writerIn.load());
    mutex.unlock_shared();
    writer.Join();
    EXPECT_TRUE(writerIn.load());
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
