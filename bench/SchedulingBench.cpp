// What the library costs on top of the IPC it must make, measured over the host binder
// against the in-bench service (BenchService.h). Every figure is meant to be read as a
// ratio to another figure of the same run; scripts/bench.sh prints them with their
// targets. Absolute times depend on the machine and are only reported.
//
// Per-session benchmarks time every session on its own and report the median and the
// 99th percentile (less what the clock reading itself costs) beside Google Benchmark's
// mean. Heap allocations are counted apart from the timing (BM_Allocations).

#include <benchmark/benchmark.h>

#include <android/binder_process.h>
#include <cerulix_scheduling/NpuScheduling.h>
#include <hostbinder/HostBinder.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "BenchService.h"
#include "LocalCache.h"
#include "LocalCacheWriter.h"
#include "SchedulingClient.h"
#include "Tracing.h"

namespace zvr::cerulix::bench {

using zvr::cerulix::testing::ThreadAllocations;

namespace {

using zvr::cerulix::scheduling::ClientContext;
using zvr::cerulix::scheduling::LocalCacheWriter;
using zvr::cerulix::scheduling::SchedulingClient;
using Clock = std::chrono::steady_clock;

// The service process's binder threads. Set before the first transaction: the host pool
// only grows, one thread whenever work arrives and no thread is idle, up to this bound.
constexpr uint32_t kServiceThreads = 4;
// Twice as many callers as service threads: every thread is busy and another busy call
// is always queued, so a notification waits behind them for a thread.
constexpr int kBusyCallers = 2 * kServiceThreads;

// Oneway calls queue on the service object up to a bound (4096 by default); a session
// loop outruns the service, and a notification beyond the bound fails, which makes the
// library drop its proxy. So iterations run in paces of this many, and between paces,
// with the timer stopped, the benchmark waits until the service has handled every
// notification sent: its own count, not AHostBinder_waitForIdle(), which never returns
// while busy calls keep the binder from being idle. The bound keeps its default: a pace
// queues at most 512 notifications.
constexpr int kIterationsPerPace = 256;
constexpr std::chrono::milliseconds kPatience{10000};

constexpr int32_t kPriority = 5;
constexpr int32_t kReason = 1;
constexpr int32_t kInferenceResult = 0;
constexpr int32_t kAllowedOffset = 2;
// Cached and allowed (for others than the proxy process itself).
constexpr int32_t kAllowedUid = 10001;
// Cached denials: kDeniedUidBase, kDeniedUidBase + 1, ...
constexpr int32_t kDeniedUidBase = 1000000;
// Pushed to a cache that does not hold them: kPushedUidBase, kPushedUidBase + 1, ...
constexpr int32_t kPushedUidBase = 3000000;
// Never cached: the service decides.
constexpr int32_t kUncachedUid = 30001;
// How many UIDs the cache holds where a figure does not vary it.
constexpr int kCachedUids = 16;

std::shared_ptr<BenchService> gService;
// The generated proxy the raw floors call directly.
std::shared_ptr<IVxScheduling> gProxy;

// `count` denials; the last one is for LastDeniedUid(count).
std::vector<SchedulingConfig> Denials(int count) {
    std::vector<SchedulingConfig> configs;
    for (int i = 0; i < count; ++i) configs.push_back(Config(kDeniedUidBase + i, 1, false));
    return configs;
}

int32_t LastDeniedUid(int count) {
    return kDeniedUidBase + count - 1;
}

// kCachedUids records, the allowed UID last.
std::vector<SchedulingConfig> SessionCache() {
    std::vector<SchedulingConfig> configs = Denials(kCachedUids - 1);
    configs.push_back(Config(kAllowedUid, kAllowedOffset, true));
    return configs;
}

// Replaces the cache's records, as registration and pushes would, and keeps it enabled.
void SetCache(const std::vector<SchedulingConfig>& configs) {
    const std::shared_ptr<ClientContext> owner = SchedulingClient::GetInstance().GetContextForTest();
    LocalCacheWriter writer(*owner);
    writer.Clear();
    writer.MergeIntoLocalCache(configs);
    writer.Publish(true);
}

// Of the CPU time the machine's CPUs wanted to run while it lives, the share that the
// hypervisor gave to other guests instead (steal, against steal plus busy time in
// /proc/stat), reported as the counter cpu_stolen. On a shared host this is what makes
// one run's figures differ from another's.
class StealMeter {
  public:
    explicit StealMeter(benchmark::State& state) : state_(state), start_(Read()) {}
    ~StealMeter() {
        const Times end = Read();
        const double steal = static_cast<double>(end.steal - start_.steal);
        const double wanted = steal + static_cast<double>(end.busy - start_.busy);
        state_.counters["cpu_stolen"] = wanted > 0 ? steal / wanted : 0.0;
    }

