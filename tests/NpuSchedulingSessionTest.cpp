// Sessions through the exported C functions, against a mock service reached
// over the host binder.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "AllocationCounter.h"
#include "ClientTestBase.h"
#include "ServiceActions.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrictMock;

// Through the exported functions: the process-wide client, a process per test.
CERULIX_OWN_PROCESS(NpuSchedulingSessionTest);

class NpuSchedulingSessionTest : public ProcessWideClientTest {
  protected:
    void SetUp() override {
        ClientTestBase::SetUp();
        FailUnexpectedServiceCalls();
    }
};

// The service's answer reaches the caller unchanged, whatever its priority; a denial
// is -1 even when it carries a priority. Release reports the record's values.
TEST_F(NpuSchedulingSessionTest, ServiceAnswersReachTheCallerUnchanged) {
    struct Row {
        bool allowed;
        int32_t servicePriority;
    };
    const Row rows[] = {
            {true, 42},        {true, 0},  {true, -7}, {true, INT32_MIN},
            {true, INT32_MAX}, {false, 9}, {false, 0},
    };
    Register();
    int32_t uid = 10100;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "allowed " << row.allowed << ", priority " << row.servicePriority);
        ++uid;
        const int32_t priority = uid % 50;
        const int32_t reason = uid % 7;
        const int32_t inferenceResult = -(uid % 13);
        EXPECT_CALL(*service_, getSchedulingDecision(uid, OwnUid(), priority, reason, ::testing::_))
                .WillOnce(Answer(row.allowed, row.servicePriority));
        NpuSchedulingSessionHandle handle = nullptr;
        const int acquired = NpuSchedulingAcquireSession(uid, priority, reason, &handle);
        if (!row.allowed) {
            EXPECT_EQ(-1, acquired);
            EXPECT_EQ(nullptr, handle);
            EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(WARNING, "Scheduling denied for uid: " +
                                                                          std::to_string(uid))));
        } else {
            ASSERT_EQ(0, acquired);
            ASSERT_NE(nullptr, handle);
            for (int read = 0; read < 2; ++read) {
                int effective = 12345;
                EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(handle, &effective));
                EXPECT_EQ(row.servicePriority, effective);
            }
            // No new decision at release: the record's priorities travel.
            EXPECT_CALL(*service_, triggerInferenceCallback(1, uid, priority, row.servicePriority,
                                                            inferenceResult))
                    .WillOnce(Accept());
            EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, inferenceResult));
            AHostBinder_waitForIdle();
            EXPECT_THAT(logs_.Lines(), IsEmpty());
        }
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
        logs_.Clear();
    }
}

// -1 asks for the proxy UID, but the session keeps -1: in the record, the debug line and
// the release notification.
TEST_F(NpuSchedulingSessionTest, UnspecifiedUidIsResolvedForTheDecisionOnly) {
    EnableDebugLog();
    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(OwnUid(), OwnUid(), 4, 2, ::testing::_))
            .WillOnce(Answer(true, 11));
    NpuSchedulingSessionHandle handle = nullptr;
    ASSERT_EQ(0, NpuSchedulingAcquireSession(-1, 4, 2, &handle));
    EXPECT_EQ(1u, logs_.Count("Session acquired for uid: -1, priority: 4, reason: 2, "
                              "effective priority: 11"));

    EXPECT_CALL(*service_, triggerInferenceCallback(1, -1, 4, 11, 8)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 8));
    AHostBinder_waitForIdle();
    EXPECT_EQ(1u, logs_.Count("Releasing session for uid: -1, inferenceResult: 8"));
    EXPECT_EQ(1u, logs_.Count("TriggerInferenceCallback done for uid: -1, type: 1"));
}

TEST_F(NpuSchedulingSessionTest, DeniedAcquireOverwritesAnEarlierHandleWithNull) {
    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(10123, OwnUid(), 3, 0, ::testing::_))
            .WillOnce(Answer(true, 30))
            .WillOnce(Answer(false, 30));
    NpuSchedulingSessionHandle handle = nullptr;
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10123, 3, 0, &handle));
    const NpuSchedulingSessionHandle earlier = handle;
    ASSERT_NE(nullptr, earlier);

    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 3, 0, &handle));
    EXPECT_EQ(nullptr, handle);

    EXPECT_CALL(*service_, triggerInferenceCallback(1, 10123, 3, 30, 0)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(earlier, 0));
}

