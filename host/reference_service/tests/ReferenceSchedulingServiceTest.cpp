// The reference service as a client sees it: every call goes through a proxy from the
// service manager, so it runs on a host binder thread, and pushes to listeners are real
// oneway calls.

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>
#include <android/binder_manager.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

#include "cerulix_reference/ReferenceSchedulingService.h"
#include "cerulix_reference/ServiceProcess.h"

namespace aidl::vendor::zamvor::hardware::cerulix::scheduling {
// For readable failure messages.
void PrintTo(const SchedulingConfig& config, std::ostream* os) {
    *os << "{uid " << config.uid << ", offset " << config.priorityOffset << ", self "
        << config.isAllowedSelf << ", proxied " << config.isAllowedProxied << "}";
}
}  // namespace aidl::vendor::zamvor::hardware::cerulix::scheduling

namespace zvr::cerulix::reference {
namespace {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingListener : public BnConfigChangeListener {
  public:
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>& configs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.push_back(configs);
        return ndk::ScopedAStatus::ok();
    }
    std::vector<std::vector<SchedulingConfig>> Pushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pushes_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::vector<SchedulingConfig>> pushes_;
};

constexpr int32_t kProxyUid = 1000;

MATCHER_P2(IsConfig, uid, policy, "") {
    return arg.uid == uid && arg.priorityOffset == policy.priorityOffset &&
           arg.isAllowedSelf == policy.allowedSelf && arg.isAllowedProxied == policy.allowedProxied;
}

PolicyTable TestPolicies() {
    PolicyTable table;
    table.defaultPolicy = UidPolicy{false, true, 7};
    table.perUid[10001] = UidPolicy{true, false, 5};
    table.perUid[10002] = UidPolicy{false, true, -3};
    table.perUid[10003] = UidPolicy{true, true, 1};
    table.perUid[10004] = UidPolicy{true, true, INT32_MIN};
    return table;
}

std::shared_ptr<IVxScheduling> LookUp() {
    ndk::SpAIBinder binder(AServiceManager_checkService(ServiceInstanceName().c_str()));
    return IVxScheduling::fromBinder(binder);
}

class ReferenceServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = ndk::SharedRefBase::make<ReferenceSchedulingService>(TestPolicies());
        ASSERT_TRUE(RegisterService(service_));
        proxy_ = LookUp();
        ASSERT_NE(proxy_, nullptr);
        ASSERT_TRUE(proxy_->isRemote());
    }
    void TearDown() override {
        AHostBinder_waitForIdle();
        AHostBinder_clearServices();
    }

    std::shared_ptr<ReferenceSchedulingService> service_;
    std::shared_ptr<IVxScheduling> proxy_;
};

TEST_F(ReferenceServiceTest, DecisionsFollowThePolicyOfTheUid) {
    struct Case {
        int32_t uid, proxyUid, priority;
        bool allowed;
        int32_t effectivePriority;
    };
    const Case cases[] = {
            {10001, 10001, 10, true, 15},                    // self allowed
            {10001, kProxyUid, 10, false, 0},                // proxied denied
            {10002, 10002, 10, false, 0},                    // self denied
            {10002, kProxyUid, 10, true, 7},                 // proxied allowed, negative offset
            {10003, kProxyUid, INT32_MAX, true, INT32_MIN},  // wraps upwards
            {10004, kProxyUid, -1, true, INT32_MAX},         // wraps downwards
            {99999, kProxyUid, 1, true, 8},                  // unknown UID: default policy
            {99999, 99999, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << " proxy " << c.proxyUid);
        SchedulingDecision decision;
        ASSERT_TRUE(
                proxy_->getSchedulingDecision(c.uid, c.proxyUid, c.priority, 3, &decision).isOk());
        EXPECT_EQ(decision.isAllowed, c.allowed);
        EXPECT_EQ(decision.effectivePriority, c.effectivePriority);
    }

    const std::shared_ptr<ActivityRecord>& record = service_->Record();
    EXPECT_EQ(record->ForUid(10001).decisionsAllowed, 1u);
    EXPECT_EQ(record->ForUid(10001).decisionsDenied, 1u);
    EXPECT_EQ(record->ForUid(10004).decisionsAllowed, 1u);
    EXPECT_EQ(record->ForUid(99999).decisionsDenied, 1u);
    EXPECT_EQ(record->ForUid(12345).decisionsAllowed + record->ForUid(12345).decisionsDenied, 0u);
}