  private:
    struct Times {
        uint64_t busy = 0;
        uint64_t steal = 0;
    };

    static Times Read() {
        Times times;
        if (std::FILE* stat = std::fopen("/proc/stat", "r")) {
            // user nice system idle iowait irq softirq steal
            unsigned long long v[8] = {};
            if (std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                            &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
                times.busy = v[0] + v[1] + v[2] + v[5] + v[6];
                times.steal = v[7];
            }
            std::fclose(stat);
        }
        return times;
    }

    benchmark::State& state_;
    const Times start_;
};

// Log-linear latency histogram: exact below 512 ns, then 256 buckets per power of two
// (under 0.4 % error). Fixed size, so recording allocates nothing.
class LatencyHistogram {
  public:
    void Add(uint64_t ns) {
        ++buckets_[Index(ns)];
        ++count_;
        max_ = std::max(max_, ns);
    }

    void Add(const LatencyHistogram& other) {
        for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
        count_ += other.count_;
        max_ = std::max(max_, other.max_);
    }

    uint64_t Count() const { return count_; }
    uint64_t Max() const { return max_; }

    double Quantile(double q) const {
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
        uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= rank) return Value(i);
        }
        return 0;
    }

  private:
    static constexpr uint64_t kLinear = 512;
    static constexpr int kFirstExponent = 9;  // 2^9 = kLinear
    static constexpr uint64_t kSubBuckets = 256;
    static constexpr int kLastExponent = 40;

    static std::size_t Index(uint64_t v) {
        if (v < kLinear) return v;
        int e = 63 - __builtin_clzll(v);
        if (e > kLastExponent) {
            e = kLastExponent;
            v = (uint64_t{2} << kLastExponent) - 1;
        }
        return kLinear + (e - kFirstExponent) * kSubBuckets + ((v >> (e - 8)) & (kSubBuckets - 1));
    }

    static double Value(std::size_t i) {
        if (i < kLinear) return static_cast<double>(i);
        const std::size_t rest = i - kLinear;
        const int e = static_cast<int>(rest / kSubBuckets) + kFirstExponent;
        const double width = static_cast<double>(uint64_t{1} << (e - 8));
        return static_cast<double>(uint64_t{1} << e) + (rest % kSubBuckets) * width + width / 2;
    }

    std::vector<uint32_t> buckets_ =
            std::vector<uint32_t>(kLinear + (kLastExponent - kFirstExponent + 1) * kSubBuckets);
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

// What one clock reading adds to a timed interval; subtracted from reported session times.
double gTimerNs = 0;

double MeasureTimerOverhead() {
    LatencyHistogram histogram;
    for (int i = 0; i < 100000; ++i) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = Clock::now();
        histogram.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    return histogram.Quantile(0.5);
}

// Times of one kind of session, each timed on its own.
struct SessionStats {
    LatencyHistogram histogram;

    template <typename Session>
    bool Time(Session& session) {
        const Clock::time_point start = Clock::now();
        const bool ok = session();
        const Clock::time_point end = Clock::now();
        histogram.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        return ok;
    }

    double Median() const { return std::max(0.0, histogram.Quantile(0.5) - gTimerNs); }

    void Report(benchmark::State& state, const std::string& prefix) const {
        state.counters[prefix + "median_ns"] = Median();
        state.counters[prefix + "p99_ns"] = std::max(0.0, histogram.Quantile(0.99) - gTimerNs);
    }
};

// Paces oneway calls: see kIterationsPerPace.
class Pacer {
  public:
    Pacer(benchmark::State& state, uint64_t notificationsPerIteration)
        : state_(state),
          perIteration_(notificationsPerIteration),
          expected_(gService->Notifications()) {}

    // After each iteration; false once the benchmark must stop.
    bool Step() {
        expected_ += perIteration_;
        if (++inPace_ < kIterationsPerPace) return true;
        inPace_ = 0;
        state_.PauseTiming();
        const bool ok = Drain();
        state_.ResumeTiming();
        return ok;
    }

