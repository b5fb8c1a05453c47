#include "Sessions.h"

#include <cerulix_scheduling/NpuScheduling.h>
#include <unistd.h>

#include "LocalCache.h"
#include "LocalCacheWriter.h"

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

void SetCache(const std::vector<SchedulingConfig>& configs) {
    const std::shared_ptr<ClientContext> owner =
            ClientInternals::SharedContext(SchedulingClient::GetInstance());
    scheduling::LocalCacheWriter writer(*owner);
    writer.Publish(scheduling::LocalCacheWriter::From::kEmpty, {configs},
                   scheduling::LocalCacheWriter::State::kEnabled);
}

std::shared_ptr<scheduling::ConfigChangeListenerImpl> StoredListener() {
    ClientContext& context = ClientInternals::Context(SchedulingClient::GetInstance());
    scheduling::MutexLock lock(context.connectionMutex);
    return context.listener;
}

std::vector<SchedulingConfig> NewUids(int count) {
    std::vector<SchedulingConfig> configs;
    for (int i = 0; i < count; ++i) configs.push_back(Config(kPushedUidBase + i, 3, false));
    return configs;
}

bool WaitUntilCached(ClientContext& context, int32_t uid) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!scheduling::LookUpLocalCache(context, uid, kPriority).found) {
        if (Clock::now() > deadline) return false;
        // Leaves the core to a merge that may run on its other hardware thread.
        for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
    }
    return true;
}

void WaitForCacheWriters(ClientContext& context) {
    scheduling::LocalCacheWriter writer(context);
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

void RunServicePath(benchmark::State& state, NotificationSource& service) {
    StealMeter steal(state);
    SetCache(SessionCache());
    RunAlternating(state, service, 1, 1, ServicePathFloor,
                   [] { return LibrarySession(kUncachedUid); });
}

void RunCachePath(benchmark::State& state, NotificationSource& service) {
    StealMeter steal(state);
    SetCache(SessionCache());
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