TEST_F(ReferenceServiceTest, RegistrationReturnsCurrentConfigsInRequestOrder) {
    auto listener = ndk::SharedRefBase::make<RecordingListener>();
    std::vector<SchedulingConfig> configs;
    ASSERT_TRUE(proxy_->registerConfigListener(listener, {10002, 99999, 10002}, &configs).isOk());
    EXPECT_THAT(configs, ElementsAre(IsConfig(10002, UidPolicy{false, true, -3}),
                                     IsConfig(99999, UidPolicy{false, true, 7}),
                                     IsConfig(10002, UidPolicy{false, true, -3})));
    EXPECT_EQ(service_->ListenerCount(), 1u);

    // A policy changed before a registration is what the registration returns.
    service_->SetPolicy(10002, UidPolicy{true, false, 40});
    ASSERT_TRUE(proxy_->registerConfigListener(listener, {10002}, &configs).isOk());
    EXPECT_THAT(configs, ElementsAre(IsConfig(10002, UidPolicy{true, false, 40})));
    // The same listener registered again stays one registration.
    EXPECT_EQ(service_->ListenerCount(), 1u);
}

TEST_F(ReferenceServiceTest, PolicyChangesReachTheListenersRegisteredForTheUid) {
    auto first = ndk::SharedRefBase::make<RecordingListener>();
    auto second = ndk::SharedRefBase::make<RecordingListener>();
    std::vector<SchedulingConfig> configs;
    ASSERT_TRUE(proxy_->registerConfigListener(first, {10001, 10003}, &configs).isOk());
    ASSERT_TRUE(proxy_->registerConfigListener(second, {10003}, &configs).isOk());

    const UidPolicy a{false, false, 2};
    const UidPolicy b{true, true, -9};
    const UidPolicy c{true, false, 11};
    service_->SetPolicies({{10001, a}, {10003, b}, {10002, c}});
    AHostBinder_waitForIdle();
    EXPECT_THAT(first->Pushes(), ElementsAre(ElementsAre(IsConfig(10001, a), IsConfig(10003, b))));
    EXPECT_THAT(second->Pushes(), ElementsAre(ElementsAre(IsConfig(10003, b))));
    EXPECT_EQ(service_->PolicyFor(10002).priorityOffset, 11);

    // Registering again adds UIDs to the ones the listener has.
    ASSERT_TRUE(proxy_->registerConfigListener(second, {10002}, &configs).isOk());
    service_->SetPolicy(10002, a);
    service_->SetPolicy(10003, c);
    AHostBinder_waitForIdle();
    EXPECT_THAT(second->Pushes(),
                ElementsAre(ElementsAre(IsConfig(10003, b)), ElementsAre(IsConfig(10002, a)),
                            ElementsAre(IsConfig(10003, c))));
    EXPECT_EQ(first->Pushes().size(), 2u);
    EXPECT_EQ(service_->FailedPushes(), 0u);
}

TEST_F(ReferenceServiceTest, UnregisterForgetsOnlyTheSameListenerObject) {
    auto kept = ndk::SharedRefBase::make<RecordingListener>();
    auto removed = ndk::SharedRefBase::make<RecordingListener>();
    auto stranger = ndk::SharedRefBase::make<RecordingListener>();
    std::vector<SchedulingConfig> configs;
    ASSERT_TRUE(proxy_->registerConfigListener(kept, {10001}, &configs).isOk());
    ASSERT_TRUE(proxy_->registerConfigListener(removed, {10001}, &configs).isOk());

    EXPECT_TRUE(proxy_->unregisterConfigListener(stranger).isOk());
    EXPECT_EQ(service_->ListenerCount(), 2u);
    EXPECT_TRUE(proxy_->unregisterConfigListener(removed).isOk());
    EXPECT_EQ(service_->ListenerCount(), 1u);

    service_->SetPolicy(10001, UidPolicy{true, true, 3});
    AHostBinder_waitForIdle();
    EXPECT_EQ(kept->Pushes().size(), 1u);
    EXPECT_THAT(removed->Pushes(), IsEmpty());
}

TEST_F(ReferenceServiceTest, DeadListenerIsDroppedAtTheNextPush) {
    auto listener = ndk::SharedRefBase::make<RecordingListener>();
    std::vector<SchedulingConfig> configs;
    ASSERT_TRUE(proxy_->registerConfigListener(listener, {10001}, &configs).isOk());
    AHostBinder_kill(listener->asBinder().get());

    service_->SetPolicy(10001, UidPolicy{true, true, 3});
    EXPECT_EQ(service_->FailedPushes(), 1u);
    EXPECT_EQ(service_->ListenerCount(), 0u);
}

TEST_F(ReferenceServiceTest, PropertiesAnswerStrictTrackingAndDefaults) {
    struct Case {
        bool strict;
        std::vector<int32_t> keys, defaults, expected;
    };
    const Case cases[] = {
            {false, {kStrictUidTrackingKey}, {1}, {0}},
            {true, {kStrictUidTrackingKey}, {0}, {1}},
            {true, {2, kStrictUidTrackingKey, 7}, {5, 0, -9}, {5, 1, -9}},
            {true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "case with " << c.keys.size() << " keys, strict " << c.strict);
        service_->SetStrictUidTracking(c.strict);
        std::vector<int32_t> values{42};
        ASSERT_TRUE(proxy_->getGlobalSchedulingProperties(c.keys, c.defaults, &values).isOk());
        EXPECT_EQ(values, c.expected);
    }

    std::vector<int32_t> values;
    ndk::ScopedAStatus status = proxy_->getGlobalSchedulingProperties({1, 2}, {0}, &values);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.getExceptionCode(), EX_ILLEGAL_ARGUMENT);
}