    // After the loop: every notification sent must arrive.
    void Finish() {
        if (!failed_) Drain();
    }

    void Fail(const char* why) {
        state_.SkipWithError(why);
        failed_ = true;
    }

  private:
    bool Drain() {
        if (!gService->WaitForNotifications(expected_, kPatience)) {
            Fail("notifications went missing: a oneway call failed");
        }
        return !failed_;
    }

    benchmark::State& state_;
    const uint64_t perIteration_;
    uint64_t expected_;
    int inPace_ = 0;
    bool failed_ = false;
};

// One session per iteration.
template <typename Session>
void RunSessions(benchmark::State& state, uint64_t notifications, Session session) {
    SessionStats stats;
    Pacer pacer(state, notifications);
    for (auto _ : state) {
        if (!stats.Time(session)) {
            pacer.Fail("a session failed");
            break;
        }
        if (!pacer.Step()) break;
    }
    pacer.Finish();
    stats.Report(state, "session_");
}

// Floor sessions and library sessions in alternating blocks of `block` sessions, so that
// whatever the shared machine does is spread over both kinds alike; the ratio of their
// medians is the figure. Oneway-only sessions alternate in blocks of a pace: within a
// block their calls follow each other as in a loop of one kind alone, whereas single
// sessions in turn would each overlap the service draining the other kind's calls.
// Sessions with a decision call alternate one by one: their time is the round trip's,
// whose wake-up latencies drift more than anything else here.
template <typename Floor, typename Session>
void RunAlternating(benchmark::State& state, uint64_t notifications, uint64_t block, Floor floor,
                    Session session) {
    SessionStats floorStats;
    SessionStats sessionStats;
    Pacer pacer(state, notifications);
    uint64_t iteration = 0;
    for (auto _ : state) {
        const bool sessionBlock = (iteration++ / block) % 2 == 1;
        if (!(sessionBlock ? sessionStats.Time(session) : floorStats.Time(floor))) {
            pacer.Fail("a session failed");
            break;
        }
        if (!pacer.Step()) break;
    }
    pacer.Finish();
    floorStats.Report(state, "floor_");
    sessionStats.Report(state, "session_");
    state.counters["ratio"] =
            floorStats.Median() > 0 ? sessionStats.Median() / floorStats.Median() : 0;
}

bool LibrarySession(int32_t uid) {
    NpuSchedulingSessionHandle handle = nullptr;
    if (NpuSchedulingAcquireSession(uid, kPriority, kReason, &handle) != 0) return false;
    return NpuSchedulingReleaseSession(handle, kInferenceResult) == 0;
}

// Settles the property with the service's answer (the first call asks it).
bool SettleStrictUidTracking() {
    int enabled = 0;
    return NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0 &&
           SchedulingClient::GetInstance().GetContextForTest()->globalPropsFetched.load();
}

// ---------------------------------------------------------------------------------------
// Service path: a UID the cache does not hold, so the service decides. The floor is the
// decision call and the end notification made directly on the proxy.

bool ServicePathFloor() {
    static const int32_t proxyUid = static_cast<int32_t>(getuid());
    SchedulingDecision decision;
    if (!gProxy->getSchedulingDecision(kUncachedUid, proxyUid, kPriority, kReason, &decision).isOk()) {
        return false;
    }
    return gProxy
            ->triggerInferenceCallback(SchedulingClient::INFERENCE_END, kUncachedUid, kPriority,
                                       decision.effectivePriority, kInferenceResult)
            .isOk();
}

void BM_ServicePath(benchmark::State& state) {
    StealMeter steal(state);
    SetCache(SessionCache());
    RunAlternating(state, 1, 1, ServicePathFloor, [] { return LibrarySession(kUncachedUid); });
}

// ---------------------------------------------------------------------------------------
// Cache path: a cached, allowed UID; the session sends a start and an end notification,
// and so does the floor, directly on the proxy.

bool CachePathFloor() {
    constexpr int32_t effective = kPriority + kAllowedOffset;
    return gProxy->triggerInferenceCallback(SchedulingClient::INFERENCE_START, kAllowedUid,
                                            kPriority, effective, kReason)
                   .isOk() &&
           gProxy->triggerInferenceCallback(SchedulingClient::INFERENCE_END, kAllowedUid, kPriority,
                                            effective, kInferenceResult)
                   .isOk();
}

void BM_CachePath(benchmark::State& state) {
    StealMeter steal(state);
    SetCache(SessionCache());
    RunAlternating(state, 2, kIterationsPerPace, CachePathFloor,
                   [] { return LibrarySession(kAllowedUid); });
}

// The cache path while every service thread is held by other threads' slow decisions.
void BM_CachePathSessionBusyService(benchmark::State& state) {
    StealMeter steal(state);
    SetCache(SessionCache());
    BusyLoad load(kBusyCallers);
    // Until every caller has had a call answered: the pool has grown to its bound.
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (load.Calls() < static_cast<uint64_t>(kBusyCallers)) {
        if (Clock::now() > deadline) {
            state.SkipWithError("the busy calls are not answered");
            return;
        }
        std::this_thread::sleep_for(kBusyDecisionTime);
    }
    const uint64_t callsBefore = load.Calls();
    const Clock::time_point start = Clock::now();
    RunSessions(state, 2, [] { return LibrarySession(kAllowedUid); });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double busyCalls = static_cast<double>(load.Calls() - callsBefore);
    load.Stop();
    // About 1 while every service thread was busy throughout.
    state.counters["service_busy_fraction"] =
            busyCalls * std::chrono::duration<double>(kBusyDecisionTime).count() /
            (seconds * kServiceThreads);
}

// ---------------------------------------------------------------------------------------
// Decisions answered by the cache: a denial sends nothing and logs nothing.

void BM_CachedDecision(benchmark::State& state) {
    StealMeter steal(state);
    const int cached = static_cast<int>(state.range(0));
    SetCache(Denials(cached));
    const int32_t uid = LastDeniedUid(cached);
    SchedulingClient& client = SchedulingClient::GetInstance();
    if (client.GetSchedulingDecision(uid, kPriority, kReason).first != 0) {
        state.SkipWithError("the cached UID is not a denial");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.GetSchedulingDecision(uid, kPriority, kReason));
    }
    state.SetItemsProcessed(state.iterations());
}

