// The client within a device's binder buffers: notifications that a service's full oneway
// space refuses, pushes and enable answers at the largest a device carries
// (TransactionBounds.h), and pushes to a process that has not started its thread pool.

#include <android/binder_process.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "LocalCacheFixture.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::ERROR;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using reference::kLargestAnswerRecords;
using reference::kLargestPushRecords;

// `count` allowed records of UIDs from `first` on, each with its own offset.
std::vector<SchedulingConfig> Records(int32_t first, size_t count) {
    std::vector<SchedulingConfig> records;
    for (size_t i = 0; i < count; ++i) {
        const int32_t n = static_cast<int32_t>(i);
        records.push_back(Config(first + n, n % 7, false, true));
    }
    return records;
}

using TransactionSpaceTest = LocalCacheTestBase;

TEST_F(TransactionSpaceTest, AServiceWithItsOnewaySpaceFullRefusesANotification) {
    Register();
    EnableWith({kUidA}, {Config(kUidA, 5, false, true)});
    logs_.Clear();
    Gate atService;
    Gate release;
    std::atomic<int> arrived{0};
    EXPECT_CALL(*service_, triggerInferenceCallback(SchedulingClient::INFERENCE_START, kUidA,
                                                    kPriority, kPriority + 5, kReason))
            .WillOnce([&] {
                atService.Open();
                release.Wait();
                arrived++;
                return OkStatus();
            })
            .WillRepeatedly([&] {
                arrived++;
                return OkStatus();
            });

    // Cache hits while the service is held in the first notification, until one is refused:
    // it logs and drops the proxy. Each hit's decision stands.
    size_t sent = 0;
    size_t onewayInUse = 0;
    bool refused = false;
    do {
        EXPECT_EQ((std::pair<int32_t, int32_t>{1, kPriority + 5}),
                  Client().GetSchedulingDecision(kUidA, kPriority, kReason));
        if (sent++ == 0) atService.Wait("the first notification to reach the service");
        refused = !logs_.Texts(ERROR).empty();
        if (!refused) {
            AHostBinder_bufferInUse(service_->asBinder().get(), &onewayInUse);
            // Every hit logs its debug line: cleared, so that each look stays short.
            logs_.Clear();
        }
    } while (!refused && sent < 100000);
    const size_t accepted = sent - 1;
    release.Open();
    AHostBinder_waitForIdle();

    // The space was full: one more notification's room would pass half the buffer.
    ASSERT_GT(accepted, 0u);
    EXPECT_LE(onewayInUse, AHOSTBINDER_DEFAULT_BUFFER_SIZE / 2);
    EXPECT_GT(onewayInUse + onewayInUse / accepted, AHOSTBINDER_DEFAULT_BUFFER_SIZE / 2);
    EXPECT_EQ(accepted, static_cast<size_t>(arrived.load()));
    EXPECT_THAT(logs_.Texts(ERROR),
                ElementsAre(StartsWith("TriggerInferenceCallback binder call failed: ")));
    // The service is alive: the next hit connects again and is notified.
    EXPECT_EQ(1, lookup_.Lookups());
    EXPECT_EQ((std::pair<int32_t, int32_t>{1, kPriority + 5}),
              Client().GetSchedulingDecision(kUidA, kPriority, kReason));
    AHostBinder_waitForIdle();
    EXPECT_EQ(accepted + 1, static_cast<size_t>(arrived.load()));
    EXPECT_EQ(2, lookup_.Lookups());
}

TEST_F(TransactionSpaceTest, APushPastTheLargestADeviceCarriesNeverReachesTheListener) {
    Register();
    const SchedulingConfig first = Config(kUidA, 5, false, true);
    const std::shared_ptr<IConfigChangeListener> listener = EnableWith({kUidA}, {first});

    const ndk::ScopedAStatus refused =
            listener->onConfigChanged(Records(kUidB, kLargestPushRecords + 1));
    AHostBinder_waitForIdle();
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, refused.getStatus());
    ExpectCacheAnswer(first);
    ExpectServiceAnswer(kUidB);

    const std::vector<SchedulingConfig> largest = Records(kUidB, kLargestPushRecords);
    EXPECT_TRUE(listener->onConfigChanged(largest).isOk());
    AHostBinder_waitForIdle();
    ExpectCacheAnswer(largest.front());
    ExpectCacheAnswer(largest[kLargestPushRecords / 2]);
    ExpectCacheAnswer(largest.back());
    ExpectCacheAnswer(first);
}

struct AnswerCase {
    const char* name;
    size_t records;
    bool enabled;
};

class TransactionSpaceAnswerTest : public LocalCacheTestBase,
                                   public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransactionSpaceAnswerTest, AnEnableAnswerFitsTheClientsBufferOrTheEnableFails) {
    const AnswerCase& c = GetParam();
    Register();
    const std::vector<SchedulingConfig> answer = Records(kUidA, c.records);
    std::shared_ptr<IConfigChangeListener> received;
    ExpectRegister({kUidA}, answer, &received);
    EXPECT_EQ(c.enabled, Client().EnableLocalCache({kUidA}));
    AHostBinder_waitForIdle();
    EXPECT_NE(nullptr, received);
    if (c.enabled) {
        EXPECT_THAT(logs_.Texts(ERROR), IsEmpty());
        ExpectCacheAnswer(answer.front());
        ExpectCacheAnswer(answer.back());
    } else {
        EXPECT_THAT(logs_.Texts(ERROR),
                    ElementsAre(StartsWith("RegisterConfigListener binder call failed: ")));
        ExpectServiceAnswer(kUidA);
    }
    // Either way the listener stays stored: a disable unregisters that same listener.
    std::shared_ptr<IConfigChangeListener> unregistered;
    ExpectUnregister(&unregistered);
    EXPECT_TRUE(Client().DisableLocalCache());
    EXPECT_TRUE(SameBinder(received, unregistered));
    // A refused answer leaves the proxy: no operation looked the service up again.
    EXPECT_EQ(1, lookup_.Lookups());
}

INSTANTIATE_TEST_SUITE_P(, TransactionSpaceAnswerTest,
                         ::testing::Values(AnswerCase{"Largest", kLargestAnswerRecords, true},
                                           AnswerCase{"OneMore", kLargestAnswerRecords + 1, false}),
                         CaseName());

// The client's contract: pushes reach the cache only once the process runs a binder
// thread pool.
TEST_F(TransactionSpaceTest, PushesWaitUntilTheProcessStartsItsThreadPool) {
    const bool started = AHostBinder_setThreadPoolStarted(false);
    Register();
    const SchedulingConfig first = Config(kUidA, 5, false, true);
    const std::shared_ptr<IConfigChangeListener> listener = EnableWith({kUidA}, {first});

    const SchedulingConfig changed = Config(kUidA, -3, false, false);
    EXPECT_TRUE(listener->onConfigChanged({changed}).isOk());
    AHostBinder_waitForIdle();
    ExpectCacheAnswer(first);

    ABinderProcess_startThreadPool();
    AHostBinder_waitForIdle();
    ExpectCacheAnswer(changed);
    ExpectServiceAnswer(kUidB);
    AHostBinder_setThreadPoolStarted(started);
}

}  // namespace
}  // namespace zvr::cerulix::testing
