// Bad input to each of the six C functions, in one table: null pointers, zero, negative
// and very large counts, lists with duplicates and -1, extreme UIDs, priorities and
// results. Every row is rejected with the documented result and log lines (no
// debug-gated one, though the switch is on), writes nothing, calls no service, traces
// exactly the sections of its row on the calling thread, complete, and leaves the
// client as it was, as the service sees it afterwards: the cache's answers, the listener
// a disable unregisters, the proxy (no new lookup) and the unsettled property.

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
using ::testing::_;
using ::testing::ElementsAre;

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
    // Rejected only while the client holds no listener, which an enabled cache always has.
    bool cacheOffOnly = false;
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
         {kDisable, kClientDisable},
         true},
        {"StrictUidTrackingNullOut",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingIsStrictUidTrackingEnabled(nullptr);
         },
         -1,
         {},
         {kStrict}},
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

    // Connects, registers the listener (the service answers cached allowances, also for
    // the process's own UID, what -1 stands for, so that a request that got through would
    // send a start notification) and opens a session from the cache; then, unless
    // `cacheOn`, disables the cache again.
    NpuSchedulingSessionHandle Prepare(bool cacheOn) {
        Register();
        EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUid, OwnUid()), _))
                .WillOnce(SaveListenerAndReturn(
                        &listener_, {Config(kUid, 3, true, true), Config(-1, -5, true, false),
                                     Config(OwnUid(), 1, true, true)}));
        EXPECT_TRUE(Client().EnableLocalCache({kUid, OwnUid()}));
        EXPECT_CALL(*service_, triggerInferenceCallback(0, kUid, 10, 13, 0)).WillOnce(Accept());
        NpuSchedulingSessionHandle session = nullptr;
        EXPECT_EQ(0, NpuSchedulingAcquireSession(kUid, 10, 0, &session));
        AHostBinder_waitForIdle();
        if (!cacheOn) DisableCacheThroughService();
        // A strict mock without expectations from here: any call of the service fails.
        EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));
        return session;
    }

    // The client as Prepare left it, seen through the service: the cache answers a cached
    // UID or the service does; the listener the service holds is the one a disable
    // unregisters, or there is none; the property is still unsettled; the proxy is the
    // one held (no lookup's line).
    void ExpectUnchanged(bool cacheOn) {
        logs_.Clear();
        if (cacheOn) {
            EXPECT_CALL(*service_, triggerInferenceCallback(0, OwnUid(), 10, 11, 0))
                    .WillOnce(Accept());
        } else {
            EXPECT_CALL(*service_, getSchedulingDecision(OwnUid(), OwnUid(), 10, 0, _))
                    .WillOnce(Answer(true, 11));
        }
        EXPECT_EQ(std::make_pair(1, 11), Client().GetSchedulingDecision(OwnUid(), 10, 0));
        AHostBinder_waitForIdle();
        if (cacheOn) {
            std::shared_ptr<IConfigChangeListener> unregistered;
            EXPECT_CALL(*service_, unregisterConfigListener(_))
                    .WillOnce([&unregistered](const std::shared_ptr<IConfigChangeListener>& l) {
                        unregistered = l;
                        return ndk::ScopedAStatus::ok();
                    });
            EXPECT_TRUE(Client().DisableLocalCache());
            EXPECT_EQ(listener_->asBinder(), unregistered->asBinder());
        } else {
            EXPECT_FALSE(Client().DisableLocalCache());
        }
        EXPECT_CALL(*service_, getGlobalSchedulingProperties(_, _, _))
                .WillOnce([](auto&&, auto&&, std::vector<int32_t>* out) {
                    *out = {1};
                    return ndk::ScopedAStatus::ok();
                });
        int strict = 0;
        EXPECT_EQ(0, NpuSchedulingIsStrictUidTrackingEnabled(&strict));
        EXPECT_EQ(1, strict);
        EXPECT_EQ(0u, logs_.Count("Successfully connected"));
    }

    std::shared_ptr<IConfigChangeListener> listener_;
};

TEST_P(BadInputTest, RejectedWithDocumentedResultAndLinesAndNoEffect) {
    const auto& [row, cacheOn] = GetParam();
    const NpuSchedulingSessionHandle session = Prepare(cacheOn);
    ASSERT_NE(nullptr, session);
    logs_.Clear();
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
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));

    // The session still holds what it was granted, and releases as usual.
    int priority = 0;
    EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(session, &priority));
    EXPECT_EQ(13, priority);
    EXPECT_CALL(*service_, triggerInferenceCallback(1, kUid, 10, 13, 7)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(session, 7));
    AHostBinder_waitForIdle();
    ExpectUnchanged(cacheOn);
}

// Each row with the cache on and off.
std::vector<std::tuple<BadInput, bool>> BadInputCases() {
    std::vector<std::tuple<BadInput, bool>> cases;
    for (const BadInput& row : kBadInputs) {
        cases.emplace_back(row, false);
        if (!row.cacheOffOnly) cases.emplace_back(row, true);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllSixFunctions, BadInputTest, ::testing::ValuesIn(BadInputCases()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "CacheOn" : "CacheOff");
                         });

}  // namespace
}  // namespace zvr::cerulix::testing
