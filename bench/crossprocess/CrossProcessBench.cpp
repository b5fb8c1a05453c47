// The session figures with the service in a process of its own, over whichever binder is
// linked: over a platform's binder what a user runs, over the host binder the same code
// beside the host benchmarks. Each figure is a ratio to the raw calls of the same run,
// library and raw work taking turns, medians over many repetitions:
//
//   BM_CrossServicePath    acquire answered by the service + release / a raw decision and
//                          a raw oneway end, through the generated proxy
//   BM_CrossCachePath      cache-path acquire + release / two raw oneway sends
//   BM_CrossPushToVisible  from the service's push call until a decision answers from the
//                          pushed record / until a listener that only counts received it
//   BM_CrossFirstDecision  a fresh process's first decision (lookup, conversion, call) /
//                          a raw checkService and a raw decision, each in a new process

#include <benchmark/benchmark.h>

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <cerulix_reference/TransactionBounds.h>
#include <cerulix_scheduling/NpuScheduling.h>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchServiceProcess.h"
#include "ServiceInstance.h"
#include "Sessions.h"
#include "cerulix_reference/ChildProcess.h"

namespace zvr::cerulix::bench {
namespace {

using reference::kChildFd;
using reference::ReadFromChild;
using reference::Reap;
using reference::SpawnSelf;

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;

constexpr int kPushSizes[] = {1000, 20000};
static_assert(static_cast<std::size_t>(kPushSizes[std::size(kPushSizes) - 1]) <=
                      reference::kLargestPushRecords,
              "a push larger than a device's oneway space carries");
constexpr int kPushRounds = 60;
// A push that found the listener's oneway space still held by the previous one is sent again.
constexpr int kPushAttempts = 20;
constexpr int kFirstDecisionRounds = 40;
constexpr int kChildTimeoutMs = 60000;
constexpr char kFirstDecisionFlag[] = "--first-decision";

std::unique_ptr<BenchServiceProcess> gServiceProcess;
std::unique_ptr<ControlNotifications> gNotifications;

// The raw floor of a push: a listener that only counts the records it received.
class CountingListener : public BnConfigChangeListener {
  public:
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>& configs) override {
        received_.fetch_add(configs.size(), std::memory_order_release);
        return ndk::ScopedAStatus::ok();
    }
    uint64_t Received() const { return received_.load(std::memory_order_acquire); }

  private:
    std::atomic<uint64_t> received_{0};
};

std::shared_ptr<CountingListener> gCounting;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
}

// The control's push call, made on a thread of its own while the caller watches for the
// push's arrival.
class PushRequest {
  public:
    static constexpr int64_t kPending = -2;

    PushRequest(bool toCounting, int count)
        : thread_([this, toCounting, count] {
              int64_t start = -1;
              if (!gServiceProcess->Control()->push(toCounting, kPushedUidBase, count, &start).isOk()) {
                  start = -1;
              }
              start_.store(start, std::memory_order_release);
          }) {}
    ~PushRequest() { Start(); }

    bool Failed() const { return start_.load(std::memory_order_acquire) == -1; }
    // The service's clock just before its push call; -1 when the push failed.
    int64_t Start() {
        if (thread_.joinable()) thread_.join();
        return start_.load(std::memory_order_acquire);
    }

  private:
    std::atomic<int64_t> start_{kPending};
    std::thread thread_;
};

