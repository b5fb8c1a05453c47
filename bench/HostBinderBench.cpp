// The host binder's own costs beside the machine's floors for handing work from one thread
// to another, all measured in one run:
//   - a synchronous round trip through a proxy (one int each way, a trivial target),
//   - a oneway send through a proxy (the sender's cost),
//   - a ping-pong of two threads that each spin up to kPingPongSpin before they sleep on a
//     futex: the best handoff this machine allows in one process,
//   - a ping-pong of two threads that sleep on a futex at once: what waking a sleeping
//     thread costs here,
//   - the spin-then-sleep ping-pong again, its two threads pinned to the two CPUs that the
//     round's synchronous calls ran on: the same floor between the same two CPUs.
// They take turns in rounds, a slice of time each, so that whatever the shared machine
// does meanwhile falls on all of them alike; each figure is the median over all rounds of
// the time per operation in batches of kBatch. The last one is also a ratio per round
// (its calls over its paired ping-pong, each a median of the round's batches), and its
// figure is the median of those: a round trip between two CPUs of different core
// complexes costs several times one within a complex, so the unpaired figures may come
// from CPUs far apart for one and close for the other. scripts/bench.sh runs this on
// every CPU and again pinned to two (taskset) and prints the ratios with
// bench/binder_report.py.

#include <benchmark/benchmark.h>

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <hostbinder/HostBinder.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Measuring.h"

namespace zvr::cerulix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr std::chrono::milliseconds kSlice{15};
constexpr int kBatch = 16;
constexpr std::chrono::microseconds kPingPongSpin{20};
constexpr char kEchoName[] = "cerulix.bench.HostBinderEcho/default";
constexpr transaction_code_t kEcho = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kWhere = FIRST_CALL_TRANSACTION + 1;

// ---------------------------------------------------------------------------------------
// The target: answers its one call with the int it was sent, plus one.

binder_status_t EchoTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code == kWhere) return AParcel_writeInt32(out, sched_getcpu());
    if (code != kEcho) return STATUS_UNKNOWN_TRANSACTION;
    int32_t value = 0;
    binder_status_t status = AParcel_readInt32(in, &value);
    return status == STATUS_OK ? AParcel_writeInt32(out, value + 1) : status;
}

void* EchoCreate(void* args) {
    return args;
}

void EchoDestroy(void*) {}

// A proxy of the echo target, registered and looked up as a client would.
AIBinder* EchoProxy() {
    static AIBinder* proxy = [] {
        static AIBinder_Class* clazz =
                AIBinder_Class_define("cerulix.bench.IEcho", EchoCreate, EchoDestroy, EchoTransact);
        AIBinder* local = AIBinder_new(clazz, nullptr);
        AServiceManager_addService(local, kEchoName);
        AIBinder_decStrong(local);
        AIBinder* found = AServiceManager_checkService(kEchoName);
        AIBinder_associateClass(found, clazz);
        return found;
    }();
    return proxy;
}

bool Call(AIBinder* proxy, binder_flags_t flags, int32_t value) {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(proxy, &in) != STATUS_OK) return false;
    if (AParcel_writeInt32(in, value) != STATUS_OK) {
        AParcel_delete(in);
        return false;
    }
    AParcel* out = nullptr;
    binder_status_t status = AIBinder_transact(proxy, kEcho, &in, &out, flags);
    int32_t answer = value + 1;
    if (status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) status = AParcel_readInt32(out, &answer);
    AParcel_delete(out);
    return status == STATUS_OK && answer == value + 1;
}

// ---------------------------------------------------------------------------------------
// The floors: a word that one side bumps and the other waits to see change.

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}

class Bell {
  public:
    void Ring() {
        seq_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) Futex(&seq_, FUTEX_WAKE, INT_MAX);
    }

    // Returns once the bell rang past `seen`: spins up to `spin`, then sleeps.
    uint32_t WaitPast(uint32_t seen, std::chrono::nanoseconds spin) {
        if (spin.count() > 0) {
            const Clock::time_point until = Clock::now() + spin;
            do {
                for (int i = 0; i < 32; ++i) {
                    const uint32_t now = seq_.load(std::memory_order_acquire);
                    if (now != seen) return now;
                    __builtin_ia32_pause();
                }
            } while (Clock::now() < until);
        }
        for (;;) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            const uint32_t now = seq_.load(std::memory_order_seq_cst);
            if (now == seen) Futex(&seq_, FUTEX_WAIT, seen);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (now != seen) return now;
        }
    }

    uint32_t Seen() const { return seq_.load(std::memory_order_acquire); }

  private:
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint32_t> sleepers_{0};
};

// Times of batches of kBatch operations: their median (per operation) is a figure, robust
// to the stalls a shared machine puts into a few of them; their mean is reported beside it.
struct Batches {
    std::vector<double> perOperationNs;
    double totalNs = 0;
    uint64_t operations = 0;

    // Runs `operation` in batches for `slice`, or `limit` operations; false if it failed.
    template <typename Operation>
    bool Slice(Operation operation, std::chrono::nanoseconds slice = kSlice,
               uint64_t limit = UINT64_MAX) {
        const Clock::time_point end = Clock::now() + slice;
        Clock::time_point now = Clock::now();
        for (uint64_t done = 0; now < end && done < limit; done += kBatch) {
            const Clock::time_point start = now;
            for (int i = 0; i < kBatch; ++i) {
                if (!operation(i)) return false;
            }
            now = Clock::now();
            const double ns = std::chrono::duration<double, std::nano>(now - start).count();
            perOperationNs.push_back(ns / kBatch);
            totalNs += ns;
            operations += kBatch;
        }
        return true;
    }

