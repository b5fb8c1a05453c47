// Pushes of UIDs that the cache does not hold (it holds the 16 session records), until a
// decision answers from them, and decisions while such a push is merged.
//
// The host binder keeps a device's binder buffer, whose oneway transactions into one process
// share half of it: one push holds at most kLargestPushRecords (TransactionBounds.h).
// Pushes are also delivered straight to the
// listener object on a thread of the benchmark's own, as a binder thread delivers them
// once it has read the transaction: that is the library's whole part of a push. The cache
// is filled through the service between pushes (SetCache), and a push's arrival is seen
// through decisions for its last UID, which the cache holds as a denial until the push
// allows it.

#include "SchedulingBench.h"

#include <hostbinder/HostBinder.h>
#include <sys/resource.h>

#include <atomic>
#include <iterator>
#include <thread>

namespace zvr::cerulix::bench {

namespace {

// Delivers pushes to the client's listener object on a thread of its own.
class DirectPusher {
  public:
    DirectPusher() : thread_([this] { Run(); }) {}
    ~DirectPusher() {
        stop_.store(true);
        thread_.join();
    }

    // Starts delivering `batch` to `listener`; both must stay alive until Wait() returns.
    void Deliver(IConfigChangeListener& listener, const std::vector<SchedulingConfig>& batch) {
        listener_.store(&listener, std::memory_order_relaxed);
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
            (void)listener_.load(std::memory_order_relaxed)
                    ->onConfigChanged(*batch_.load(std::memory_order_relaxed));
            seen = requested;
            delivered_.store(seen, std::memory_order_release);
        }
    }

    std::atomic<IConfigChangeListener*> listener_{nullptr};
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

}  // namespace

namespace {

// From the push's delivery to the listener to the moment the cache read of a decision
// finds the push's last record: the merge and the swap. Pushes of kPushSizes take turns
// within the one benchmark, so that the ratio of their medians comes from the same
// minutes of the machine. Each push starts again from the 16 records and the denial of its
// last UID (not timed).
constexpr int kPushSizes[] = {1000, 4000, 20000};

}  // namespace

void BM_PushToDecision(benchmark::State& state) {
    StealMeter steal(state);
    constexpr std::size_t kSizes = std::size(kPushSizes);
    std::vector<std::vector<SchedulingConfig>> batches;
    for (int size : kPushSizes) batches.push_back(NewUids(size));
    DirectPusher pusher;
    std::shared_ptr<IConfigChangeListener> listener;
    std::vector<std::vector<double>> times(kSizes);
    double faults = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        const std::size_t k = round++ % kSizes;
        pusher.Wait();
        if (!SetCache(*gService, SessionCacheBeforePush(kPushSizes[k])) ||
            (listener = StoredListener()) == nullptr) {
            state.SkipWithError("cannot fill the cache");
            break;
        }
        const double faultsBefore = PageFaults();
        const Clock::time_point start = Clock::now();
        pusher.Deliver(*listener, batches[k]);
        const std::optional<Clock::time_point> end = WaitUntilAllowed(batches[k].back().uid);
        if (!end) {
            state.SkipWithError("the pushed records never arrived");
            break;
        }
        const double seconds = std::chrono::duration<double>(*end - start).count();
        faults += PageFaults() - faultsBefore;
        state.SetIterationTime(seconds);
        times[k].push_back(seconds * 1e9);
    }
    pusher.Wait();
    for (std::size_t k = 0; k < kSizes; ++k) {
        state.counters["median_" + std::to_string(kPushSizes[k]) + "_ns"] = Median(times[k]);
    }
    state.counters["page_faults_per_push"] = round == 0 ? 0 : faults / round;
    (void)SetCache(*gService, SessionCache());
}

// The same from the service's call through the host binder: marshalling, the delivery to
// a binder thread, unmarshalling, the merge and the swap.
void BM_PushOverBinderToDecision(benchmark::State& state) {
    StealMeter steal(state);
    const int count = static_cast<int>(state.range(0));
    const std::vector<SchedulingConfig> batch = NewUids(count);
    const int32_t last = batch.back().uid;
    std::vector<double> times;
    for (auto _ : state) {
        // The previous push's room in the listener's buffer is free only once its call has
        // returned, after the decision already answered from it; two pushes of this size
        // in flight would not fit, as on a device.
        AHostBinder_waitForIdle();
        if (!SetCache(*gService, SessionCacheBeforePush(count))) {
            state.SkipWithError("cannot fill the cache");
            break;
        }
        const Clock::time_point start = Clock::now();
        if (!gService->Push(batch)) {
            state.SkipWithError("the push failed");
            break;
        }
        const std::optional<Clock::time_point> end = WaitUntilAllowed(last);
        if (!end) {
            state.SkipWithError("the pushed records never arrived");
            break;
        }
        const double seconds = std::chrono::duration<double>(*end - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e9);
    }
    state.counters["median_ns"] = Median(times);
    // Waits for the last push's writer: the disable takes the writer's side.
    (void)SetCache(*gService, SessionCache());
}

namespace {

// Cached decisions on 4 threads, each decision timed, while a push of 20,000 new UIDs is
// delivered to the listener (on the calling thread) and merged; the floor is the same threads'
// decisions in windows between the pushes, when nothing is merged. Rounds of: reset to the 16
// records (not recorded), a quiet window (the floor), the push until its writer has finished.
constexpr int kLatencyReaders = 4;
constexpr int kLatencyRounds = 30;
constexpr int kLatencyPushSize = 20000;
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

}  // namespace

void BM_DecisionsDuringPush(benchmark::State& state) {
    StealMeter steal(state);
    const std::vector<SchedulingConfig> batch = NewUids(kLatencyPushSize);
    const int32_t deniedUid = LastDeniedUid(kCachedUids - 1);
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
    for (auto _ : state) {
        for (int round = 0; round < kLatencyRounds && !state.error_occurred(); ++round) {
            phase.store(LatencyPhase::kPreparing, std::memory_order_release);
            const bool filled = SetCache(*gService, SessionCacheBeforePush(kLatencyPushSize));
            const std::shared_ptr<IConfigChangeListener> listener = StoredListener();
            phase.store(LatencyPhase::kQuiet, std::memory_order_release);
            std::this_thread::sleep_for(kQuietWindow);
            phase.store(LatencyPhase::kMerging, std::memory_order_release);
            // Returns once both copies are merged.
            const bool merged =
                    filled && listener != nullptr && listener->onConfigChanged(batch).isOk();
            phase.store(LatencyPhase::kPreparing, std::memory_order_release);
            if (!merged || !WaitUntilAllowed(batch.back().uid)) {
                state.SkipWithError("the push did not arrive");
            }
        }
    }
    phase.store(LatencyPhase::kDone, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    LatencyHistogram quietAll;
    LatencyHistogram mergingAll;
    for (int t = 0; t < kLatencyReaders; ++t) {
        quietAll.Merge(quiet[t]);
        mergingAll.Merge(merging[t]);
    }
    ReportLatencies(state, "quiet_", quietAll);
    ReportLatencies(state, "merging_", mergingAll);
    (void)SetCache(*gService, SessionCache());
}

}  // namespace zvr::cerulix::bench
