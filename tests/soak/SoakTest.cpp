// Soak: many caller threads drive the six C functions against a scheduling service
// that answers at random, fails, answers slowly, pushes configuration changes from its
// binder threads and dies and comes back at random moments. Afterwards every session,
// every notification the service received and every answer the local cache gave is
// accounted for.
//
// Bounded by operations and by time, whichever ends first:
//   CERULIX_SOAK_OPS      operations over all caller threads (default 200000)
//   CERULIX_SOAK_SECONDS  wall-clock bound of the operation phase (default 45)
//   CERULIX_SOAK_THREADS  caller threads (default 8)
//   CERULIX_SOAK_SEED     seed of the random choices (default 1)

#include <cerulix_scheduling/NpuScheduling.h>

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FaultModel.h"
#include "Mocks.h"
#include "SchedulingClient.h"
#include "Soak.h"
#include "Tracing.h"
#include "World.h"

namespace zvr::cerulix::testing {
namespace {

uint64_t EnvOr(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

struct Budget {
    uint64_t ops = EnvOr("CERULIX_SOAK_OPS", 200000);
    uint64_t seconds = EnvOr("CERULIX_SOAK_SECONDS", 45);
    uint64_t threads = std::max<uint64_t>(1, EnvOr("CERULIX_SOAK_THREADS", 8));
    uint64_t seed = EnvOr("CERULIX_SOAK_SEED", 1);
};

// What the client logged on the calling thread during the current operation. The client
// reports the outcome of a release only in its log, so the soak reads it from there.

struct ThreadLog {
    bool endAccepted = false;     // the end notification was handed to a live service
    bool connectFailed = false;   // the lookup found no service, or one that died before
                                  // the client could convert it
    bool decisionFailed = false;  // the decision call failed
};
thread_local ThreadLog tLog;

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const char* text, const char* suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

void ObserveClientLog() {
    android::base::SetMinimumLogSeverity(android::base::VERBOSE);
    android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                                const char*, unsigned int, const char* message) {
        if (message == nullptr) return;
        if (StartsWith(message, "TriggerInferenceCallback done for uid: ") &&
            EndsWith(message, ", type: 1")) {
            tLog.endAccepted = true;
        } else if (StartsWith(message, "IVxScheduling service not found: ") ||
                   StartsWith(message, "Failed to convert binder to IVxScheduling")) {
            tLog.connectFailed = true;
        } else if (StartsWith(message, "GetSchedulingDecision binder call failed: ")) {
            tLog.decisionFailed = true;
        }
    });
}

// Callers.

struct Session {
    int32_t id, uid, priority, effectivePriority;
    NpuSchedulingSessionHandle handle;
};

// What the callers saw, per session id (one id per acquire attempt).
struct AcquireRecord {
    int32_t uid, priority;
    bool acquired;
    int32_t effectivePriority;
    bool afterDisable;    // made right after a successful disable
    bool sawCallFailure;  // the client logged a failed lookup or decision call
    bool probe;           // one of the decisions after the run, for every UID
};
struct ReleaseRecord {
    int releases = 0;
    bool accepted = false;
    int instance = -1;  // the instance that accepted it, when known
};

struct CallerStats {
    uint64_t ops = 0, acquired = 0, denied = 0, reads = 0, releases = 0, enables = 0,
             enableFailures = 0, disables = 0, disableFailures = 0, checkedDisables = 0,
             properties = 0, strictSeen = 0;
};

class Caller {
  public:
    Caller(World& world, uint64_t seed) : world_(world), rng_(seed) {}

    void Run(std::atomic<int64_t>& opsLeft, Clock::time_point deadline) {
        while (Clock::now() < deadline && opsLeft.fetch_sub(1) > 0) {
            ++stats.ops;
            tLog = ThreadLog{};
            const uint64_t roll = rng_() % 1000;
            if (world_.Current() == nullptr && rng_() % 3 == 0) {
                world_.Restart();
            } else if (roll < 380) {
                Acquire(false);
            } else if (roll < 520) {
                Read();
            } else if (roll < 800) {
                Release();
            } else if (roll < 860) {
                Enable();
            } else if (roll < 910) {
                Disable();
            } else if (roll < 925) {
                DisableAndCheck();
            } else if (roll < 965) {
                Property();
            } else if (roll < 975) {
                world_.HardKill(world_.Current());
            } else if (roll < 980) {
                world_.CleanKill();
            } else {
                Read();
            }
        }
        while (!held_.empty()) Release();
    }

