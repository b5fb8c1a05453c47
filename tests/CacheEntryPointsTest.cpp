// The C functions that switch the local cache and read the strict-UID-tracking property:
// result codes, their own log lines on top of the client's, and one complete trace
// section per call whatever the outcome. Their bad input is in BadInputTest.cpp.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TraceSections.h"
#include "fixtures/ClientTestBase.h"
#include "fixtures/ServiceActions.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::NotNull;

// The entry point logs this line after whatever the client logged about the same failure, so the
// tests look for it as the last error and count it exactly once.
constexpr char kEnableFailed[] = "Failed to enable local cache for NPU Scheduling";

// The section names come from the library's header. In a call they nest in this order: the entry
// point's section outermost, the client's enable or properties section inside it, the connection
// section innermost.
constexpr const char* kEnableSection = scheduling::kNpuSchedulingEnableLocalCacheSection;
constexpr const char* kStrictSection = scheduling::kNpuSchedulingIsStrictUidTrackingEnabledSection;
constexpr const char* kClientEnableSection = scheduling::kEnableLocalCacheSection;
constexpr const char* kPropertiesSection = scheduling::kGetGlobalSchedulingPropertiesSection;
constexpr const char* kConnectSection = scheduling::kEnsureConnectionSection;

// Through the exported functions: the process-wide client, a process per test.
CERULIX_OWN_PROCESS(CacheEntryPointsTest);
CERULIX_OWN_PROCESS(EntryPointSectionTest);

class CacheEntryPointsTest : public ProcessWideClientTest {
  protected:
    static constexpr int kPriority = 20;

    void SetUp() override {
        ProcessWideClientTest::SetUp();
        FailUnexpectedServiceCalls();
    }

    // Waits for binder work still under way before checking the mock, so that a late call is
    // counted. The check is made here, not left to the mock's destructor, because the process-wide
    // client can keep the service alive beyond the test.
    void TearDown() override {
        AHostBinder_waitForIdle();
        EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));
        ClientTestBase::TearDown();
    }

    // A session for `config`'s UID, which the process does not run as, must come from the
    // cache: no decision call, and for an allowance a start and an end notification.
    void ExpectCacheAnswer(const SchedulingConfig& config) {
        SCOPED_TRACE("uid " + std::to_string(config.uid));
        const int granted = kPriority + config.priorityOffset;
        if (config.isAllowedProxied) {
            EXPECT_CALL(*service_, triggerInferenceCallback(0, config.uid, kPriority, granted, 0))
                    .WillOnce(Accept());
            EXPECT_CALL(*service_, triggerInferenceCallback(1, config.uid, kPriority, granted, 0))
                    .WillOnce(Accept());
        }
        NpuSchedulingSessionHandle session = nullptr;
        const int result = NpuSchedulingAcquireSession(config.uid, kPriority, 0, &session);
        if (config.isAllowedProxied) {
            ASSERT_EQ(0, result);
            int effective = 0;
            EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(session, &effective));
            EXPECT_EQ(granted, effective);
            EXPECT_EQ(0, NpuSchedulingReleaseSession(session, 0));
        } else {
            EXPECT_EQ(-1, result);
        }
        AHostBinder_waitForIdle();
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
    }

    // A session for `uid` must be decided by the service.
    void ExpectServiceAnswer(int uid) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        EXPECT_CALL(*service_, getSchedulingDecision(uid, _, kPriority, 0, _))
                .WillOnce(Answer(false, 0));
        NpuSchedulingSessionHandle session = nullptr;
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(uid, kPriority, 0, &session));
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
    }

    // Handed by address to the mock's registration action; stays null in tests whose registration
    // never reaches that action.
    std::shared_ptr<IConfigChangeListener> listener_;
};

TEST_F(CacheEntryPointsTest, UidListReachesServiceUnchangedAndInOrder) {
    Register();
    const int uids[] = {10100, -1, 10100, 0, -1, 10102};
    const std::vector<SchedulingConfig> configs = {Config(10100, 1, false, true),
                                                   Config(10102, -3, false, false)};
    EXPECT_CALL(*service_, registerConfigListener(NotNull(), ElementsAreArray(uids), _))
            .WillOnce(SaveListenerAndReturn(&listener_, configs));

    EXPECT_EQ(0, NpuSchedulingEnableLocalCache(uids, 6));
    EXPECT_THAT(logs_.Texts(android::base::ERROR), IsEmpty());
    // The answer is what the cache holds: its records decide, other UIDs go to the service.
    for (const SchedulingConfig& config : configs) ExpectCacheAnswer(config);
    ExpectServiceAnswer(10101);
}

