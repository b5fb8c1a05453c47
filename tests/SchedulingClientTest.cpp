// The client core called directly: decisions from the local cache, the
// connection's failure paths, and the log lines of decisions and sessions.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClientTestBase.h"
#include "Gate.h"
#include "ServiceActions.h"
#include "ThreadState.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::DEBUG;
using android::base::ERROR;
using android::base::INFO;
using android::base::LogSeverity;
using android::base::WARNING;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrictMock;

constexpr int32_t kOtherUid = 10123;

class SchedulingClientTest : public ClientTestBase {
  protected:
    explicit SchedulingClientTest(WhichClient which = kOwn) : ClientTestBase(which) {}

    void SetUp() override {
        ClientTestBase::SetUp();
        FailUnexpectedServiceCalls();
        ASSERT_NE(kOtherUid, OwnUid());
    }

    // Makes the client hold a proxy of the registered service, through one answered
    // decision and its lookup.
    void ConnectThroughOneDecision() {
        EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid, OwnUid(), 0, 0, _))
                .WillOnce(Answer(true, 0));
        EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 0, 0), Pair(1, 0));
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
        ASSERT_EQ(1, lookup_.Lookups());
        logs_.Clear();
    }

    // Enables the cache through the registered service, which answers the registration
    // with `configs`.
    void EnableCacheWith(const std::vector<SchedulingConfig>& configs) {
        std::vector<int32_t> uids;
        for (const SchedulingConfig& config : configs) uids.push_back(config.uid);
        std::shared_ptr<IConfigChangeListener> listener;
        EXPECT_CALL(*service_, registerConfigListener(_, ElementsAreArray(uids), _))
                .WillOnce(SaveListenerAndReturn(&listener, configs));
        ASSERT_TRUE(Client().EnableLocalCache(uids));
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
        logs_.Clear();
    }

    // Enables the cache with `configs`, then loses the service: it dies, and a decision
    // for a UID the cache does not hold fails and drops the proxy. Neither a service nor
    // a proxy is left.
    void EnableCacheThenLoseTheService(const std::vector<SchedulingConfig>& configs) {
        Register();
        EnableCacheWith(configs);
        KillService(service_);
        EXPECT_THAT(Client().GetSchedulingDecision(kUncachedUid, 1, 0), Pair(0, 1));
        logs_.Clear();
    }

    static constexpr int32_t kUncachedUid = kOtherUid + 100;
};

// The cached entry's flag is chosen by who asks: the process itself (its own UID, given
// or as -1) reads isAllowedSelf, anyone else isAllowedProxied. An allowance sends exactly
// one INFERENCE_START with the resolved UID; a denial contacts nobody.
TEST_F(SchedulingClientTest, CacheHitChoosesTheFlagByRequester) {
    struct Row {
        const char* name;
        int32_t requestedUid;
        int32_t resolvedUid;
        bool isAllowedSelf;
        bool isAllowedProxied;
        bool allowed;
    };
    const Row rows[] = {
            {"own uid, self allowed", OwnUid(), OwnUid(), true, false, true},
            {"own uid, only proxied allowed", OwnUid(), OwnUid(), false, true, false},
            {"unspecified, self allowed", -1, OwnUid(), true, false, true},
            {"unspecified, only proxied allowed", -1, OwnUid(), false, true, false},
            {"other uid, proxied allowed", kOtherUid, kOtherUid, false, true, true},
            {"other uid, only self allowed", kOtherUid, kOtherUid, true, false, false},
    };
    Register();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnableCacheWith({Config(row.resolvedUid, 5, row.isAllowedSelf, row.isAllowedProxied)});
        if (row.allowed) {
            EXPECT_CALL(*service_, triggerInferenceCallback(0, row.resolvedUid, 20, 25, 3))
                    .WillOnce(Accept());
        }
        EXPECT_THAT(Client().GetSchedulingDecision(row.requestedUid, 20, 3),
                    row.allowed ? Pair(1, 25) : Pair(0, 0));
        AHostBinder_waitForIdle();
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
    }
}

