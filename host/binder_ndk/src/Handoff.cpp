#include "Handoff.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zvr::cerulix::hostbinder {
namespace {

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}

}  // namespace

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

void Delay(int64_t ns) {
    if (ns <= 0) return;
    const int64_t until = NowNs() + ns;
    // A sleep overshoots by the timer slack (50 us by default), so only the part of a
    // long delay that the slack cannot overrun is slept.
    constexpr int64_t kSleepMarginNs = 100000;
    if (ns > 2 * kSleepMarginNs) {
        const int64_t sleep = ns - kSleepMarginNs;
        timespec duration{static_cast<time_t>(sleep / 1000000000),
                          static_cast<long>(sleep % 1000000000)};
        nanosleep(&duration, nullptr);
    }
    while (NowNs() < until) CpuRelax();
}

bool MultipleCpus() {
    static const bool multiple = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return sysconf(_SC_NPROCESSORS_ONLN) > 1;
        return CPU_COUNT(&set) > 1;
    }();
    return multiple;
}

int64_t SpinPolicy::Budget() const {
    if (!MultipleCpus()) return 0;
    if (mFailures.load(std::memory_order_relaxed) < kFailureScale / 2) return kMaxNs;
    // Mostly failing: a short spin, and now and then a full one to see whether spinning
    // pays again.
    thread_local uint32_t waits = 0;
    return ++waits % kProbeEvery == 0 ? kMaxNs : kMinNs;
}

void SpinPolicy::Record(int64_t budget, bool succeeded) {
    // A moving average of the share of full spins that ended without their signal (a
    // short spin that fails says nothing), written only when it changes: every waiter of
    // this kind reads it.
    if (budget != kMaxNs) return;
    const uint32_t failures = mFailures.load(std::memory_order_relaxed);
    const uint32_t next = failures - failures / 8 + (succeeded ? 0 : kFailureScale / 8);
    if (next != failures) mFailures.store(next, std::memory_order_relaxed);
}

void Handoff::Signal() {
    // The waiter may free the handoff as soon as it sees kSignalled: only the word's
    // address is used after the exchange, and a futex wake of a reused address is at worst
    // spurious, which every futex waiter allows for.
    if (mState.exchange(kSignalled, std::memory_order_acq_rel) == kSleeping) {
        Futex(&mState, FUTEX_WAKE, INT_MAX);
    }
}

void Handoff::Wait(SpinPolicy& policy) {
    if (policy.Spin([this] { return mState.load(std::memory_order_acquire) == kSignalled; }))
        return;
    Sleep();
}

void Handoff::Sleep() {
    uint32_t expected = kIdle;
    if (!mState.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) return;
    while (mState.load(std::memory_order_acquire) != kSignalled)
        Futex(&mState, FUTEX_WAIT, kSleeping);
}

}  // namespace zvr::cerulix::hostbinder