    // Enables the cache for every UID, so that the run ends with records to check. A
    // failed registration leaves a dead proxy in place; the decision or notification call
    // that then fails drops it.
    bool EnableEverything(int attempts) {
        std::vector<int> uids{-1, kProxyUid};
        for (int32_t i = 0; i < kAppUids; ++i) uids.push_back(kFirstAppUid + i);
        for (int i = 0; i < attempts; ++i) {
            world_.Restart();
            if (NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size())) == 0) {
                return true;
            }
            Acquire(false);
            while (!held_.empty()) Release();
        }
        return false;
    }

    // After the run: a decision for every UID the run used, so that what the cache holds is
    // checked through the answers it gives.
    void ProbeEveryUid() {
        AcquireFor(kProxyUid, false, true);
        for (int32_t i = 0; i < kAppUids; ++i) AcquireFor(kFirstAppUid + i, false, true);
        while (!held_.empty()) Release();
    }

    CallerStats stats;
    std::map<int32_t, AcquireRecord> acquires;
    std::map<int32_t, ReleaseRecord> releases;

    static std::atomic<int32_t> nextId;

  private:
    int32_t RandomUid() {
        const uint64_t pick = rng_() % (kAppUids + 2);
        return pick == 0   ? -1
               : pick == 1 ? kProxyUid
                           : kFirstAppUid + static_cast<int32_t>(pick - 2);
    }

    void Acquire(bool afterDisable) { AcquireFor(RandomUid(), afterDisable, false); }

    void AcquireFor(int32_t uid, bool afterDisable, bool probe) {
        const int32_t id = nextId.fetch_add(1);
        const int32_t priority = RandomPriority(rng_);
        // A denial must overwrite whatever the handle held.
        NpuSchedulingSessionHandle handle = reinterpret_cast<NpuSchedulingSessionHandle>(this);
        tLog = ThreadLog{};
        const int rc = NpuSchedulingAcquireSession(uid, priority, id, &handle);
        AcquireRecord record{uid,  priority,     rc == 0,
                             0,    afterDisable, tLog.connectFailed || tLog.decisionFailed,
                             probe};
        if (rc == 0) {
            EXPECT_NE(nullptr, handle);
            EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(handle, &record.effectivePriority));
            held_.push_back(Session{id, uid, priority, record.effectivePriority, handle});
            ++stats.acquired;
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(nullptr, handle);
            ++stats.denied;
        }
        acquires.emplace(id, record);
        if (held_.size() > kMaxSessionsPerThread) Release();
    }

    void Read() {
        if (held_.empty()) return;
        const Session& session = held_[rng_() % held_.size()];
        int priority = ~session.effectivePriority;
        EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(session.handle, &priority));
        EXPECT_EQ(session.effectivePriority, priority) << "session " << session.id;
        ++stats.reads;
    }

    void Release() {
        if (held_.empty()) return;
        const size_t index = rng_() % held_.size();
        const Session session = held_[index];
        held_[index] = held_.back();
        held_.pop_back();
        ReleaseRecord& record = releases[session.id];
        std::shared_lock<std::shared_mutex> gate(world_.releaseGate);
        const World::Life before = world_.Snapshot();
        tLog = ThreadLog{};
        EXPECT_EQ(0, NpuSchedulingReleaseSession(session.handle, session.id));
        const World::Life after = world_.Snapshot();
        ++record.releases;
        ++stats.releases;
        record.accepted = tLog.endAccepted;
        // Nothing died or came up during the call, and only the current instance is alive:
        // an accepted notification sits in its queue.
        if (record.accepted && before.events == after.events) {
            if (before.current == nullptr) {
                world_.ledger.Violation("end notification " + std::to_string(session.id) +
                                        " accepted while no service was alive");
            } else {
                record.instance = before.current->instance();
                before.current->Accept(session.id);
            }
        }
    }

    void Enable() {
        std::vector<int> uids(1 + rng_() % 6);
        for (int& uid : uids) uid = RandomUid();
        std::shared_lock<std::shared_mutex> gate(world_.cacheGate);
        const int rc = NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size()));
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        ++(rc == 0 ? stats.enables : stats.enableFailures);
    }

    void Disable() {
        std::shared_lock<std::shared_mutex> gate(world_.cacheGate);
        const int rc = NpuSchedulingDisableLocalCache();
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        ++(rc == 0 ? stats.disables : stats.disableFailures);
    }

    // A successful disable leaves the cache off: the next decision goes to the service, as
    // long as no enable runs in between (checked with the ledger at the end).
    void DisableAndCheck() {
        std::unique_lock<std::shared_mutex> gate(world_.cacheGate);
        if (NpuSchedulingDisableLocalCache() != 0) {
            ++stats.disableFailures;
            return;
        }
        ++stats.disables;
        ++stats.checkedDisables;
        Acquire(true);
    }

    void Property() {
        const bool settledTrue = strictSeen.load();
        int enabled = -1;
        EXPECT_EQ(0, NpuSchedulingIsStrictUidTrackingEnabled(&enabled));
        EXPECT_TRUE(enabled == 0 || enabled == 1) << enabled;
        // Once a caller saw the property set, it stays set.
        if (settledTrue) {
            EXPECT_EQ(1, enabled);
        }
        if (enabled == 1) {
            strictSeen = true;
            ++stats.strictSeen;
        }
        ++stats.properties;
    }

    World& world_;
    std::mt19937_64 rng_;
    std::vector<Session> held_;
    static std::atomic<bool> strictSeen;
};

