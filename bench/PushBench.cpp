// Pushes of UIDs that the cache does not hold (it holds the 16 session records), until a
// decision answers from them, and decisions while such a push is merged.
//
// The host binder keeps a device's binder buffer, whose oneway transactions into one process
// share half of it: one push holds at most kLargestPushRecords (TransactionBounds.h).
// Pushes are also delivered straight to the
// listener object on a thread of the benchmark's own, as a binder thread delivers them
// once it has read the transaction: that is the library's whole part of a push.

#include "SchedulingBench.h"

#include <hostbinder/HostBinder.h>
#include <sys/resource.h>

#include <atomic>
#include <iterator>
#include <thread>

#include "LocalCache.h"
#include "LocalCacheWriter.h"

namespace zvr::cerulix::bench {

namespace {

// Delivers pushes to the client's listener object on a thread of its own.
class DirectPusher {
  public:
    DirectPusher() : listener_(StoredListener()), thread_([this] { Run(); }) {}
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

}  // namespace

namespace {

// From the push's delivery to the listener to the moment the cache read of a decision
// finds the push's last record: the merge and the swap. Pushes of kPushSizes take turns
// within the one benchmark, so that the ratio of their medians comes from the same
// minutes of the machine. Each push starts again from the 16 records (not timed).
constexpr int kPushSizes[] = {1000, 4000, 20000};

}  // namespace

void BM_PushToDecision(benchmark::State& state) {
    StealMeter steal(state);
    constexpr std::size_t kSizes = std::size(kPushSizes);
    std::vector<std::vector<SchedulingConfig>> batches;
    for (int size : kPushSizes) batches.push_back(NewUids(size));
    const std::shared_ptr<ClientContext> context =
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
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
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
    std::vector<double> times;
    for (auto _ : state) {
        // The previous push's room in the listener's buffer is free only once its call has
        // returned, after the decision already answered from it; two pushes of this size
        // in flight would not fit, as on a device.
        AHostBinder_waitForIdle();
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
    const std::shared_ptr<ClientContext> context =
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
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
            StoredListener();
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
        quietAll.Merge(quiet[t]);
        mergingAll.Merge(merging[t]);
    }
    ReportLatencies(state, "quiet_", quietAll);
    ReportLatencies(state, "merging_", mergingAll);
    SetCache(SessionCache());
}

}  // namespace zvr::cerulix::bench
