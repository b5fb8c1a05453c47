// Handing work between host binder threads: a waiter spins briefly, then sleeps.
//
// Waking a sleeping thread on another CPU costs tens of microseconds on a virtual
// machine, far more than a host transaction itself; a thread that expects its signal
// soon therefore spins first. The spin is bounded (20 us) and adapts per kind of wait:
// while most full spins end without their signal it is cut to half a microsecond, with a
// full spin now and then to see whether spinning pays again. There is no spin on a single
// CPU, and a spin that finds it was descheduled (the CPUs are busy, so the thread it
// waits for may not be running either) stops and counts as a failed one.
#pragma once

#include <atomic>
#include <cstdint>

namespace zvr::cerulix::hostbinder {

// The spin budget of one kind of wait: a full spin while most spins end with their
// signal, a short one (with an occasional full one) while most do not.
class SpinPolicy {
  public:
    static constexpr int64_t kMaxNs = 20000;
    static constexpr int64_t kMinNs = 500;
    static constexpr uint32_t kProbeEvery = 16;

    // Spins until `ready()` holds or the budget is spent; true if it held.
    template <typename Ready>
    bool Spin(Ready ready);

  private:
    int64_t Budget() const;
    void Record(int64_t budget, bool succeeded);

    static constexpr uint32_t kFailureScale = 1024;
    std::atomic<uint32_t> mFailures{0};
};

// A signal from one thread to one waiter. The signaller may touch the handoff only until
// Signal() returns; the waiter may free it once Wait() has returned.
class Handoff {
  public:
    // Makes the handoff ready for another Wait(); only the waiter calls it.
    void Reset() { mState.store(kIdle, std::memory_order_relaxed); }

    // Everything written before Signal() is visible after Wait().
    void Signal();
    void Wait(SpinPolicy& policy);
    // Waits without spinning, for a waiter that has spun already.
    void Sleep();

  private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kSleeping = 2;

    std::atomic<uint32_t> mState{kIdle};
};

// Timing helpers shared by the spin and the host latency control.
int64_t NowNs();
void CpuRelax();
// Blocks the calling thread for `ns` (a spin for short delays, a sleep then a spin for
// longer ones, so that a delay of tens of microseconds is kept to about a microsecond).
void Delay(int64_t ns);
// Whether this process may run on more than one CPU (read once).
bool MultipleCpus();

template <typename Ready>
bool SpinPolicy::Spin(Ready ready) {
    if (ready()) return true;
    const int64_t budget = Budget();
    if (budget == 0) return false;
    // A gap this long between two clock reads means the spinner was descheduled.
    constexpr int64_t kDescheduledNs = 50000;
    const int64_t start = NowNs();
    int64_t last = start;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) {
                Record(budget, true);
                return true;
            }
            CpuRelax();
        }
        const int64_t now = NowNs();
        if (now - last > kDescheduledNs || now - start > budget) {
            Record(budget, false);
            return ready();
        }
        last = now;
    }
}

}  // namespace zvr::cerulix::hostbinder