// One push of `count` records to the library's listener (or the counting one) until it is
// visible: nanoseconds from the service's call; -1 when no attempt got through. Counts the
// pushes sent again in `retries`.
double TimePush(bool toCounting, int count, int* retries) {
    SchedulingClient& client = SchedulingClient::GetInstance();
    const int32_t last = kPushedUidBase + count - 1;
    for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
        if (!toCounting && !SetCache(*gNotifications, SessionCacheBeforePush(count))) return -1;
        const uint64_t expected = gCounting->Received() + static_cast<uint64_t>(count);
        // The cache holds `last` as a denial until the push allows it.
        auto arrived = [&] {
            return toCounting ? gCounting->Received() >= expected
                              : client.GetSchedulingDecision(last, kPriority, kReason).first != 0;
        };
        PushRequest request(toCounting, count);
        const Clock::time_point deadline = Clock::now() + kPatience;
        // The clock is read before each look, so that the allowed decision's start
        // notification is no part of the time.
        int64_t end = NowNs();
        bool seen = false;
        while (!(seen = arrived()) && !request.Failed() && Clock::now() < deadline) {
            for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
            end = NowNs();
        }
        const int64_t start = request.Start();
        // Both copies merged before the next push, which may not fit the oneway space
        // before: a fill's disable waits for the push's writer.
        if (!toCounting && !SetCache(*gNotifications, SessionCache())) return -1;
        if (seen && start >= 0) return static_cast<double>(end - start);
        if (start >= 0) return -1;  // sent, but never seen
        ++*retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

void BM_CrossServicePath(benchmark::State& state) {
    RunServicePath(state, *gNotifications, *gNotifications);
}

void BM_CrossCachePath(benchmark::State& state) {
    RunCachePath(state, *gNotifications, *gNotifications);
}

// Library and raw pushes of each size take turns, the order changing every round.
void BM_CrossPushToVisible(benchmark::State& state) {
    StealMeter steal(state);
    constexpr std::size_t kSizes = std::size(kPushSizes);
    std::vector<std::vector<double>> library(kSizes);
    std::vector<std::vector<double>> raw(kSizes);
    int retries = 0;
    for (auto _ : state) {
        for (int round = 0; round < kPushRounds && !state.error_occurred(); ++round) {
            for (std::size_t k = 0; k < kSizes; ++k) {
                for (int turn = 0; turn < 2; ++turn) {
                    const bool toCounting = (turn + round) % 2 == 1;
                    const double ns = TimePush(toCounting, kPushSizes[k], &retries);
                    if (ns < 0) {
                        state.SkipWithError("a push never arrived");
                        break;
                    }
                    (toCounting ? raw : library)[k].push_back(ns);
                }
            }
        }
    }
    for (std::size_t k = 0; k < kSizes; ++k) {
        const std::string size = std::to_string(kPushSizes[k]);
        const double l = Median(library[k]);
        const double r = Median(raw[k]);
        state.counters["library_" + size + "_median_ns"] = l;
        state.counters["raw_" + size + "_median_ns"] = r;
        state.counters["ratio_" + size] = r > 0 ? l / r : 0;
    }
    state.counters["pushes_sent_again"] = retries;
    if (!SetCache(*gNotifications, SessionCache())) state.SkipWithError("cannot fill the cache");
}

// In a fresh process (a child of this one): the first decision through the library, or the
// raw lookup and decision; its nanoseconds written to kChildFd.
int RunFirstDecision(const std::string& kind) {
    std::unique_ptr<BenchServiceProcess> own;
    std::string error;
    if (ServiceRunsInCaller()) {
        // Over the host binder a process reaches only what it registered itself.
        ABinderProcess_setThreadPoolMaxThreadCount(kServiceThreads);
        if ((own = BenchServiceProcess::Start(&error)) == nullptr) {
            std::fprintf(stderr, "first decision: %s\n", error.c_str());
            return 1;
        }
    }
    bool ok = false;
    const Clock::time_point start = Clock::now();
    if (kind == "library") {
        NpuSchedulingSessionHandle handle = nullptr;
        ok = NpuSchedulingAcquireSession(kUncachedUid, kPriority, kReason, &handle) == 0;
        const Clock::time_point end = Clock::now();
        if (ok) ok = NpuSchedulingReleaseSession(handle, kInferenceResult) == 0;
        dprintf(kChildFd, "%lld\n",
                static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    } else {
        gProxy = IVxScheduling::fromBinder(ndk::SpAIBinder(
                AServiceManager_checkService(scheduling::ServiceInstanceName().c_str())));
        SchedulingDecision decision;
        ok = gProxy != nullptr &&
             gProxy->getSchedulingDecision(kUncachedUid, 0, kPriority, kReason, &decision).isOk();
        const Clock::time_point end = Clock::now();
        dprintf(kChildFd, "%lld\n",
                static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        gProxy.reset();
    }
    close(kChildFd);
    return ok ? 0 : 1;
}

// Nanoseconds of one child's first decision of `kind`; -1 when the child failed.
double FirstDecisionInChild(const char* kind) {
    std::string error;
    int readFd = -1;
    // A device's linker binds every symbol at load. With the host's lazy binding the raw
    // path's first calls from this executable would pay the resolver where the library's
    // (built -fno-plt, linked -z now) do not.
    const pid_t pid = SpawnSelf({kFirstDecisionFlag, kind}, {"LD_BIND_NOW=1"}, &readFd, &error);
    if (pid < 0) return -1;
    std::string text;
    const bool read = ReadFromChild(readFd, kChildTimeoutMs, &text);
    const int status = Reap(pid);
    return read && status == 0 ? std::strtod(text.c_str(), nullptr) : -1;
}

void BM_CrossFirstDecision(benchmark::State& state) {
    StealMeter steal(state);
    std::vector<double> library;
    std::vector<double> raw;
    for (auto _ : state) {
        for (int round = 0; round < kFirstDecisionRounds; ++round) {
            const double l = FirstDecisionInChild("library");
            const double r = FirstDecisionInChild("raw");
            if (l < 0 || r < 0) {
                state.SkipWithError("a child's first decision failed");
                break;
            }
            library.push_back(std::max(0.0, l - gTimerNs));
            raw.push_back(std::max(0.0, r - gTimerNs));
        }
    }
    const double l = Median(library);
    const double r = Median(raw);
    state.counters["library_median_ns"] = l;
    state.counters["raw_median_ns"] = r;
    state.counters["ratio"] = r > 0 ? l / r : 0;
}

// In the order they run. The counts keep a run under TCG within a few minutes.
BENCHMARK(BM_CrossServicePath)->UseRealTime()->Iterations(8000);
BENCHMARK(BM_CrossCachePath)->UseRealTime()->Iterations(20 * 2 * kIterationsPerPace);
BENCHMARK(BM_CrossPushToVisible)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CrossFirstDecision)->UseRealTime()->Iterations(1);

bool SetUp() {
    ABinderProcess_setThreadPoolMaxThreadCount(kServiceThreads);
    // Pushes reach the client's listeners on its binder threads.
    ABinderProcess_startThreadPool();
    std::string error;
    if ((gServiceProcess = BenchServiceProcess::Start(&error)) == nullptr) {
        std::fprintf(stderr, "cannot start the benchmark service: %s\n", error.c_str());
        return false;
    }
    gNotifications = std::make_unique<ControlNotifications>(gServiceProcess->Control());
    gProxy = IVxScheduling::fromBinder(ndk::SpAIBinder(
            AServiceManager_checkService(scheduling::ServiceInstanceName().c_str())));
    gCounting = ndk::SharedRefBase::make<CountingListener>();
    const std::vector<int> uids = SessionCacheUids();
    if (gProxy == nullptr || !gServiceProcess->Control()->setCountingListener(gCounting).isOk() ||
        NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) != 0) {
        std::fprintf(stderr, "cannot reach the benchmark service\n");
        return false;
    }
    gTimerNs = MeasureTimerOverhead();
    benchmark::AddCustomContext("binder", CERULIX_BENCH_BINDER);
    benchmark::AddCustomContext("service_in_own_process", ServiceRunsInCaller() ? "no" : "yes");
    benchmark::AddCustomContext("timer_overhead_ns", std::to_string(gTimerNs));
    benchmark::AddCustomContext("cpus_available", std::to_string(AvailableCpus()));
    benchmark::AddCustomContext("service_threads", std::to_string(kServiceThreads));
    return true;
}

}  // namespace
}  // namespace zvr::cerulix::bench

int main(int argc, char** argv) {
    using namespace zvr::cerulix::bench;
    int exitCode = 0;
    if (RunBenchServiceIfAsked(argc, argv, &exitCode)) return exitCode;
    if (argc == 3 && std::strcmp(argv[1], kFirstDecisionFlag) == 0)
        return RunFirstDecision(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!SetUp()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    NpuSchedulingDisableLocalCache();
    // Ends without destroying the service or the listeners while binder threads may still
    // hold them; a service process dies with its parent.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