// Pushes of UIDs that the cache does not hold (it holds the 16 session records).
//
// The host binder bounds a transaction at 1 MB, as a device does. A record takes 24 bytes
// of a parcel, so one push through it holds at most about 43,000 records. Pushes of any
// size are also delivered straight to the listener object on a thread of the benchmark's
// own, as a binder thread delivers them once it has read the transaction: that is the
// library's whole part of a push.

std::vector<SchedulingConfig> NewUids(int count) {
    std::vector<SchedulingConfig> configs;
    for (int i = 0; i < count; ++i) configs.push_back(Config(kPushedUidBase + i, 3, false));
    return configs;
}

// Spins until the cache read of a decision finds `uid`; false after kPatience.
bool WaitUntilCached(ClientContext& context, int32_t uid) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!zvr::cerulix::scheduling::LookUpLocalCache(context, uid, kPriority).found) {
        if (Clock::now() > deadline) return false;
        // Leaves the core to a merge that may run on its other hardware thread.
        for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
    }
    return true;
}

// Returns once the writer that merges a push has finished, the second copy included.
void WaitForCacheWriters(ClientContext& context) {
    zvr::cerulix::scheduling::LocalCacheWriter writer(context);
}

// Delivers pushes to the client's listener object on a thread of its own.
class DirectPusher {
  public:
    DirectPusher()
        : listener_(SchedulingClient::GetInstance().GetListenerForTest()),
          thread_([this] { Run(); }) {}
    ~DirectPusher() {
        stop_.store(true);
        thread_.join();
    }

    bool HasListener() const { return listener_ != nullptr; }

    // Starts delivering `batch`, which must stay alive until Wait() returns.
    void Deliver(const std::vector<SchedulingConfig>& batch) {
        batch_.store(&batch, std::memory_order_relaxed);
        requested_.fetch_add(1, std::memory_order_release);
    }

    // Until the last delivery has returned.
    void Wait() const {
        while (delivered_.load(std::memory_order_acquire) != requested_.load()) {
            std::this_thread::yield();
        }
    }

  private:
    void Run() {
        uint64_t seen = 0;
        while (!stop_.load()) {
            const uint64_t requested = requested_.load(std::memory_order_acquire);
            if (requested == seen) {
                std::this_thread::yield();
                continue;
            }
            (void)listener_->onConfigChanged(*batch_.load(std::memory_order_relaxed));
            seen = requested;
            delivered_.store(seen, std::memory_order_release);
        }
    }

