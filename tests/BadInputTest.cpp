// Bad input to each of the six C functions, in one table: null pointers, zero, negative
// and very large counts, lists with duplicates and -1, extreme UIDs, priorities and
// results. Every row is rejected with the documented result and log lines (no
// debug-gated one, though the switch is on), writes nothing, calls no service, traces
// exactly the sections of its row on the calling thread, complete, and leaves the
// client as it was: cache contents and switch, connection and listener slots, and the
// global-property fetch state.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ClientTestBase.h"
#include "ServiceActions.h"
#include "TraceSections.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::ERROR;
using android::base::LogSeverity;
using android::base::WARNING;

constexpr int32_t kUid = 10100;
constexpr int kSentinel = 0x5a5a5a5a;

const std::pair<LogSeverity, std::string> kInvalidEnable{
        ERROR, "Invalid arguments for NpuSchedulingEnableLocalCache"};
const std::pair<LogSeverity, std::string> kClientNotEnabled{
        WARNING, "Local cache was not enabled or already disabled."};
const std::pair<LogSeverity, std::string> kDisableFailed{
        WARNING, "Local cache was not enabled or failed to disable."};

const std::string kAcquire = SectionAt(0, scheduling::kNpuSchedulingAcquireSessionSection);
const std::string kGetPriority = SectionAt(0, scheduling::kNpuSchedulingGetEffectivePrioritySection);
const std::string kRelease = SectionAt(0, scheduling::kNpuSchedulingReleaseSessionSection);
const std::string kEnable = SectionAt(0, scheduling::kNpuSchedulingEnableLocalCacheSection);
const std::string kDisable = SectionAt(0, scheduling::kNpuSchedulingDisableLocalCacheSection);
const std::string kClientDisable = SectionAt(1, scheduling::kDisableLocalCacheSection);
const std::string kStrict =
        SectionAt(0, scheduling::kNpuSchedulingIsStrictUidTrackingEnabledSection);

// A UID list with duplicates and -1, for the rows that pass it with a bad count.
const int kOddUids[] = {kUid, -1, kUid, INT_MAX, INT_MIN};

struct BadInput {
    const char* name;
    // Makes the call; `session` is an open session, `out` points at a sentinel.
    int (*call)(NpuSchedulingSessionHandle session, int* out);
    int result;
    std::vector<std::pair<LogSeverity, std::string>> lines;
    std::vector<std::string> sections;  // depth:name in begin order
};

void PrintTo(const BadInput& row, std::ostream* os) {
    *os << row.name;
}

const BadInput kBadInputs[] = {
        {"AcquireNullOut",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(kUid, 10, 0, nullptr);
         },
         -1,
         {},
         {kAcquire}},
        {"AcquireNullOutUnspecifiedUidExtremes",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(-1, INT_MIN, -1, nullptr);
         },
         -1,
         {},
         {kAcquire}},
        {"AcquireNullOutUncachedUidMaxPriority",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(INT_MAX, INT_MAX, INT_MAX, nullptr);
         },
         -1,
         {},
         {kAcquire}},
        {"PriorityNullHandle",
         [](NpuSchedulingSessionHandle, int* out) {
             return NpuSchedulingGetEffectivePriority(nullptr, out);
         },
         -1,
         {},
         {kGetPriority}},
        {"PriorityNullOut",
         [](NpuSchedulingSessionHandle session, int*) {
             return NpuSchedulingGetEffectivePriority(session, nullptr);
         },
         -1,
         {},
         {kGetPriority}},
        {"PriorityBothNull",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingGetEffectivePriority(nullptr, nullptr);
         },
         -1,
         {},
         {kGetPriority}},
        {"ReleaseNullHandle",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingReleaseSession(nullptr, 0); },
         -1,
         {},
         {kRelease}},
        {"ReleaseNullHandleMinimumResult",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingReleaseSession(nullptr, INT_MIN);
         },
         -1,
         {},
         {kRelease}},
        {"EnableNullList",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(nullptr, 1); },
         -1,
         {kInvalidEnable},
         {kEnable}},
        {"EnableNullListMaximumCount",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingEnableLocalCache(nullptr, INT_MAX);
         },
         -1,
         {kInvalidEnable},
         {kEnable}},
        {"EnableNullListZeroCount",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(nullptr, 0); },
         -1,
         {kInvalidEnable},
         {kEnable}},
        {"EnableZeroCount",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(kOddUids, 0); },
         -1,
         {kInvalidEnable},
         {kEnable}},
        {"EnableNegativeCount",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(kOddUids, -1); },
         -1,
         {kInvalidEnable},
         {kEnable}},
        {"EnableMinimumCount",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingEnableLocalCache(kOddUids, INT_MIN);
         },
         -1,
         {kInvalidEnable},
         {kEnable}},
        // Nothing to reject but the state: the client holds no listener.
        {"DisableWithoutListener",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingDisableLocalCache(); },
         -1,
         {kClientNotEnabled, kDisableFailed},
         {kDisable, kClientDisable}},
        {"StrictUidTrackingNullOut",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingIsStrictUidTrackingEnabled(nullptr);
         },
         -1,
         {},
         {kStrict}},
};

