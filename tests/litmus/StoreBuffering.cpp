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
std::atomic<long> arrivals{0};  // at the two threads' barriers, counted over the whole run

// Both threads meet here; the n-th meeting of each ends when both have arrived n times.
// It spins a while before yielding, so that both threads leave it close together (which
// is what lets their accesses overlap) yet a machine with fewer CPUs than threads still
// makes progress. Two threads only, the main one and one more, so that two CPUs suffice.
void Meet(long& meetings) {
    const long all = 2 * ++meetings;
    arrivals.fetch_add(1, std::memory_order_acq_rel);
    for (int spins = 0; arrivals.load(std::memory_order_acquire) < all; ++spins) {
        if (spins >= 1000) std::this_thread::yield();
    }
}

// The second thread's side of each run: store y, then load x into `seen`.
void SecondSide(long runs, int* seen) {
    long meetings = 0;
    for (long run = 0; run < runs; ++run) {
        Meet(meetings);
        y.store(1, kSeqCst);
        *seen = x.load(kSeqCst);
        Meet(meetings);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: store_buffering_litmus [RUNS > 0]\n");
        return 2;
    }
    // The main thread is the first side: it reads the second's result after their second
    // meeting and resets x and y before the next run's first one.
    int seenBySecond = 0;
    std::thread second(SecondSide, runs, &seenBySecond);
    long meetings = 0;
    long forbidden = 0;
    for (long run = 0; run < runs; ++run) {
        Meet(meetings);
        x.store(1, kSeqCst);
        const int seenByFirst = y.load(kSeqCst);
        Meet(meetings);
        if (seenByFirst == 0 && seenBySecond == 0) ++forbidden;
        x.store(0, std::memory_order_relaxed);
        y.store(0, std::memory_order_relaxed);
    }
    second.join();
    std::printf("store buffering: %ld of %ld runs saw both loads read 0 (forbidden)\n", forbidden,
                runs);
    return 0;
}