std::atomic<int32_t> Caller::nextId{1};
std::atomic<bool> Caller::strictSeen{false};

struct Checked {
    uint64_t endsMustArrive = 0, endsArrived = 0, endsLostToKill = 0, endsNotAccepted = 0,
             ambiguousAccepted = 0, cacheAnswers = 0, serviceAnswers = 0, startsChecked = 0,
             afterDisableReached = 0, afterDisableFailedCall = 0, cachedRecords = 0,
             answersLostToKill = 0;
};

TEST(SoakTest, SessionsNotificationsAndCacheSurviveAFaultyService) {
    const Budget budget;
    ObserveClientLog();
    // Debug lines carry the outcome of each notification; read before the first line.
    android::base::SetProperty(vxscheduling::kDebugLogProperty, "true");

    // The platform's logging creates its lock at the first line; it is not built with
    // the thread sanitizer, which would take that lazy creation on two callers' threads
    // at once for a race. The first line comes from here, before any thread starts.
    LOG(INFO) << "soak: seed " << budget.seed;

    World world(budget.seed);
    world.Restart();

    std::atomic<int64_t> opsLeft{static_cast<int64_t>(budget.ops)};
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(budget.seconds);
    std::vector<std::unique_ptr<Caller>> callers;
    for (uint64_t i = 0; i < budget.threads; ++i) {
        callers.push_back(std::make_unique<Caller>(world, budget.seed * 1000003 + i));
    }
    std::vector<std::thread> threads;
    for (auto& caller : callers) {
        threads.emplace_back([&caller, &opsLeft, deadline] { caller->Run(opsLeft, deadline); });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    callers.push_back(std::make_unique<Caller>(world, budget.seed));
    const bool endsEnabled = callers.back()->EnableEverything(50);
    callers.back()->ProbeEveryUid();
    AHostBinder_waitForIdle();

    // Merge what the callers saw.
    CallerStats total;
    std::map<int32_t, AcquireRecord> acquires;
    std::map<int32_t, ReleaseRecord> releases;
    for (const auto& caller : callers) {
        const CallerStats& s = caller->stats;
        total.ops += s.ops, total.acquired += s.acquired, total.denied += s.denied;
        total.reads += s.reads, total.releases += s.releases, total.enables += s.enables;
        total.enableFailures += s.enableFailures, total.disables += s.disables;
        total.disableFailures += s.disableFailures, total.checkedDisables += s.checkedDisables;
        total.properties += s.properties, total.strictSeen += s.strictSeen;
        acquires.insert(caller->acquires.begin(), caller->acquires.end());
        releases.insert(caller->releases.begin(), caller->releases.end());
    }

    // An answer the service gave is lost when its instance is killed before the reply
    // leaves: the caller then sees a failed call.
    std::vector<bool> instanceKilled;
    for (const auto& service : world.All()) instanceKilled.push_back(service->killed());
    Ledger& ledger = world.ledger;
    std::unique_lock<std::mutex> lock(ledger.mutex);
    std::vector<std::string>& violations = ledger.violations;
    auto violation = [&violations](const std::string& text) { violations.push_back(text); };
    Checked checked;

    // The configuration a cached answer for `uid` was computed from, if the service sent one.
    auto sentConfigAllowing = [&ledger](int32_t uid, int32_t priority, int32_t sum) {
        const auto it = ledger.sentConfigs.find(WrappingSub(sum, priority));
        return it != ledger.sentConfigs.end() && it->second.uid == uid &&
               (uid == kProxyUid ? it->second.isAllowedSelf : it->second.isAllowedProxied);
    };

    // Every session: released exactly once, and answered by the service or by a
    // configuration the service sent for that UID.
    for (const auto& [id, acquire] : acquires) {
        const auto released = releases.find(id);
        const int releaseCount = released == releases.end() ? 0 : released->second.releases;
        if (releaseCount != (acquire.acquired ? 1 : 0)) {
            violation("session " + std::to_string(id) + " released " +
                      std::to_string(releaseCount) + " times");
        }
        const auto decision = ledger.decisions.find(id);
        if (decision != ledger.decisions.end()) {
            const DecisionRecord& d = decision->second;
            if (d.uid != Resolved(acquire.uid) || d.proxyUid != kProxyUid ||
                d.priority != acquire.priority) {
                violation("decision request " + std::to_string(id) + " carried other arguments");
            }
            const bool granted = d.answeredOk && d.allowed;
            if (granted && !acquire.acquired && instanceKilled.at(static_cast<size_t>(d.instance))) {
                checked.answersLostToKill++;
            } else if (granted != acquire.acquired ||
                       (granted && d.effectivePriority != acquire.effectivePriority)) {
                violation("session " + std::to_string(id) + " does not match the service's answer");
            }
            ++checked.serviceAnswers;
        } else if (acquire.acquired) {
            if (!sentConfigAllowing(Resolved(acquire.uid), acquire.priority,
                                    acquire.effectivePriority)) {
                violation("session " + std::to_string(id) +
                          " was granted from a configuration the service never sent");
            }
            ++checked.cacheAnswers;
        }
        if (acquire.afterDisable) {
            if (decision != ledger.decisions.end()) {
                ++checked.afterDisableReached;
            } else if (acquire.sawCallFailure) {
                ++checked.afterDisableFailedCall;
            } else {
                violation("decision " + std::to_string(id) +
                          " after a successful disable did not reach the service");
            }
        }
    }

    // Every start notification: a cache hit of a granted session, from a sent configuration.
    for (const auto& [id, starts] : ledger.starts) {
        const auto acquire = acquires.find(id);
        for (const NotificationRecord& start : starts) {
            if (starts.size() != 1 || acquire == acquires.end() || !acquire->second.acquired ||
                ledger.decisions.count(id) != 0 || start.uid != Resolved(acquire->second.uid) ||
                start.priority != acquire->second.priority ||
                start.effectivePriority != acquire->second.effectivePriority ||
                !sentConfigAllowing(start.uid, start.priority, start.effectivePriority)) {
                violation("start notification " + std::to_string(id) +
                          " matches no cache hit of a sent configuration");
            }
            ++checked.startsChecked;
        }
    }

    // Every end notification: at most once, for a release that was accepted, carrying the
    // session's values; exactly once where the accepting instance did not die mid-traffic.
    std::map<int, std::shared_ptr<FaultyService>> instances;
    for (const auto& service : world.All()) instances[service->instance()] = service;
    for (const auto& [id, ends] : ledger.ends) {
        const auto acquire = acquires.find(id);
        const auto released = releases.find(id);
        if (ends.size() != 1 || acquire == acquires.end() || released == releases.end() ||
            !released->second.accepted || ends[0].uid != acquire->second.uid ||
            ends[0].priority != acquire->second.priority ||
            ends[0].effectivePriority != acquire->second.effectivePriority) {
            violation("end notification " + std::to_string(id) + " arrived " +
                      std::to_string(ends.size()) + " times or for no accepted release");
        }
    }
    for (const auto& [id, release] : releases) {
        const auto ends = ledger.ends.find(id);
        const bool arrived = ends != ledger.ends.end();
        if (!release.accepted) {
            ++checked.endsNotAccepted;
            continue;
        }
        if (release.instance < 0) {
            ++checked.ambiguousAccepted;
            continue;
        }
        if (instances.at(release.instance)->hardKilled()) {
            if (!arrived) ++checked.endsLostToKill;
            continue;
        }
        ++checked.endsMustArrive;
        if (arrived && ends->second[0].instance == release.instance) {
            ++checked.endsArrived;
        } else {
            violation("end notification " + std::to_string(id) + " accepted by instance " +
                      std::to_string(release.instance) + " never arrived there");
        }
    }

    // What the cache held at the end came from the service: the probes that no decision
    // call answered and no failed call denied were the cache's answers. Granted ones were
    // checked above with every session; a denial needs a configuration sent denying it.
    for (const auto& [id, acquire] : acquires) {
        if (!acquire.probe || ledger.decisions.count(id) != 0 || acquire.sawCallFailure) continue;
        ++checked.cachedRecords;
        const int32_t uid = Resolved(acquire.uid);
        const bool sentDenial = std::any_of(
                ledger.sentConfigs.begin(), ledger.sentConfigs.end(), [uid](const auto& sent) {
                    return sent.second.uid == uid &&
                           !(uid == kProxyUid ? sent.second.isAllowedSelf
                                              : sent.second.isAllowedProxied);
                });
        if (!acquire.acquired && !sentDenial) {
            violation("cached denial for uid " + std::to_string(uid) + " was never sent");
        }
    }

    if (ledger.propertyCalls > kMaxPropertyCalls) {
        violation("the property was asked " + std::to_string(ledger.propertyCalls) + " times");
    }
    if (total.strictSeen > 0 && !ledger.nonZeroPropertySent) {
        violation("strict UID tracking reported without the service sending it");
    }

    std::printf(
            "soak: seed %llu, %llu caller threads, %.1f s, %llu operations (budget %llu ops, "
            "%llu s)\n",
            static_cast<unsigned long long>(budget.seed),
            static_cast<unsigned long long>(budget.threads), seconds,
            static_cast<unsigned long long>(total.ops), static_cast<unsigned long long>(budget.ops),
            static_cast<unsigned long long>(budget.seconds));
    std::printf(
            "soak: sessions %llu acquired, %llu refused, %llu priority reads, %llu released; "
            "cache %llu enabled, %llu enable failures, %llu disabled (%llu then checked), "
            "%llu disable failures; property asked %llu times (%llu set)\n",
            (unsigned long long)total.acquired, (unsigned long long)total.denied,
            (unsigned long long)total.reads, (unsigned long long)total.releases,
            (unsigned long long)total.enables, (unsigned long long)total.enableFailures,
            (unsigned long long)total.disables, (unsigned long long)total.checkedDisables,
            (unsigned long long)total.disableFailures, (unsigned long long)total.properties,
            (unsigned long long)total.strictSeen);
    std::printf("soak: service instances %zu; injected:", instances.size());
    uint64_t injected = 0;
    for (int f = 0; f < kFaultCount; ++f) {
        const uint64_t n = gFaults[f].load();
        if (f != kAllow && f != kDeny && f != kRestart) injected += n;
        std::printf("%s %s %llu", f == 0 ? "" : ",", kFaultNames[f], (unsigned long long)n);
    }
    std::printf(" (%llu faults)\n", (unsigned long long)injected);
    std::printf(
            "soak: checked %llu answers against the service's decisions (%llu lost with "
            "an instance killed mid-call), %llu cache "
            "answers and %llu start notifications against sent configurations, %llu "
            "cache answers after the run; end notifications: %llu that had to arrive arrived "
            "exactly "
            "once (of %llu), %llu lost with an instance killed mid-traffic, %llu accepted "
            "across a kill, %llu never accepted; decisions after a disable: %llu reached "
            "the service, %llu met a failed call; property calls %d (limit %d)\n",
            (unsigned long long)checked.serviceAnswers,
            (unsigned long long)checked.answersLostToKill, (unsigned long long)checked.cacheAnswers,
            (unsigned long long)checked.startsChecked, (unsigned long long)checked.cachedRecords,
            (unsigned long long)checked.endsArrived, (unsigned long long)checked.endsMustArrive,
            (unsigned long long)checked.endsLostToKill,
            (unsigned long long)checked.ambiguousAccepted,
            (unsigned long long)checked.endsNotAccepted,
            (unsigned long long)checked.afterDisableReached,
            (unsigned long long)checked.afterDisableFailedCall, ledger.propertyCalls,
            kMaxPropertyCalls);
    std::fflush(stdout);

    for (size_t i = 0; i < violations.size() && i < 20; ++i) ADD_FAILURE() << violations[i];
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations";
    EXPECT_EQ(total.acquired, total.releases);
    // A run long enough to mean something must have gone through every kind of event.
    if (total.ops >= 2000) {
        EXPECT_GT(checked.cacheAnswers, 0u);
        EXPECT_GT(checked.serviceAnswers, 0u);
        EXPECT_GT(checked.endsArrived, 0u);
        EXPECT_GT(gFaults[kHardKill].load() + gFaults[kCleanKill].load(), 0u);
        EXPECT_GT(gFaults[kPush].load(), 0u);
        EXPECT_TRUE(endsEnabled);
    }

    lock.unlock();
    // Leave nothing registered or queued: the leak check runs at exit.
    AHostBinder_clearServices();
    AHostBinder_waitForIdle();
    world.Clear();
}

}  // namespace
}  // namespace zvr::cerulix::testing