// Everything a rejected call must leave as it was.
struct ClientState {
    bool cacheEnabled;
    std::vector<SchedulingConfig> cache;
    std::shared_ptr<IVxScheduling> service;
    std::shared_ptr<zvr::cerulix::scheduling::ConfigChangeListenerImpl> listener;
    uint32_t fetchAttempts;
    bool propertiesFetched;

    bool operator==(const ClientState& other) const {
        return cacheEnabled == other.cacheEnabled && cache == other.cache &&
               service == other.service && listener == other.listener &&
               fetchAttempts == other.fetchAttempts && propertiesFetched == other.propertiesFetched;
    }
};

// Through the exported functions: the process-wide client, a process per test.
CERULIX_OWN_PROCESS(BadInputTest);

class BadInputTest : public ProcessWideClientTest,
                     public ::testing::WithParamInterface<std::tuple<BadInput, bool>> {
  protected:
    void SetUp() override {
        // A row that reached a debug-gated line would show it.
        EnableDebugLog();
        ClientTestBase::SetUp();
        FailUnexpectedServiceCalls();
        SetHalTracingEnabled(true);
    }

    // An open session, granted from the cache while no service is registered (its start
    // notification finds none), so that getting it touches nothing the rows check.
    NpuSchedulingSessionHandle OpenSession() {
        FillCache({Config(kUid, 3, true, true)});
        NpuSchedulingSessionHandle session = nullptr;
        EXPECT_EQ(0, NpuSchedulingAcquireSession(kUid, 10, 0, &session));
        return session;
    }

    ClientState State() {
        const std::shared_ptr<ClientContext> context = ClientInternals::SharedContext(Client());
        context->globalPropsMutex.lock();
        const uint32_t attempts = context->fetchAttempts;
        context->globalPropsMutex.unlock();
        context->connectionMutex.lock();
        const std::shared_ptr<IVxScheduling> service = context->service;
        context->connectionMutex.unlock();
        return ClientState{CacheEnabled(),   CachedConfigs(), service,
                           StoredListener(), attempts,        context->globalPropsFetched.load()};
    }
};

TEST_P(BadInputTest, RejectedWithDocumentedResultAndLinesAndNoEffect) {
    const auto& [row, cacheOn] = GetParam();
    const NpuSchedulingSessionHandle session = OpenSession();
    ASSERT_NE(nullptr, session);
    // Cached allowances, also for the process's own UID (what -1 stands for): a request
    // that got through would send a start notification.
    FillCache({Config(kUid, 3, true, true), Config(-1, -5, true, false),
               Config(OwnUid(), 1, true, true)},
              cacheOn);
    // A strict mock without expectations: any call of the service fails the test.
    Register();
    logs_.Clear();
    const ClientState before = State();
    int out = kSentinel;
    ClearTraceEvents();

    EXPECT_EQ(row.result, row.call(session, &out));
    AHostBinder_waitForIdle();

    const std::vector<TraceEvent> events = TraceEvents();
    std::string error;
    EXPECT_EQ(row.sections, NestedSections(events, &error));
    EXPECT_EQ("", error);
    EXPECT_EQ(events.size(), TraceEvents(std::this_thread::get_id()).size());

    std::vector<std::pair<LogSeverity, std::string>> lines;
    for (const LogLine& line : logs_.Lines()) lines.emplace_back(line.severity, line.text);
    EXPECT_EQ(row.lines, lines);
    EXPECT_EQ(kSentinel, out);
    EXPECT_TRUE(before == State());
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));

    // The session still holds what it was granted, and releases as usual.
    int priority = 0;
    EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(session, &priority));
    EXPECT_EQ(13, priority);
    EXPECT_CALL(*service_, triggerInferenceCallback(1, kUid, 10, 13, 7)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(session, 7));
}

INSTANTIATE_TEST_SUITE_P(AllSixFunctions, BadInputTest,
                         ::testing::Combine(::testing::ValuesIn(kBadInputs), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "CacheOn" : "CacheOff");
                         });

}  // namespace
}  // namespace zvr::cerulix::testing