// The sum is a 32-bit value that wraps instead of saturating.
TEST_F(SchedulingClientTest, CacheHitSumWrapsAroundIn32Bits) {
    struct Row {
        int32_t priority;
        int32_t offset;
        int32_t sum;
    };
    const Row rows[] = {
            {INT32_MAX, 1, INT32_MIN},
            {INT32_MIN, -1, INT32_MAX},
            {INT32_MAX, INT32_MAX, -2},
            {INT32_MIN, INT32_MIN, 0},
            {INT32_MAX, INT32_MIN, -1},
            {1, INT32_MAX, INT32_MIN},
            {10, -15, -5},
            {0, 0, 0},
    };
    Register();
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.priority << " + " << row.offset);
        EnableCacheWith({Config(kOtherUid, row.offset, false, true)});
        EXPECT_CALL(*service_, triggerInferenceCallback(0, kOtherUid, row.priority, row.sum, 9))
                .WillOnce(Accept());
        EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, row.priority, 9), Pair(1, row.sum));
        AHostBinder_waitForIdle();
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
    }
}

// A cached denial is the answer: no decision call, no notification, not even a lookup.
TEST_F(SchedulingClientTest, CachedDenialIsFinal) {
    EnableDebugLog();
    EnableCacheThenLoseTheService({Config(kOtherUid, 40, true, false)});
    const int lookups = lookup_.Lookups();
    EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 7, 1), Pair(0, 0));
    AHostBinder_waitForIdle();
    EXPECT_EQ(lookups, lookup_.Lookups());
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(DEBUG,
                                                 "[Zero-IPC Cache Hit] UID: 10123, isAllowed: 0, "
                                                 "effectivePriority: 0")));
}

// Only an enabled cache that holds the UID answers; otherwise the service decides, and
// its answer comes back as given.
TEST_F(SchedulingClientTest, CacheWithoutTheUidOrDisabledLeavesTheDecisionToTheService) {
    struct Row {
        const char* name;
        std::vector<SchedulingConfig> cache;
        bool disabledAfter;
    };
    // In this order: each enable adds to what the one before left.
    const Row rows[] = {
            {"enabled, other uid cached", {Config(kOtherUid + 1, 5, true, true)}, false},
            {"disabled after caching the uid", {Config(kOtherUid, 5, true, true)}, true},
            {"enabled, empty", {}, false},
    };
    Register();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnableCacheWith(row.cache);
        if (row.disabledAfter) {
            EXPECT_CALL(*service_, unregisterConfigListener(_)).WillOnce(Accept());
            ASSERT_TRUE(Client().DisableLocalCache());
        }
        EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid, OwnUid(), 7, 2, _))
                .WillOnce(Answer(false, 70));
        EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 7, 2), Pair(0, 70));
        AHostBinder_waitForIdle();
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
    }
}

// The start notification's failure to connect does not touch the cached allowance.
TEST_F(SchedulingClientTest, CachedAllowanceStandsWithoutAService) {
    EnableCacheThenLoseTheService({Config(kOtherUid, -3, false, true)});
    const int lookups = lookup_.Lookups();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 10, 4), Pair(1, 7));
        EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR, kServiceNotFoundLine)));
        logs_.Clear();
    }
    EXPECT_EQ(lookups + 2, lookup_.Lookups());
}

// A held proxy of a dead service: the start notification fails, is logged and drops the
// proxy; the cached allowance stands.
TEST_F(SchedulingClientTest, CachedAllowanceStandsWhenTheHeldProxyIsDead) {
    Register();
    ConnectThroughOneDecision();
    EnableCacheWith({Config(kOtherUid, 2, false, true)});
    KillService(service_);
    EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 10, 4), Pair(1, 12));
    EXPECT_THAT(logs_.Lines(),
                ElementsAre(LogIs(ERROR, "TriggerInferenceCallback binder call failed: ")));
    // Dropped: the next operation looks the service up (and finds none).
    EXPECT_EQ(1, lookup_.Lookups());
    logs_.Clear();
    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, kOtherUid, 10, 12, 0);
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR, kServiceNotFoundLine)));
    EXPECT_EQ(2, lookup_.Lookups());
}

// A held proxy is reused without a lookup while it works; a notification to the service
// sends the five values as given, -1 included.
TEST_F(SchedulingClientTest, HeldProxyIsReusedAndNotificationsPassValuesThrough) {
    Register();
    ConnectThroughOneDecision();
    // Taken off the service manager: only the held proxy can still reach the mock.
    AHostBinder_clearServices();
    EXPECT_CALL(*service_, triggerInferenceCallback(0, -1, INT32_MIN, INT32_MAX, -9))
            .WillOnce(Accept());
    EXPECT_CALL(*service_, triggerInferenceCallback(1, kOtherUid, 0, -4, 17)).WillOnce(Accept());
    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_START, -1, INT32_MIN, INT32_MAX,
                                      -9);
    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, kOtherUid, 0, -4, 17);
    AHostBinder_waitForIdle();
    EXPECT_EQ(1, lookup_.Lookups());
    EXPECT_THAT(logs_.Lines(), IsEmpty());
}