    const std::shared_ptr<zvr::cerulix::scheduling::ConfigChangeListenerImpl> listener_;
    std::atomic<const std::vector<SchedulingConfig>*> batch_{nullptr};
    std::atomic<uint64_t> requested_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Minor page faults of the process so far.
double PageFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// From the push's delivery to the listener to the moment the cache read of a decision
// finds the push's last record: the merge and the swap. Pushes of kPushSizes take turns
// within the one benchmark, so that the ratio of their medians comes from the same
// minutes of the machine. Each push starts again from the 16 records (not timed).
constexpr int kPushSizes[] = {1000, 10000, 50000};

void BM_PushToDecision(benchmark::State& state) {
    StealMeter steal(state);
    constexpr std::size_t kSizes = std::size(kPushSizes);
    std::vector<std::vector<SchedulingConfig>> batches;
    for (int size : kPushSizes) batches.push_back(NewUids(size));
    const std::shared_ptr<ClientContext> context =
            SchedulingClient::GetInstance().GetContextForTest();
    DirectPusher pusher;
    if (!pusher.HasListener()) {
        state.SkipWithError("no listener");
        return;
    }
    std::vector<std::vector<double>> times(kSizes);
    double faults = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        const std::size_t k = round++ % kSizes;
        pusher.Wait();
        SetCache(SessionCache());
        const double faultsBefore = PageFaults();
        const Clock::time_point start = Clock::now();
        pusher.Deliver(batches[k]);
        if (!WaitUntilCached(*context, batches[k].back().uid)) {
            state.SkipWithError("the pushed records never arrived");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        faults += PageFaults() - faultsBefore;
        state.SetIterationTime(seconds);
        times[k].push_back(seconds * 1e9);
    }
    pusher.Wait();
    for (std::size_t k = 0; k < kSizes; ++k) {
        state.counters["median_" + std::to_string(kPushSizes[k]) + "_ns"] = Median(times[k]);
    }
    state.counters["page_faults_per_push"] = round == 0 ? 0 : faults / round;
    SetCache(SessionCache());
}

// The same from the service's call through the host binder: marshalling, the delivery to
// a binder thread, unmarshalling, the merge and the swap.
void BM_PushOverBinderToDecision(benchmark::State& state) {
    StealMeter steal(state);
    const int count = static_cast<int>(state.range(0));
    const std::vector<SchedulingConfig> batch = NewUids(count);
    const int32_t last = batch.back().uid;
    const std::shared_ptr<ClientContext> context =
            SchedulingClient::GetInstance().GetContextForTest();
    std::vector<double> times;
    for (auto _ : state) {
        SetCache(SessionCache());
        const Clock::time_point start = Clock::now();
        if (!gService->Push(batch)) {
            state.SkipWithError("the push failed");
            break;
        }
        if (!WaitUntilCached(*context, last)) {
            state.SkipWithError("the pushed records never arrived");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e9);
    }
    WaitForCacheWriters(*context);
    state.counters["median_ns"] = Median(times);
    SetCache(SessionCache());
}

// Cached decisions on 4 threads, each decision timed, while a push of 50,000 new UIDs is
// delivered to the listener (on the calling thread) and merged; the floor is the same threads'
// decisions in windows between the pushes, when nothing is merged. Rounds of: reset to the 16
// records (not recorded), a quiet window (the floor), the push until its writer has finished.
constexpr int kLatencyReaders = 4;
constexpr int kLatencyRounds = 30;
constexpr int kLatencyPushSize = 50000;
constexpr std::chrono::milliseconds kQuietWindow{5};

enum class LatencyPhase { kPreparing, kQuiet, kMerging, kDone };

void ReportLatencies(benchmark::State& state, const std::string& prefix,
                     const LatencyHistogram& histogram) {
    auto net = [](double ns) { return std::max(0.0, ns - gTimerNs); };
    state.counters[prefix + "p50_ns"] = net(histogram.Quantile(0.5));
    state.counters[prefix + "p99_ns"] = net(histogram.Quantile(0.99));
    state.counters[prefix + "p999_ns"] = net(histogram.Quantile(0.999));
    state.counters[prefix + "max_ns"] = net(static_cast<double>(histogram.Max()));
    state.counters[prefix + "samples"] = static_cast<double>(histogram.Count());
}

void BM_DecisionsDuringPush(benchmark::State& state) {
    StealMeter steal(state);
    const std::vector<SchedulingConfig> batch = NewUids(kLatencyPushSize);
    const int32_t deniedUid = LastDeniedUid(kCachedUids - 1);
    const std::shared_ptr<ClientContext> context =
            SchedulingClient::GetInstance().GetContextForTest();
    std::atomic<LatencyPhase> phase{LatencyPhase::kPreparing};
    std::vector<LatencyHistogram> quiet(kLatencyReaders);
    std::vector<LatencyHistogram> merging(kLatencyReaders);
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kLatencyReaders; ++t) {
        readers.emplace_back([&, t] {
            SchedulingClient& client = SchedulingClient::GetInstance();
            ready.fetch_add(1);
            for (;;) {
                const LatencyPhase before = phase.load(std::memory_order_acquire);
                if (before == LatencyPhase::kDone) break;
                const Clock::time_point start = Clock::now();
                benchmark::DoNotOptimize(
                        client.GetSchedulingDecision(deniedUid, kPriority, kReason));
                const Clock::time_point end = Clock::now();
                const LatencyPhase after = phase.load(std::memory_order_acquire);
                const uint64_t ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
                // A decision that overlapped a merge at either end counts as during it.
                if (before == LatencyPhase::kMerging || after == LatencyPhase::kMerging) {
                    merging[t].Add(ns);
                } else if (before == LatencyPhase::kQuiet && after == LatencyPhase::kQuiet) {
                    quiet[t].Add(ns);
                }
            }
        });
    }
    while (ready.load() < kLatencyReaders) std::this_thread::yield();
    const std::shared_ptr<zvr::cerulix::scheduling::ConfigChangeListenerImpl> listener =
            SchedulingClient::GetInstance().GetListenerForTest();
    for (auto _ : state) {
        for (int round = 0; round < kLatencyRounds && !state.error_occurred(); ++round) {
            phase.store(LatencyPhase::kPreparing, std::memory_order_release);
            SetCache(SessionCache());
            phase.store(LatencyPhase::kQuiet, std::memory_order_release);
            std::this_thread::sleep_for(kQuietWindow);
            phase.store(LatencyPhase::kMerging, std::memory_order_release);
            // Returns once both copies are merged.
            if (listener == nullptr || !listener->onConfigChanged(batch).isOk() ||
                !zvr::cerulix::scheduling::LookUpLocalCache(*context, batch.back().uid, kPriority)
                         .found) {
                state.SkipWithError("the push did not arrive");
            }
        }
    }
    phase.store(LatencyPhase::kDone, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    LatencyHistogram quietAll;
    LatencyHistogram mergingAll;
    for (int t = 0; t < kLatencyReaders; ++t) {
        quietAll.Add(quiet[t]);
        mergingAll.Add(merging[t]);
    }
    ReportLatencies(state, "quiet_", quietAll);
    ReportLatencies(state, "merging_", mergingAll);
    SetCache(SessionCache());
}

// Heap in use by the whole process, from the allocator's own count.
double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Heap bytes per cached record at N records (both copies of the records and their index):
// the heap in use with the N records less with none, over N. The records are merged as a
// push merges them. Beside it, the size of one record.
void BM_MemoryPerRecord(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<SchedulingConfig> records = NewUids(count);
    for (auto _ : state) {
        SetCache({});
        const double before = HeapInUse();
        SetCache(records);
        state.counters["bytes_per_record"] = (HeapInUse() - before) / count;
    }
    state.counters["record_bytes"] = sizeof(SchedulingConfig);
    SetCache(SessionCache());
}

// The same cached denials on several threads while the service pushes a configuration
// update, which takes the write side, every millisecond. The thread counts take turns in
// short windows, round after round, and each count's figure is its median window: on a
// shared host whatever slows the machine down for a while then falls on all counts alike.
// Beside it, in the same rounds, the machine's own scaling: each thread scans a private
// copy of the same records, which shares nothing, so its ratio is what the hardware
// gives this run; a lock that scales comes close to it.
constexpr int kScalingThreads[] = {1, 2, 4, 8};
constexpr int kScalingRounds = 15;
constexpr std::chrono::milliseconds kScalingWindow{30};

enum class ScalingWork { kCachedDenial, kPrivateScan };

// Operations per second of `work` on `threads` threads over one window.
double OperationsPerSecond(ScalingWork work, int threads, int32_t uid) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> counts(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            SchedulingClient& client = SchedulingClient::GetInstance();
            const std::vector<SchedulingConfig> records = Denials(kCachedUids);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t operations = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) {
                    if (work == ScalingWork::kCachedDenial) {
                        benchmark::DoNotOptimize(
                                client.GetSchedulingDecision(uid, kPriority, kReason));
                    } else {
                        const SchedulingConfig* found = nullptr;
                        benchmark::DoNotOptimize(records.data());
                        for (const SchedulingConfig& record : records) {
                            if (record.uid == uid) {
                                found = &record;
                                break;
                            }
                        }
                        benchmark::DoNotOptimize(found);
                    }
                }
                operations += 64;
            }
            counts[t] = operations;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kScalingWindow);
    stop.store(true, std::memory_order_relaxed);
    const Clock::time_point end = Clock::now();
    for (std::thread& worker : workers) worker.join();
    uint64_t total = 0;
    for (uint64_t count : counts) total += count;
    return static_cast<double>(total) / std::chrono::duration<double>(end - start).count();
}