// Without a registered service every operation looks it up anew, so a service that
// registers later is reached by the next acquire.
TEST_F(NpuSchedulingSessionTest, MissingServiceIsLookedUpAgainByEveryOperation) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        NpuSchedulingSessionHandle handle = reinterpret_cast<NpuSchedulingSessionHandle>(&attempt);
        EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 7, 3, &handle));
        EXPECT_EQ(nullptr, handle);
        EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR, kServiceNotFoundLine),
                                               LogIs(WARNING, "Scheduling denied for uid: 10123")));
        logs_.Clear();
    }

    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(10123, OwnUid(), 7, 3, ::testing::_))
            .WillOnce(Answer(true, 8));
    NpuSchedulingSessionHandle handle = nullptr;
    EXPECT_EQ(0, NpuSchedulingAcquireSession(10123, 7, 3, &handle));
    EXPECT_CALL(*service_, triggerInferenceCallback(1, 10123, 7, 8, 0)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 0));
    AHostBinder_waitForIdle();
    EXPECT_THAT(logs_.Lines(), IsEmpty());
}

// After a failed decision call the proxy is gone: the next acquire looks the service up
// and reaches the one registered now, not the one that failed.
TEST_F(NpuSchedulingSessionTest, FailedDecisionCallDropsTheProxy) {
    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(10123, OwnUid(), 7, 3, ::testing::_))
            .WillOnce(FailWith("service busy"));
    NpuSchedulingSessionHandle handle = nullptr;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 7, 3, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_THAT(logs_.Lines(),
                ElementsAre(LogIs(ERROR, "GetSchedulingDecision binder call failed: service busy"),
                            LogIs(WARNING, "Scheduling denied for uid: 10123")));

    auto replacement = ndk::SharedRefBase::make<StrictMock<MockVxScheduling>>();
    RegisterService(replacement);
    EXPECT_CALL(*replacement, getSchedulingDecision(10123, OwnUid(), 7, 3, ::testing::_))
            .WillOnce(Answer(true, 9));
    EXPECT_EQ(0, NpuSchedulingAcquireSession(10123, 7, 3, &handle));
    EXPECT_CALL(*replacement, triggerInferenceCallback(1, 10123, 7, 9, 1)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 1));
    AHostBinder_waitForIdle();
}

// A service that dies under open sessions: the first release fails its notification (and
// drops the proxy), the next one looks the service up and finds none; both still release.
TEST_F(NpuSchedulingSessionTest, ReleaseSucceedsWhenTheServiceDied) {
    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(::testing::_, OwnUid(), 2, 0, ::testing::_))
            .WillOnce(Answer(true, 20))
            .WillOnce(Answer(true, 21));
    NpuSchedulingSessionHandle first = nullptr;
    NpuSchedulingSessionHandle second = nullptr;
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10001, 2, 0, &first));
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10002, 2, 0, &second));
    KillService(service_);

    EXPECT_EQ(0, NpuSchedulingReleaseSession(first, 0));
    EXPECT_THAT(logs_.Lines(),
                ElementsAre(LogIs(ERROR, "TriggerInferenceCallback binder call failed: ")));
    logs_.Clear();
    EXPECT_EQ(0, NpuSchedulingReleaseSession(second, 0));
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR, kServiceNotFoundLine)));
    logs_.Clear();

    NpuSchedulingSessionHandle handle = nullptr;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10003, 2, 0, &handle));
    EXPECT_THAT(logs_.Lines(), ElementsAre(LogIs(ERROR, kServiceNotFoundLine),
                                           LogIs(WARNING, "Scheduling denied for uid: 10003")));
}

// A granted decision whose record cannot be allocated fails the acquire; the grant is
// not withdrawn and no end notification is sent.
TEST_F(NpuSchedulingSessionTest, FailedRecordAllocationFailsTheAcquire) {
    if (!CanFailAllocations()) {
        GTEST_SKIP() << "the sanitizer runtime owns operator new, so this build cannot make the "
                        "session record's allocation fail";
    }
    EnableDebugLog();
    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(10123, OwnUid(), 6, 1, ::testing::_))
            .WillOnce(Answer(true, 16));
    int sentinel = 0;
    NpuSchedulingSessionHandle handle = reinterpret_cast<NpuSchedulingSessionHandle>(&sentinel);
    FailNothrowAllocations(true);
    const int acquired = NpuSchedulingAcquireSession(10123, 6, 1, &handle);
    FailNothrowAllocations(false);
    EXPECT_EQ(-1, acquired);
    EXPECT_EQ(nullptr, handle);
    AHostBinder_waitForIdle();
    EXPECT_EQ(1u, logs_.Count("Failed to allocate SessionContext for uid: 10123"));
    EXPECT_THAT(logs_.Texts(ERROR),
                ElementsAre("Failed to allocate SessionContext for uid: 10123"));
    EXPECT_EQ(0u, logs_.Count("Session acquired"));
}

}  // namespace
}  // namespace zvr::cerulix::testing