// A service called directly (not through a proxy) whose calls come back with no status
// object at all.
class NoStatusService : public BnVxScheduling {
  public:
    ndk::ScopedAStatus getSchedulingDecision(int32_t, int32_t, int32_t, int32_t,
                                             SchedulingDecision* out) override {
        // Out values of a call without a status must not be read.
        *out = Decision(true, 99);
        return ndk::ScopedAStatus();
    }
    ndk::ScopedAStatus triggerInferenceCallback(int32_t, int32_t, int32_t, int32_t,
                                                int32_t) override {
        return ndk::ScopedAStatus();
    }
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>&,
                                              const std::vector<int32_t>&,
                                              std::vector<SchedulingConfig>*) override {
        return ndk::ScopedAStatus();
    }
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>&) override {
        return ndk::ScopedAStatus();
    }
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>&,
                                                     const std::vector<int32_t>&,
                                                     std::vector<int32_t>*) override {
        return ndk::ScopedAStatus();
    }
};

// A call without a status is a failed call: logged with its own message, the proxy
// dropped (the next call looks the service up again), a decision denied with the
// requested priority.
TEST_F(SchedulingClientTest, CallWithoutStatusIsAFailureThatDropsTheProxy) {
    const auto noStatus = ndk::SharedRefBase::make<NoStatusService>();
    lookup_.AnswerWith(noStatus->asBinder());
    EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 6, 1), Pair(0, 6));
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR,
                                                 "GetSchedulingDecision binder call failed: "
                                                 "no status returned")));
    EXPECT_EQ(1, lookup_.Lookups());
    logs_.Clear();

    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, kOtherUid, 6, 6, 0);
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR,
                                                 "TriggerInferenceCallback binder call failed: "
                                                 "no status returned")));
    EXPECT_EQ(2, lookup_.Lookups());
    // Dropped again: the next call looks the service up once more.
    EXPECT_THAT(Client().GetSchedulingDecision(kOtherUid, 6, 1), Pair(0, 6));
    EXPECT_EQ(3, lookup_.Lookups());
}

// Every line that decisions and sessions log, in the order one scenario produces them.
struct ExpectedLine {
    LogSeverity severity;
    std::string text;
    bool debugGated;
    const char* sourceFile;
};

// Through the exported functions as well, and so the process-wide client.
class SchedulingClientLogTest : public SchedulingClientTest {
  protected:
    SchedulingClientLogTest() : SchedulingClientTest(kProcessWide) {}

    static constexpr const char* kEntryPoints = "NpuScheduling.cpp";
    static constexpr const char* kCore = "SchedulingClient.cpp";
    static constexpr const char* kCache = "LocalCache.cpp";

    // Walks the client through its failure and success paths.
    void RunScenario() {
        NpuSchedulingSessionHandle handle = nullptr;
        // No service.
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(kOtherUid, 7, 3, &handle));