void BM_ReadSideScaling(benchmark::State& state) {
    StealMeter steal(state);
    const int32_t uid = LastDeniedUid(kCachedUids);
    SetCache(Denials(kCachedUids));
    if (!gService->StartPushing(Config(kDeniedUidBase, 0, false), std::chrono::milliseconds(1))) {
        state.SkipWithError("no listener registered");
        return;
    }
    const Clock::time_point pushStart = Clock::now();
    constexpr std::size_t kCounts = std::size(kScalingThreads);
    std::vector<std::vector<double>> denials(kCounts);
    std::vector<std::vector<double>> privateScans(kCounts);
    for (auto _ : state) {
        for (int round = 0; round < kScalingRounds; ++round) {
            // Forwards, then backwards: no count always follows the same one.
            for (std::size_t i = 0; i < kCounts; ++i) {
                const std::size_t k = round % 2 == 0 ? i : kCounts - 1 - i;
                const int threads = kScalingThreads[k];
                denials[k].push_back(OperationsPerSecond(ScalingWork::kCachedDenial, threads, uid));
                privateScans[k].push_back(
                        OperationsPerSecond(ScalingWork::kPrivateScan, threads, uid));
            }
        }
    }
    const auto [pushes, failures] = gService->StopPushing();
    if (failures != 0) state.SkipWithError("a configuration push failed");
    state.counters["pushes_per_s"] = static_cast<double>(pushes) /
                                     std::chrono::duration<double>(Clock::now() - pushStart).count();
    auto median = [](std::vector<double>& r) {
        std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
        return r[r.size() / 2];
    };
    for (std::size_t k = 0; k < kCounts; ++k) {
        const std::string threads = std::to_string(kScalingThreads[k]);
        state.counters["threads_" + threads + "_per_s"] = median(denials[k]);
        state.counters["private_threads_" + threads + "_per_s"] = median(privateScans[k]);
    }
}