TEST_F(CacheEntryPointsTest, ClientFailureGivesMinusTwoWithItsOwnLine) {
    const int uids[] = {10100};
    // Nothing registered: the connection fails.
    EXPECT_EQ(-2, NpuSchedulingEnableLocalCache(uids, 1));
    std::vector<std::string> errors = logs_.Texts(android::base::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(kEnableFailed, errors.back());
    EXPECT_EQ(1u, logs_.Count(kEnableFailed));

    // The service refuses the registration.
    Register();
    EXPECT_CALL(*service_, registerConfigListener(NotNull(), ElementsAre(10100), _))
            .WillOnce([](auto&&...) {
                return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(1, "refused");
            });
    logs_.Clear();
    EXPECT_EQ(-2, NpuSchedulingEnableLocalCache(uids, 1));
    errors = logs_.Texts(android::base::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(kEnableFailed, errors.back());
    EXPECT_EQ(1u, logs_.Count(kEnableFailed));
    // The cache stays off: the service decides.
    ExpectServiceAnswer(10100);
}

TEST_F(CacheEntryPointsTest, DisableSucceedsWhenServiceRefusesToUnregister) {
    Register();
    EXPECT_CALL(*service_, registerConfigListener(NotNull(), ElementsAre(10100), _))
            .WillOnce(SaveListenerAndReturn(&listener_, {Config(10100, 1, true, true)}));
    const int uids[] = {10100};
    ASSERT_EQ(0, NpuSchedulingEnableLocalCache(uids, 1));
    ExpectCacheAnswer(Config(10100, 1, true, true));
    EXPECT_CALL(*service_, unregisterConfigListener(NotNull())).WillOnce([](auto&&) {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(2, "unknown listener");
    });

    EXPECT_EQ(0, NpuSchedulingDisableLocalCache());
    EXPECT_THAT(logs_.Texts(android::base::WARNING), IsEmpty());
    // Off and emptied: the service decides again.
    ExpectServiceAnswer(10100);
}

struct SectionCase {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<std::string> sections;  // depth:name in begin order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SectionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const SectionCase& row, std::ostream* os) {
    *os << row.name;
}

class EntryPointSectionTest : public CacheEntryPointsTest,
                              public ::testing::WithParamInterface<SectionCase> {};

// No service is registered, so every call fails to connect: the failing paths close what
// they opened.
TEST_P(EntryPointSectionTest, OneCompleteSectionOnTheCallingThread) {
    const SectionCase& row = GetParam();
    SetHalTracingEnabled(true);
    EXPECT_EQ(row.result, row.call());

    const std::vector<TraceEvent> events = TraceEvents();
    std::string error;
    EXPECT_EQ(row.sections, NestedSections(events, &error));
    EXPECT_EQ("", error);
    // Each section is one begin and one end, so three sections make six events. A stray event or a
    // missing end breaks the equality.
    ASSERT_EQ(2 * row.sections.size(), events.size());
    EXPECT_EQ(TraceEvent::kEnd, events.back().kind);
    // Filtering by this thread must drop nothing: an event from any other thread would make the
    // total larger.
    EXPECT_EQ(events.size(), TraceEvents(std::this_thread::get_id()).size());
}

// At namespace scope, so the lambdas in the table can use it without a capture and still convert
// to the stored callable.
const int kOneUid[] = {10100};

INSTANTIATE_TEST_SUITE_P(
        Sections, EntryPointSectionTest,
        ::testing::Values(
                SectionCase{"EnableFailed",
                            [] { return NpuSchedulingEnableLocalCache(kOneUid, 1); },
                            -2,
                            {SectionAt(0, kEnableSection), SectionAt(1, kClientEnableSection),
                             SectionAt(2, kConnectSection)}},
                SectionCase{"StrictUnsettled",
                            [] {
                                // Only the return code is checked here. It is 0 although the
                                // connection fails, because an unanswered property reads as its
                                // default and is no error to the caller.
                                int enabled = -1;
                                return NpuSchedulingIsStrictUidTrackingEnabled(&enabled);
                            },
                            0,
                            {SectionAt(0, kStrictSection), SectionAt(1, kPropertiesSection),
                             SectionAt(2, kConnectSection)}}),
        [](const ::testing::TestParamInfo<SectionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zvr::cerulix::testing