        // Something else is registered under the service's name.
        auto wrongKind = ndk::SharedRefBase::make<StrictMock<MockConfigChangeListener>>();
        ASSERT_EQ(EX_NONE, AServiceManager_addService(wrongKind->asBinder().get(),
                                                      ServiceInstanceName().c_str()));
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(kOtherUid, 7, 3, &handle));

        // The service answers.
        Register();
        EXPECT_CALL(*service_, getSchedulingDecision(OwnUid(), OwnUid(), 4, 2, _))
                .WillOnce(Answer(true, 11));
        ASSERT_EQ(0, NpuSchedulingAcquireSession(-1, 4, 2, &handle));
        EXPECT_CALL(*service_, triggerInferenceCallback(1, -1, 4, 11, 6)).WillOnce(Accept());
        EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 6));
        // Expectations are set only while no oneway call is running.
        AHostBinder_waitForIdle();
        EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid + 1, OwnUid(), 1, 0, _))
                .WillOnce(Answer(false, 9));
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(kOtherUid + 1, 1, 0, &handle));

        // The cache answers.
        EnableCacheThroughService({Config(10200, 3, false, true), Config(10201, 3, true, false)});
        EXPECT_CALL(*service_, triggerInferenceCallback(0, 10200, 10, 13, 5)).WillOnce(Accept());
        EXPECT_THAT(Client().GetSchedulingDecision(10200, 10, 5), Pair(1, 13));
        EXPECT_THAT(Client().GetSchedulingDecision(10201, 10, 5), Pair(0, 0));
        AHostBinder_waitForIdle();
        DisableCacheThroughService();

        // A failed decision call, then a reconnect.
        EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid + 2, OwnUid(), 2, 0, _))
                .WillOnce(FailWith("service busy"))
                .WillOnce(Answer(true, 2));
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(kOtherUid + 2, 2, 0, &handle));
        ASSERT_EQ(0, NpuSchedulingAcquireSession(kOtherUid + 2, 2, 0, &handle));

        // The service dies before the release.
        AHostBinder_waitForIdle();
        KillService(service_);
        EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 0));
    }

    static std::vector<ExpectedLine> ScenarioLines() {
        const std::string own = std::to_string(OwnUid());
        return {
                {ERROR, kServiceNotFoundLine, false, kCore},
                {WARNING, "Scheduling denied for uid: 10123", false, kEntryPoints},
                {ERROR, "Failed to convert binder to IVxScheduling", false, kCore},
                {WARNING, "Scheduling denied for uid: 10123", false, kEntryPoints},
                {INFO, "UID unspecified, automatically resolved to proxy UID: " + own, true, kCore},
                {INFO, "Successfully connected to IVxScheduling service", true, kCore},
                {DEBUG, "GetSchedulingDecision done -> isAllowed: 1, effectivePriority: 11", true,
                 kCore},
                {INFO,
                 "Session acquired for uid: -1, priority: 4, reason: 2, effective priority: 11",
                 true, kEntryPoints},
                {INFO, "Releasing session for uid: -1, inferenceResult: 6", true, kEntryPoints},
                {DEBUG, "TriggerInferenceCallback done for uid: -1, type: 1", true, kCore},
                {DEBUG, "GetSchedulingDecision done -> isAllowed: 0, effectivePriority: 9", true,
                 kCore},
                {WARNING, "Scheduling denied for uid: 10124", false, kEntryPoints},
                {INFO, "Local cache enabled for 2 UIDs.", true, kCache},
                {DEBUG, "[Zero-IPC Cache Hit] UID: 10200, isAllowed: 1, effectivePriority: 13",
                 true, kCore},
                {DEBUG, "TriggerInferenceCallback done for uid: 10200, type: 0", true, kCore},
                {DEBUG, "[Zero-IPC Cache Hit] UID: 10201, isAllowed: 0, effectivePriority: 0", true,
                 kCore},
                {INFO, "Local cache disabled and listener unregistered.", true, kCache},
                {ERROR, "GetSchedulingDecision binder call failed: service busy", false, kCore},
                {WARNING, "Scheduling denied for uid: 10125", false, kEntryPoints},
                // The reconnect after the failed call announces itself again.
                {INFO, "Successfully connected to IVxScheduling service", true, kCore},
                {DEBUG, "GetSchedulingDecision done -> isAllowed: 1, effectivePriority: 2", true,
                 kCore},
                {INFO,
                 "Session acquired for uid: 10125, priority: 2, reason: 0, effective priority: 2",
                 true, kEntryPoints},
                {INFO, "Releasing session for uid: 10125, inferenceResult: 0", true, kEntryPoints},
                {ERROR, "TriggerInferenceCallback binder call failed: ", false, kCore},
        };
    }

    void ExpectScenarioLines(bool debugLogOn) {
        std::vector<::testing::Matcher<const LogLine&>> expected;
        std::vector<const char*> files;
        for (const ExpectedLine& line : ScenarioLines()) {
            if (debugLogOn || !line.debugGated) {
                expected.push_back(LogIs(line.severity, line.text));
                files.push_back(line.sourceFile);
            }
        }
        const std::vector<LogLine> lines = logs_.Lines();
        EXPECT_THAT(lines, ElementsAreArray(expected));
        // Each line carries the source file that logged it.
        for (size_t i = 0; i < lines.size() && i < files.size(); ++i) {
            EXPECT_THAT(lines[i].file, ::testing::EndsWith(files[i])) << lines[i].text;
        }
    }
};

CERULIX_OWN_PROCESS(SchedulingClientLogTest);
CERULIX_OWN_PROCESS(SchedulingClientErrnoTest);