// ---------------------------------------------------------------------------------------
// Fixed costs.

void BM_TraceScopeHalOff(benchmark::State& state) {
    StealMeter steal(state);
    for (auto _ : state) {
        vxscheduling::TraceScope scope("benchmark section");
    }
}

void BM_GetEffectivePriority(benchmark::State& state) {
    StealMeter steal(state);
    SetCache(SessionCache());
    NpuSchedulingSessionHandle handle = nullptr;
    if (NpuSchedulingAcquireSession(kAllowedUid, kPriority, kReason, &handle) != 0) {
        state.SkipWithError("no session");
        return;
    }
    int priority = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NpuSchedulingGetEffectivePriority(handle, &priority));
    }
    NpuSchedulingReleaseSession(handle, kInferenceResult);
    AHostBinder_waitForIdle();
}

void BM_IsStrictUidTrackingSettled(benchmark::State& state) {
    StealMeter steal(state);
    if (!SettleStrictUidTracking()) {
        state.SkipWithError("the property did not settle");
        return;
    }
    int enabled = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NpuSchedulingIsStrictUidTrackingEnabled(&enabled));
    }
}

// ---------------------------------------------------------------------------------------
// Heap allocations per operation on the calling thread. Each kind runs on its own, every
// operation on an idle service (the wait is not counted), so that the host binder's own
// allocations repeat the same way for a floor and for the library session that makes the
// same calls: their difference is what the library itself allocates.

constexpr int kCountedOperations = 4096;