TEST_F(ReferenceServiceTest, NotificationsFromManyThreadsAreCountedPerUid) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const int32_t uid = 20000 + t % 2;
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(
                        proxy_->triggerInferenceCallback(kInferenceStart, uid, 10, 12, 3).isOk());
                EXPECT_TRUE(proxy_->triggerInferenceCallback(kInferenceEnd, uid, 10, 12, -4).isOk());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(proxy_->triggerInferenceCallback(7, 20000, 1, 2, 3).isOk());
    AHostBinder_waitForIdle();

    const std::shared_ptr<ActivityRecord>& record = service_->Record();
    for (int32_t uid : {20000, 20001}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(record->ForUid(uid).inferenceStarts, 2u * kPerThread);
        EXPECT_EQ(record->ForUid(uid).inferenceEnds, 2u * kPerThread);
    }
    EXPECT_EQ(record->UnknownNotifications(), 1u);

    const std::vector<InferenceNotification> recent = record->Recent();
    ASSERT_EQ(recent.size(), 2u * kThreads * kPerThread + 1);
    const InferenceNotification& last = recent.back();
    EXPECT_EQ(last.type, 7);
    EXPECT_EQ(last.effectivePriority, 2);
    size_t endsWithResult = 0;
    for (const InferenceNotification& n : recent) {
        if (n.type == kInferenceEnd && n.priority == 10 && n.effectivePriority == 12 &&
            n.extra == -4) {
            endsWithResult++;
        }
    }
    EXPECT_EQ(endsWithResult, size_t{kThreads} * kPerThread);
}

TEST_F(ReferenceServiceTest, KilledServiceFailsAndARestartedOneIsFoundAgain) {
    SchedulingDecision decision;
    ASSERT_TRUE(proxy_->getSchedulingDecision(10003, kProxyUid, 1, 0, &decision).isOk());

    KillService(service_);
    EXPECT_EQ(LookUp(), nullptr);
    ndk::ScopedAStatus status = proxy_->getSchedulingDecision(10003, kProxyUid, 1, 0, &decision);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
    EXPECT_EQ(proxy_->triggerInferenceCallback(kInferenceEnd, 10003, 1, 2, 0).getStatus(),
              STATUS_DEAD_OBJECT);
    EXPECT_FALSE(RegisterService(service_));  // a dead service stays dead

    // The restarted service carries on with its predecessor's policy and record.
    auto restarted = ndk::SharedRefBase::make<ReferenceSchedulingService>(service_->Policies(),
                                                                          service_->Record());
    ASSERT_TRUE(RegisterService(restarted));
    std::shared_ptr<IVxScheduling> fresh = LookUp();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fresh->getSchedulingDecision(10003, kProxyUid, 1, 0, &decision).isOk());
    EXPECT_EQ(decision.effectivePriority, 2);
    EXPECT_EQ(restarted->Record()->ForUid(10003).decisionsAllowed, 2u);
}

// The service and its control are one process: one kill ends both, and the reference the
// service held to a client's listener goes with it.
TEST(ServiceProcessTest, OneKillEndsTheServiceAndItsControlAndReleasesWhatItHeld) {
    std::string error;
    std::unique_ptr<ServiceProcess> process = ServiceProcess::Start(kDefaultInstance, &error);
    ASSERT_NE(process, nullptr) << error;
    const std::shared_ptr<IVxScheduling> service = LookUp();
    ASSERT_NE(service, nullptr);
    const auto listener = ndk::SharedRefBase::make<RecordingListener>();
    const ndk::SpAIBinder binder = listener->asBinder();
    const int32_t unheld = AIBinder_debugGetRefCount(binder.get());
    std::vector<SchedulingConfig> answer;
    ASSERT_TRUE(service->registerConfigListener(listener, {10001}, &answer).isOk());
    EXPECT_GT(AIBinder_debugGetRefCount(binder.get()), unheld);

    process->Kill();
    AHostBinder_waitForIdle();
    int32_t pid = 0;
    EXPECT_EQ(STATUS_DEAD_OBJECT, process->Control()->getPid(&pid).getStatus());
    SchedulingDecision decision;
    EXPECT_EQ(STATUS_DEAD_OBJECT,
              service->getSchedulingDecision(10001, kProxyUid, 1, 0, &decision).getStatus());
    EXPECT_EQ(LookUp(), nullptr);
    EXPECT_EQ(unheld, AIBinder_debugGetRefCount(binder.get()));
}

}  // namespace
}  // namespace zvr::cerulix::reference