TEST_F(SchedulingClientLogTest, EveryLineWithDebugLogOn) {
    EnableDebugLog();
    RunScenario();
    ExpectScenarioLines(true);
}

TEST_F(SchedulingClientLogTest, OnlyUngatedLinesWithDebugLogOff) {
    RunScenario();
    ExpectScenarioLines(false);
}

// No lock of the client is held across a decision call: while one waits at the service,
// another thread sends a notification, reads the property and enables the cache, and
// each of them completes.
TEST_F(SchedulingClientTest, OtherOperationsCompleteWhileADecisionCallIsAtTheService) {
    Register();
    ConnectThroughOneDecision();
    EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid, OwnUid(), 4, 0, _))
            .WillOnce(Answer(true, 14));
    ASSERT_THAT(Client().GetSchedulingDecision(kOtherUid, 4, 0), Pair(1, 14));

    Gate atService;
    Gate answer;
    EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid + 1, OwnUid(), 5, 0, _))
            .WillOnce([&](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                atService.Open();
                answer.Wait();
                *out = Decision(true, 15);
                return ndk::ScopedAStatus::ok();
            });
    EXPECT_CALL(*service_, triggerInferenceCallback(1, kOtherUid, 4, 14, 0)).WillOnce(Accept());
    EXPECT_CALL(*service_, getGlobalSchedulingProperties(ElementsAre(1), ElementsAre(0), _))
            .WillOnce([](auto&&, auto&&, std::vector<int32_t>* out) {
                *out = {1};
                return ndk::ScopedAStatus::ok();
            });
    std::shared_ptr<IConfigChangeListener> listener;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kOtherUid + 2), _))
            .WillOnce(SaveListenerAndReturn(&listener, {Config(kOtherUid + 2, 1, true, true)}));

    std::pair<int32_t, int32_t> decision{0, 0};
    std::thread decider([&] { decision = Client().GetSchedulingDecision(kOtherUid + 1, 5, 0); });
    atService.Wait();
    bool strict = false;
    bool enabled = false;
    Gate othersDone;
    std::thread others([&] {
        Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, kOtherUid, 4, 14, 0);
        strict = Client().GetGlobalProperties().strictUidTracking;
        enabled = Client().EnableLocalCache({kOtherUid + 2});
        othersDone.Open();
    });
    EXPECT_TRUE(othersDone.WaitFor(kPatience)) << "held up by the decision call at the service";
    answer.Open();
    decider.join();
    others.join();

    EXPECT_THAT(decision, Pair(1, 15));
    EXPECT_TRUE(strict);
    EXPECT_TRUE(enabled);
    EXPECT_NE(nullptr, listener);
}

// Logging leaves errno as it was, including the first debug-gated line, which reads the
// debug-log switch ahead of the line's own errno guard, also when the property reader
// itself changes errno; with the switch on and off.
struct ErrnoCase {
    const char* name;
    bool debugLogOn;
    size_t lines;
};

void PrintTo(const ErrnoCase& row, std::ostream* os) {
    *os << row.name;
}

class SchedulingClientErrnoTest : public SchedulingClientLogTest,
                                  public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(SchedulingClientErrnoTest, LinesLeaveErrnoAsTheyFoundIt) {
    const ErrnoCase& row = GetParam();
    if (row.debugLogOn) EnableDebugLog();
    SetPropertyReadErrno(EIO);
    Register();
    errno = EAGAIN;
    // The first debug-gated line of the process: "Successfully connected ...".
    EnableCacheThroughService({Config(OwnUid(), 0, false, false)});
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(1, PropertyReads(kDebugLogProperty));
    errno = EINTR;
    EXPECT_THAT(Client().GetSchedulingDecision(-1, 1, 1), Pair(0, 0));
    EXPECT_EQ(EINTR, errno);
    EXPECT_CALL(*service_, getSchedulingDecision(kOtherUid, OwnUid(), 1, 1, _))
            .WillOnce(FailWith("busy"));
    NpuSchedulingSessionHandle handle = nullptr;
    errno = ENOENT;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(kOtherUid, 1, 1, &handle));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(row.lines, logs_.Lines().size());
}

INSTANTIATE_TEST_SUITE_P(DebugLog, SchedulingClientErrnoTest,
                         ::testing::Values(ErrnoCase{"On", true, 6}, ErrnoCase{"Off", false, 2}),
                         [](const ::testing::TestParamInfo<ErrnoCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zvr::cerulix::testing
