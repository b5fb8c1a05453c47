// Store buffering, the litmus test of a store-then-load handshake: one thread stores x
// then loads y, the other stores y then loads x, all four accesses seq_cst. The C++
// memory model forbids both loads reading 0, and so do ARMv8 (STLR then LDAR) and x86
// (a locked store). Each run starts both threads together from a fresh x = y = 0.
//   store_buffering_litmus [RUNS]      1000000 runs by default
// Prints one line, "store buffering: N of RUNS runs saw both loads read 0 (forbidden)",
// and exits 0 whatever N is: it reports the machine, it does not judge it.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr std::memory_order kSeqCst = std::memory_order_seq_cst;

std::atomic<int> x{0};
std::atomic<int> y{0};
std::atomic<long> round{-1};   // the run both threads are to do next
std::atomic<int> finished{0};  // threads done with the current run
int seenByFirst = 0;
int seenBySecond = 0;

// Spins a while before yielding, so that both threads leave the wait close together
// (which is what lets their accesses overlap) yet a machine with fewer CPUs than threads
// still makes progress.
template <typename T>
void WaitFor(const std::atomic<T>& value, T expected) {
    for (int spins = 0; value.load(std::memory_order_acquire) != expected; ++spins) {
        if (spins >= 1000) std::this_thread::yield();
    }
}

void Side(long runs, std::atomic<int>& mine, std::atomic<int>& theirs, int& seen) {
    for (long run = 0; run < runs; ++run) {
        WaitFor(round, run);
        mine.store(1, kSeqCst);
        seen = theirs.load(kSeqCst);
        finished.fetch_add(1, std::memory_order_acq_rel);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: store_buffering_litmus [RUNS > 0]\n");
        return 2;
    }
    std::thread first(Side, runs, std::ref(x), std::ref(y), std::ref(seenByFirst));
    std::thread second(Side, runs, std::ref(y), std::ref(x), std::ref(seenBySecond));
    long forbidden = 0;
    for (long run = 0; run < runs; ++run) {
        x.store(0, std::memory_order_relaxed);
        y.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
        round.store(run, std::memory_order_release);
        WaitFor(finished, 2);
        if (seenByFirst == 0 && seenBySecond == 0) ++forbidden;
    }
    first.join();
    second.join();
    std::printf("store buffering: %ld of %ld runs saw both loads read 0 (forbidden)\n", forbidden,
                runs);
    return 0;
}