    double Median() const { return bench::Median(perOperationNs); }
    double Mean() const { return operations == 0 ? 0 : totalNs / static_cast<double>(operations); }
};

// The CPU that the target's thread runs on, asked through the proxy; -1 if unknown.
int TargetCpu() {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(EchoProxy(), &in) != STATUS_OK) return -1;
    AParcel* out = nullptr;
    int32_t cpu = -1;
    if (AIBinder_transact(EchoProxy(), kWhere, &in, &out, 0) == STATUS_OK)
        AParcel_readInt32(out, &cpu);
    AParcel_delete(out);
    return cpu;
}

bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Round trips between this thread and a partner for one slice; with `cpus`, the two
// threads run on those two CPUs.
bool PingPong(Batches& batches, std::chrono::nanoseconds spin, const int* cpus = nullptr) {
    Bell ping;
    Bell pong;
    std::atomic<bool> stop{false};
    cpu_set_t mask;
    if (cpus != nullptr) {
        if (sched_getaffinity(0, sizeof(mask), &mask) != 0 || !PinTo(cpus[0])) return false;
    }
    std::thread partner([&] {
        if (cpus != nullptr) PinTo(cpus[1]);
        uint32_t seen = 0;
        for (;;) {
            seen = ping.WaitPast(seen, spin);
            if (stop.load(std::memory_order_relaxed)) return;
            pong.Ring();
        }
    });
    uint32_t seen = pong.Seen();
    ping.Ring();  // a first exchange, untimed: the partner is running
    seen = pong.WaitPast(seen, spin);
    batches.Slice([&](int) {
        ping.Ring();
        seen = pong.WaitPast(seen, spin);
        return true;
    });
    stop.store(true, std::memory_order_relaxed);
    ping.Ring();
    partner.join();
    return cpus == nullptr || sched_setaffinity(0, sizeof(mask), &mask) == 0;
}

bool SyncCalls(Batches& batches) {
    AIBinder* proxy = EchoProxy();
    return batches.Slice([proxy](int i) { return Call(proxy, 0, i); });
}

// Oneway sends in bursts that fit the target's oneway space, with an untimed wait for the
// target to drain it after each.
bool OnewaySends(Batches& batches) {
    AIBinder* proxy = EchoProxy();
    constexpr uint64_t kBurst = 1024;
    const double until = batches.totalNs + std::chrono::duration<double, std::nano>(kSlice).count();
    bool ok = true;
    while (ok && batches.totalNs < until) {
        ok = batches.Slice([proxy](int i) { return Call(proxy, FLAG_ONEWAY, i); }, kSlice, kBurst);
        AHostBinder_waitForIdle();
    }
    return ok;
}

// A round's synchronous calls, then the ping-pong on the two CPUs they ran on, and the
// ratio of the two; no ratio when the caller and the target's thread shared a CPU.
bool PairedRound(Batches& sync, Batches& paired, std::vector<double>& ratios) {
    const size_t start = sync.perOperationNs.size();
    if (!SyncCalls(sync)) return false;
    const int cpus[] = {sched_getcpu(), TargetCpu()};
    if (cpus[1] < 0) return false;
    if (cpus[0] == cpus[1]) return true;
    Batches round;
    if (!PingPong(round, kPingPongSpin, cpus)) return false;
    Batches calls;
    calls.perOperationNs.assign(sync.perOperationNs.begin() + start, sync.perOperationNs.end());
    ratios.push_back(calls.Median() / round.Median());
    paired.perOperationNs.insert(paired.perOperationNs.end(), round.perOperationNs.begin(),
                                 round.perOperationNs.end());
    paired.totalNs += round.totalNs;
    paired.operations += round.operations;
    return true;
}

void BM_HostBinderHandoff(benchmark::State& state) {
    Batches sync, oneway, spin, futex, paired;
    std::vector<double> ratios;
    bool ok = true;
    for (auto _ : state) {
        ok = Call(EchoProxy(), 0, 0);  // the pool's first thread exists before timing starts
        for (int round = 0; ok && round < kRounds; ++round) {
            ok = PairedRound(sync, paired, ratios) && OnewaySends(oneway) &&
                 PingPong(spin, kPingPongSpin) && PingPong(futex, std::chrono::nanoseconds{0});
        }
    }
    if (!ok) {
        state.SkipWithError("a transaction failed");
        return;
    }
    const std::pair<const char*, Batches*> figures[] = {{"sync", &sync},
                                                        {"oneway", &oneway},
                                                        {"spin_pingpong", &spin},
                                                        {"futex_pingpong", &futex},
                                                        {"paired_pingpong", &paired}};
    for (const auto& [name, batches] : figures) {
        state.counters[std::string(name) + "_ns"] = batches->Median();
        state.counters[std::string(name) + "_mean_ns"] = batches->Mean();
    }
    state.counters["cpus"] = AvailableCpus();
    state.counters["paired_rounds"] = static_cast<double>(ratios.size());
    state.counters["sync_over_paired"] = Median(ratios);
}

BENCHMARK(BM_HostBinderHandoff)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvr::cerulix::bench

BENCHMARK_MAIN();
