#pragma once

// What every benchmark of sessions shares, over either binder: the UIDs and records they
// use, the generated proxy the raw floors call, per-session timing, the pacing of oneway
// calls against the service's count of notifications, the steal meter and the cache
// helpers, which fill the cache through the service and watch it through decisions. cerulix_bench
// (the in-bench service) and cerulix_crossprocess_bench (the service in a process of its own) both
// build on it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchService.h"
#include "ClientInternals.h"
#include "Measuring.h"
#include "SchedulingClient.h"

namespace zvr::cerulix::bench {

using zvr::cerulix::scheduling::SchedulingClient;
using Clock = std::chrono::steady_clock;

// The service process's binder threads. Set before the first transaction: the host pool
// only grows, one thread whenever work arrives and no thread is idle, up to this bound.
constexpr uint32_t kServiceThreads = 4;

// Oneway calls pending to the service may together take at most half of its binder
// buffer; a session loop outruns the service, and a notification past that fails, which
// makes the library drop its proxy. So iterations run in paces of this many, and between
// paces, with the timer stopped, the benchmark waits until the service has handled every
// notification sent: its own count, not AHostBinder_waitForIdle(), which never returns
// while busy calls keep the binder from being idle. A pace queues at most 512
// notifications, far within that half.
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

// The generated proxy the raw floors call directly.
extern std::shared_ptr<IVxScheduling> gProxy;
// What one clock reading adds to a timed interval; subtracted from reported session times.
extern double gTimerNs;

// `count` denials; the last one is for LastDeniedUid(count).
std::vector<SchedulingConfig> Denials(int count);
int32_t LastDeniedUid(int count);
// kCachedUids records, the allowed UID last.
std::vector<SchedulingConfig> SessionCache();
// The UIDs of SessionCache(), for enabling the cache.
std::vector<int> SessionCacheUids();
// Makes the process-wide client's cache hold `configs`, none of them allowed with offset 0
// nor for kBusyUid:
// disables the cache and enables it again, `service` answering the registration with the
// first records that fit one answer and pushing the rest, until a decision for the last
// record is answered from it. Each call registers a new listener. False when that failed.
bool SetCache(CacheSource& service, const std::vector<SchedulingConfig>& configs);
// `count` records of UIDs the cache does not hold: kPushedUidBase, kPushedUidBase + 1, ...;
// PushedRecords().
std::vector<SchedulingConfig> NewUids(int count);
// The listener object the process-wide client stores, or null: what a binder thread
// delivers a push to. The host binder hands every process, the owner's too, only proxies
// of an object, so this is the one thing the benchmarks take from the client's state
// (ClientInternals); each SetCache() stores a new one.
std::shared_ptr<IConfigChangeListener> StoredListener();
// Pushes `configs` through `service` in pushes that each fit the listener's oneway space,
// each until a decision for its last record is answered from the cache. False when that
// failed.
bool PushToCache(CacheSource& service, const std::vector<SchedulingConfig>& configs);
// The cache's records before a push of NewUids(count): SessionCache() and a denial of the
// push's last UID, so that a decision for it is answered from the cache before and after.
std::vector<SchedulingConfig> SessionCacheBeforePush(int count);

// Makes decisions for `uid`, which the cache holds as a denial, until one is allowed: the
// push that allows it is visible. Returns the time just before that decision, whose answer
// also sends a start notification that is no part of the push; nullopt after kPatience.
std::optional<Clock::time_point> WaitUntilAllowed(int32_t uid);

// One session through the library: acquire, then release.
bool LibrarySession(int32_t uid);
// The two session paths' binder calls made directly on gProxy: a decision and the end
// notification; the start and the end notifications.
bool ServicePathFloor();
bool CachePathFloor();

// The median of many clock readings back to back.
double MeasureTimerOverhead();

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

// The latency distribution as counters PREFIX"cdf_<per mille>_ns" at kDistributionPerMille,
// less `offsetNs`, for the pictures of docs/benchmarks.md.
void ReportDistribution(benchmark::State& state, const std::string& prefix,
                        const LatencyHistogram& histogram, double offsetNs);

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

    // The median, the 99th percentile and the distribution, less the clock reading.
    void Report(benchmark::State& state, const std::string& prefix) const {
        state.counters[prefix + "median_ns"] = Median();
        state.counters[prefix + "p99_ns"] = std::max(0.0, histogram.Quantile(0.99) - gTimerNs);
        ReportDistribution(state, prefix, histogram, gTimerNs);
    }
};

// Paces oneway calls against `service`'s count: see kIterationsPerPace.
class Pacer {
  public:
    Pacer(benchmark::State& state, NotificationSource& service, uint64_t notificationsPerIteration)
        : state_(state),
          service_(service),
          perIteration_(notificationsPerIteration),
          expected_(service.Notifications()) {}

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
        if (!service_.WaitForNotifications(expected_, kPatience)) {
            Fail("notifications went missing: a oneway call failed");
        }
        return !failed_;
    }

    benchmark::State& state_;
    NotificationSource& service_;
    const uint64_t perIteration_;
    uint64_t expected_;
    int inPace_ = 0;
    bool failed_ = false;
};

// One session per iteration.
template <typename Session>
void RunSessions(benchmark::State& state, NotificationSource& service, uint64_t notifications,
                 Session session) {
    SessionStats stats;
    Pacer pacer(state, service, notifications);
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
void RunAlternating(benchmark::State& state, NotificationSource& service, uint64_t notifications,
                    uint64_t block, Floor floor, Session session) {
    SessionStats floorStats;
    SessionStats sessionStats;
    Pacer pacer(state, service, notifications);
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

// The two session figures against `service`, under a steal meter: the service path (a UID
// the cache does not hold; one by one beside ServicePathFloor) and the cache path (a cached,
// allowed UID; in blocks of a pace beside CachePathFloor).
void RunServicePath(benchmark::State& state, NotificationSource& service, CacheSource& cache);
void RunCachePath(benchmark::State& state, NotificationSource& service, CacheSource& cache);

}  // namespace zvr::cerulix::bench