template <typename Operation>
double AllocationsPerOperation(Operation operation, bool* ok) {
    uint64_t allocations = 0;
    for (int i = 0; i < kCountedOperations; ++i) {
        const uint64_t before = ThreadAllocations();
        *ok = operation() && *ok;
        allocations += ThreadAllocations() - before;
        AHostBinder_waitForIdle();
    }
    return static_cast<double>(allocations) / kCountedOperations;
}

void BM_Allocations(benchmark::State& state) {
    SetCache(SessionCache());
    SchedulingClient& client = SchedulingClient::GetInstance();
    const int32_t deniedUid = LastDeniedUid(kCachedUids - 1);
    bool ok = SettleStrictUidTracking();
    for (auto _ : state) {
        const double serviceFloor = AllocationsPerOperation(ServicePathFloor, &ok);
        const double serviceSession =
                AllocationsPerOperation([] { return LibrarySession(kUncachedUid); }, &ok);
        const double cacheFloor = AllocationsPerOperation(CachePathFloor, &ok);
        const double cacheSession =
                AllocationsPerOperation([] { return LibrarySession(kAllowedUid); }, &ok);
        state.counters["service_path_floor"] = serviceFloor;
        state.counters["service_path_session"] = serviceSession;
        state.counters["service_path_library"] = serviceSession - serviceFloor;
        state.counters["cache_path_floor"] = cacheFloor;
        state.counters["cache_path_session"] = cacheSession;
        state.counters["cache_path_library"] = cacheSession - cacheFloor;
        state.counters["cached_denial"] = AllocationsPerOperation(
                [&] {
                    return client.GetSchedulingDecision(deniedUid, kPriority, kReason).first == 0;
                },
                &ok);
        state.counters["settled_property_read"] = AllocationsPerOperation(
                [] {
                    int enabled = 0;
                    return NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0;
                },
                &ok);
    }
    if (!ok) state.SkipWithError("an operation failed");
}

BENCHMARK(BM_ServicePath)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CachePath)->UseRealTime()->MinTime(1);
BENCHMARK(BM_CachePathSessionBusyService)->UseRealTime()->MinTime(1);
BENCHMARK(BM_CachedDecision)->Arg(1)->Arg(16)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_PushToDecision)->UseManualTime()->MinTime(3);
BENCHMARK(BM_PushOverBinderToDecision)->Arg(1000)->Arg(10000)->Arg(40000)->UseManualTime()->MinTime(1);
BENCHMARK(BM_DecisionsDuringPush)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MemoryPerRecord)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1);
BENCHMARK(BM_ReadSideScaling)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TraceScopeHalOff);
BENCHMARK(BM_GetEffectivePriority);
BENCHMARK(BM_IsStrictUidTrackingSettled);
BENCHMARK(BM_Allocations)->Iterations(1)->UseRealTime();

int AvailableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return static_cast<int>(std::thread::hardware_concurrency());
    }
    return CPU_COUNT(&set);
}

bool SetUp() {
    if (!ABinderProcess_setThreadPoolMaxThreadCount(kServiceThreads)) {
        std::fprintf(stderr, "cannot bound the binder thread pool\n");
        return false;
    }
    gService = ndk::SharedRefBase::make<BenchService>();
    if (!RegisterService(gService) || (gProxy = LookUpService()) == nullptr) {
        std::fprintf(stderr, "cannot register the benchmark service\n");
        return false;
    }
    // Registers the client's listener, which the read-side figure's pushes go to.
    std::vector<int> uids;
    for (const SchedulingConfig& config : SessionCache()) uids.push_back(config.uid);
    if (NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) != 0) {
        std::fprintf(stderr, "cannot enable the local cache\n");
        return false;
    }
    gTimerNs = MeasureTimerOverhead();
    benchmark::AddCustomContext("timer_overhead_ns", std::to_string(gTimerNs));
    benchmark::AddCustomContext("cpus_available", std::to_string(AvailableCpus()));
    benchmark::AddCustomContext("service_threads", std::to_string(kServiceThreads));
    benchmark::AddCustomContext("busy_callers", std::to_string(kBusyCallers));
    return true;
}

void TearDown() {
    NpuSchedulingDisableLocalCache();
    AHostBinder_waitForIdle();
    gProxy.reset();
    AHostBinder_clearServices();
}

}  // namespace
}  // namespace zvr::cerulix::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!zvr::cerulix::bench::SetUp()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zvr::cerulix::bench::TearDown();
    return 0;
}
