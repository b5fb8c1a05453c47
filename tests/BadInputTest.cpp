// Bad input to each of the six C functions, in one table: null pointers, zero, negative
// and very large counts, lists with duplicates and -1, extreme UIDs, priorities and
// results. Every row is rejected with the documented result and log lines, writes
// nothing, calls no service and leaves the client as it was: cache contents and switch,
// connection and listener slots, and the global-property fetch state.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ClientTestBase.h"
#include "ServiceActions.h"

namespace cerulix::testing {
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

// A UID list with duplicates and -1, for the rows that pass it with a bad count.
const int kOddUids[] = {kUid, -1, kUid, INT_MAX, INT_MIN};

struct BadInput {
    const char* name;
    // Makes the call; `session` is an open session, `out` points at a sentinel.
    int (*call)(NpuSchedulingSessionHandle session, int* out);
    int result;
    std::vector<std::pair<LogSeverity, std::string>> lines;
};

void PrintTo(const BadInput& row, std::ostream* os) {
    *os << row.name;
}

const BadInput kBadInputs[] = {
        {"AcquireNullOut",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(kUid, 10, 0, nullptr);
         },
         -1, {}},
        {"AcquireNullOutUnspecifiedUidExtremes",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(-1, INT_MIN, -1, nullptr);
         },
         -1, {}},
        {"AcquireNullOutUncachedUidMaxPriority",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingAcquireSession(INT_MAX, INT_MAX, INT_MAX, nullptr);
         },
         -1, {}},
        {"PriorityNullHandle",
         [](NpuSchedulingSessionHandle, int* out) {
             return NpuSchedulingGetEffectivePriority(nullptr, out);
         },
         -1, {}},
        {"PriorityNullOut",
         [](NpuSchedulingSessionHandle session, int*) {
             return NpuSchedulingGetEffectivePriority(session, nullptr);
         },
         -1, {}},
        {"PriorityBothNull",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingGetEffectivePriority(nullptr, nullptr);
         },
         -1, {}},
        {"ReleaseNullHandle",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingReleaseSession(nullptr, 0); },
         -1, {}},
        {"ReleaseNullHandleMinimumResult",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingReleaseSession(nullptr, INT_MIN);
         },
         -1, {}},
        {"EnableNullList",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(nullptr, 1); },
         -1, {kInvalidEnable}},
        {"EnableNullListMaximumCount",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingEnableLocalCache(nullptr, INT_MAX);
         },
         -1, {kInvalidEnable}},
        {"EnableZeroCount",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingEnableLocalCache(kOddUids, 0); },
         -1, {kInvalidEnable}},
        {"EnableNegativeCount",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingEnableLocalCache(kOddUids, -1);
         },
         -1, {kInvalidEnable}},
        {"EnableMinimumCount",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingEnableLocalCache(kOddUids, INT_MIN);
         },
         -1, {kInvalidEnable}},
        // Nothing to reject but the state: the client holds no listener.
        {"DisableWithoutListener",
         [](NpuSchedulingSessionHandle, int*) { return NpuSchedulingDisableLocalCache(); },
         -1, {kClientNotEnabled, kDisableFailed}},
        {"StrictUidTrackingNullOut",
         [](NpuSchedulingSessionHandle, int*) {
             return NpuSchedulingIsStrictUidTrackingEnabled(nullptr);
         },
         -1, {}},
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
               fetchAttempts == other.fetchAttempts &&
               propertiesFetched == other.propertiesFetched;
    }
};

class BadInputTest : public ClientTestBase,
                     public ::testing::WithParamInterface<std::tuple<BadInput, bool>> {
  protected:
    void SetUp() override {
        ClientTestBase::SetUp();
        FailUnexpectedServiceCalls();
    }

    // An open session, granted from the cache while no service is registered (its start
    // notification finds none), so that getting it touches nothing the rows check.
    NpuSchedulingSessionHandle OpenSession() {
        FillCache({Config(kUid, 3, true, true)});
        NpuSchedulingSessionHandle session = nullptr;
        EXPECT_EQ(0, NpuSchedulingAcquireSession(kUid, 10, 0, &session));
        return session;
    }

    static ClientState State() {
        const std::shared_ptr<ClientContext> context = Client().GetContextForTest();
        context->globalPropsMutex.lock();
        const uint32_t attempts = context->fetchAttempts;
        context->globalPropsMutex.unlock();
        return ClientState{CacheEnabled(),
                           CachedConfigs(),
                           Client().GetServiceForTest(),
                           Client().GetListenerForTest(),
                           attempts,
                           context->globalPropsFetched.load()};
    }
};

TEST_P(BadInputTest, RejectedWithDocumentedResultAndLinesAndNoEffect) {
    const auto& [row, cacheOn] = GetParam();
    const NpuSchedulingSessionHandle session = OpenSession();
    ASSERT_NE(nullptr, session);
    FillCache({Config(kUid, 3, true, true), Config(-1, -5, true, false)}, cacheOn);
    // A strict mock without expectations: any call of the service fails the test.
    Register();
    mLogs.Clear();
    const ClientState before = State();
    int out = kSentinel;

    EXPECT_EQ(row.result, row.call(session, &out));
    AHostBinder_waitForIdle();

    std::vector<std::pair<LogSeverity, std::string>> lines;
    for (const LogLine& line : mLogs.Lines()) lines.emplace_back(line.severity, line.text);
    EXPECT_EQ(row.lines, lines);
    EXPECT_EQ(kSentinel, out);
    EXPECT_TRUE(before == State());
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(mService.get()));

    // The session still holds what it was granted, and releases as usual.
    int priority = 0;
    EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(session, &priority));
    EXPECT_EQ(13, priority);
    EXPECT_CALL(*mService, triggerInferenceCallback(1, kUid, 10, 13, 7)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(session, 7));
}

INSTANTIATE_TEST_SUITE_P(AllSixFunctions, BadInputTest,
                         ::testing::Combine(::testing::ValuesIn(kBadInputs), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "CacheOn" : "CacheOff");
                         });

}  // namespace
}  // namespace cerulix::testing
