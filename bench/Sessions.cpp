#include "Sessions.h"

#include <cerulix_reference/TransactionBounds.h>
#include <cerulix_scheduling/NpuScheduling.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace zvr::cerulix::bench {

std::shared_ptr<IVxScheduling> gProxy;
double gTimerNs = 0;

std::vector<SchedulingConfig> Denials(int count) {
    std::vector<SchedulingConfig> configs;
    for (int i = 0; i < count; ++i) configs.push_back(Config(kDeniedUidBase + i, 1, false));
    return configs;
}

int32_t LastDeniedUid(int count) {
    return kDeniedUidBase + count - 1;
}

std::vector<SchedulingConfig> SessionCache() {
    std::vector<SchedulingConfig> configs = Denials(kCachedUids - 1);
    configs.push_back(Config(kAllowedUid, kAllowedOffset, true));
    return configs;
}

std::vector<int> SessionCacheUids() {
    std::vector<int> uids;
    for (const SchedulingConfig& config : SessionCache()) uids.push_back(config.uid);
    return uids;
}

namespace {

// Whether a decision for `record`'s UID is the cache's: the service allows every UID but
// kBusyUid at the requested priority.
bool AnsweredFromCache(const SchedulingConfig& record) {
    const auto [allowed, priority] =
            SchedulingClient::GetInstance().GetSchedulingDecision(record.uid, kPriority, kReason);
    return record.isAllowedProxied ? allowed != 0 && priority == kPriority + record.priorityOffset
                                   : allowed == 0;
}

// Spins until a decision for `record`'s UID is the cache's; false after kPatience.
bool WaitUntilAnswered(const SchedulingConfig& record) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!AnsweredFromCache(record)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

bool SetCache(CacheSource& service, const std::vector<SchedulingConfig>& configs) {
    const std::size_t answered = std::min(configs.size(), reference::kLargestAnswerRecords);
    const std::vector<SchedulingConfig> answer(configs.begin(), configs.begin() + answered);
    // The registration asks for one UID at least; the answer need not hold it.
    std::vector<int> uids{kUncachedUid};
    if (!answer.empty()) {
        uids.clear();
        for (const SchedulingConfig& config : answer) uids.push_back(config.uid);
    }
    (void)NpuSchedulingDisableLocalCache();
    if (!service.SetRegistrationAnswer(answer) ||
        NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) != 0) {
        return false;
    }
    return PushToCache(service, {configs.begin() + answered, configs.end()}) &&
           (configs.empty() || WaitUntilAnswered(configs.back()));
}

bool PushToCache(CacheSource& service, const std::vector<SchedulingConfig>& configs) {
    for (std::size_t first = 0; first < configs.size(); first += reference::kLargestPushRecords) {
        const std::size_t last = std::min(configs.size(), first + reference::kLargestPushRecords);
        const std::vector<SchedulingConfig> push(configs.begin() + first, configs.begin() + last);
        // A push fits the listener's oneway space only once the one before has left it.
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (!service.Push(push)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!WaitUntilAnswered(push.back())) return false;
    }
    return true;
}

std::shared_ptr<IConfigChangeListener> StoredListener() {
    scheduling::ClientContext& context =
            scheduling::ClientInternals::Context(SchedulingClient::GetInstance());
    scheduling::MutexLock lock(context.connectionMutex);
    return context.listener;
}

std::vector<SchedulingConfig> NewUids(int count) {
    return PushedRecords(kPushedUidBase, count);
}

std::vector<SchedulingConfig> SessionCacheBeforePush(int count) {
    std::vector<SchedulingConfig> configs = SessionCache();
    configs.push_back(Config(kPushedUidBase + count - 1, 0, false));
    return configs;
}

std::optional<Clock::time_point> WaitUntilAllowed(int32_t uid) {
    SchedulingClient& client = SchedulingClient::GetInstance();
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
        const Clock::time_point before = Clock::now();
        if (client.GetSchedulingDecision(uid, kPriority, kReason).first != 0) return before;
        if (before > deadline) return std::nullopt;
        // Leaves the core to a merge that may run on its other hardware thread.
        for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
    }
}

bool LibrarySession(int32_t uid) {
    NpuSchedulingSessionHandle handle = nullptr;
    if (NpuSchedulingAcquireSession(uid, kPriority, kReason, &handle) != 0) return false;
    return NpuSchedulingReleaseSession(handle, kInferenceResult) == 0;
}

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

bool CachePathFloor() {
    constexpr int32_t effective = kPriority + kAllowedOffset;
    return gProxy->triggerInferenceCallback(SchedulingClient::INFERENCE_START, kAllowedUid,
                                            kPriority, effective, kReason)
                   .isOk() &&
           gProxy->triggerInferenceCallback(SchedulingClient::INFERENCE_END, kAllowedUid, kPriority,
                                            effective, kInferenceResult)
                   .isOk();
}

void RunServicePath(benchmark::State& state, NotificationSource& service, CacheSource& cache) {
    StealMeter steal(state);
    if (!SetCache(cache, SessionCache())) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    RunAlternating(state, service, 1, 1, ServicePathFloor,
                   [] { return LibrarySession(kUncachedUid); });
}

void RunCachePath(benchmark::State& state, NotificationSource& service, CacheSource& cache) {
    StealMeter steal(state);
    if (!SetCache(cache, SessionCache())) {
        state.SkipWithError("cannot fill the cache");
        return;
    }
    RunAlternating(state, service, 2, kIterationsPerPace, CachePathFloor,
                   [] { return LibrarySession(kAllowedUid); });
}

double MeasureTimerOverhead() {
    LatencyHistogram histogram;
    for (int i = 0; i < 100000; ++i) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = Clock::now();
        histogram.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    return histogram.Quantile(0.5);
}

void ReportDistribution(benchmark::State& state, const std::string& prefix,
                        const LatencyHistogram& histogram, double offsetNs) {
    for (int perMille : kDistributionPerMille) {
        state.counters[prefix + "cdf_" + std::to_string(perMille) + "_ns"] =
                std::max(0.0, histogram.Quantile(perMille / 1000.0) - offsetNs);
    }
}

}  // namespace zvr::cerulix::bench
