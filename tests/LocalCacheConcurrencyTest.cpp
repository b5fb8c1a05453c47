// Enables and disables that overtake one another, and the cache read while the
// service pushes updates and other threads switch the cache on and off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalCacheFixture.h"
#include "ThreadState.h"
#include "TraceSections.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::DEBUG;
using android::base::INFO;
using android::base::WARNING;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using scheduling::kEnableLocalCacheSection;

// The line a listener logs inside the cache's writer side when a push reaches it while
// the cache is off and no registration of it is in flight.
constexpr char kIgnoredPushText[] = "Cache is currently disabled, ignoring onConfigChanged event.";

// Holds the writer side of the client's cache from construction to destruction, from
// outside: a push to `stale`, a listener a disable took out, is held at the line it logs
// inside that side (the cache must be off). Other writers wait for it, decisions go on.
class CacheWriterHold {
  public:
    explicit CacheWriterHold(const std::shared_ptr<IConfigChangeListener>& stale)
        : hold_(kIgnoredPushText),
          thread_([stale] { EXPECT_TRUE(stale->onConfigChanged({}).isOk()); }) {
        hold_.WaitUntilHeld();
    }
    ~CacheWriterHold() {
        hold_.Release();
        thread_.join();
    }

    CacheWriterHold(const CacheWriterHold&) = delete;
    CacheWriterHold& operator=(const CacheWriterHold&) = delete;

  private:
    LogHold hold_;
    std::thread thread_;
};

// A service that keeps the set of listeners registered with it and answers
// every registration with records it can recognise later: the offset of a
// record encodes the UID's index and a version that no other record has, and
// the flag is a function of the version, so a record mixed from two answers
// shows.
class LocalCacheRaceTest : public LocalCacheTestBase {
  protected:
    // The cache answers `records` and nothing else of kUidA to kUidD.
    void ExpectCacheHoldsOnly(const std::vector<SchedulingConfig>& records) {
        for (const SchedulingConfig& record : records) ExpectCacheAnswer(record);
        for (int32_t uid : {kUidA, kUidB, kUidC, kUidD}) {
            if (std::none_of(records.begin(), records.end(),
                             [uid](const SchedulingConfig& r) { return r.uid == uid; })) {
                ExpectServiceAnswer(uid);
            }
        }
    }

    static constexpr int32_t kFirstUid = 2000000;
    static constexpr int32_t kStride = 1000000;

    static SchedulingConfig Record(int32_t uid, int32_t version) {
        return Config(uid, (uid - kFirstUid) * kStride + version, false, version % 4 != 0);
    }

    // Whether `offset` and `allowed` could be a record that the service sent for `uid`.
    bool SentFor(int32_t uid, int32_t offset, bool allowed) const {
        const int32_t version = offset - (uid - kFirstUid) * kStride;
        return version > 0 && version < nextVersion_.load() && (version % 4 != 0) == allowed;
    }

    std::vector<SchedulingConfig> NextRecords(const std::vector<int32_t>& uids) {
        std::vector<SchedulingConfig> records;
        for (int32_t uid : uids) records.push_back(Record(uid, nextVersion_++));
        return records;
    }

    void ServeRegistrations() {
        EXPECT_CALL(*service_, registerConfigListener(_, _, _))
                .WillRepeatedly([this](const std::shared_ptr<IConfigChangeListener>& listener,
                                       const std::vector<int32_t>& uids,
                                       std::vector<SchedulingConfig>* out) {
                    *out = NextRecords(uids);
                    Gate* atService = nullptr;
                    Gate* answer = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        registered_[listener->asBinder().get()] = listener;
                        everRegistered_.push_back(listener);
                        answers_.push_back(*out);
                        if (uids == heldUids_) std::swap(atService, heldAtService_);
                        if (atService != nullptr) answer = heldAnswer_;
                    }
                    if (atService != nullptr) {
                        atService->Open();
                        answer->Wait();
                    }
                    return OkStatus();
                });
        EXPECT_CALL(*service_, unregisterConfigListener(_))
                .WillRepeatedly([this](const std::shared_ptr<IConfigChangeListener>& listener) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    registered_.erase(listener->asBinder().get());
                    unregistered_.push_back(listener);
                    return OkStatus();
                });
    }

    // `times` unregistrations, answered OK; the proxies go to unregistered_.
    void ExpectUnregisters(int times) {
        EXPECT_CALL(*service_, unregisterConfigListener(_))
                .Times(times)
                .WillRepeatedly([this](const std::shared_ptr<IConfigChangeListener>& listener) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        unregistered_.push_back(listener);
                    }
                    unregistering_.Open();
                    return OkStatus();
                });
    }

    size_t RegisteredCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return registered_.size();
    }

    // The service is called in-process: it is given the client's listener itself, so that
    // a push to it runs on the pushing thread, as the listener's binder thread runs it.
    void CallServiceDirectly() { lookup_.AnswerWith(service_->asBinder()); }

    // Stops an enable between its slot comparison and switching the cache on. The
    // service is called directly, so that the registration's action runs on the enabling
    // thread; the action calls AtServiceBeforeWindow() first and AnsweredBeforeWindow()
    // last. HoldEnableInWindow() takes the cache's writer side while the registration is
    // at the service (CacheWriterHold, through the stale listener that PrepareWindow()
    // makes with an enable and a disable of its own), lets the answer go and returns once
    // the enabling thread sleeps, which from there on it does only where it takes that
    // side: past its slot comparison. Destroying the hold lets the enable go on.
    void PrepareWindow() {
        CallServiceDirectly();
        ExpectRegister({kUidD}, {}, &stale_);
        ASSERT_TRUE(Client().EnableLocalCache({kUidD}));
        std::shared_ptr<IConfigChangeListener> unregistered;
        ExpectUnregister(&unregistered);
        ASSERT_TRUE(Client().DisableLocalCache());
        ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));
        logs_.Clear();
    }
    void AtServiceBeforeWindow() {
        windowRegistering_.Open();
        windowAnswering_.Wait();
    }
    void AnsweredBeforeWindow() { windowAnswered_.Open(); }
    std::unique_ptr<CacheWriterHold> HoldEnableInWindow(
            pid_t enabler, const std::function<void()>& atService = [] {}) {
        windowRegistering_.Wait();
        atService();
        auto hold = std::make_unique<CacheWriterHold>(stale_);
        windowAnswering_.Open();
        windowAnswered_.Wait();
        EXPECT_TRUE(BecomesAsleep(enabler));
        return hold;
    }

    std::shared_ptr<IConfigChangeListener> stale_;
    std::atomic<int32_t> nextVersion_{1};
    std::mutex mutex_;
    std::map<const AIBinder*, std::shared_ptr<IConfigChangeListener>> registered_;
    // Every listener proxy the service was given, for pushes to stale listeners too.
    std::vector<std::shared_ptr<IConfigChangeListener>> everRegistered_;
    std::vector<std::vector<SchedulingConfig>> answers_;  // per registration, in call order
    std::vector<std::shared_ptr<IConfigChangeListener>> unregistered_;
    // ServeRegistrations() holds the next registration for exactly heldUids_ at the
    // service: it opens *heldAtService_ and answers once *heldAnswer_ opens.
    std::vector<int32_t> heldUids_;
    Gate* heldAtService_ = nullptr;
    Gate* heldAnswer_ = nullptr;
    // Open from the first unregistration ExpectUnregisters() answers.
    Gate unregistering_;
    Gate windowRegistering_;
    Gate windowAnswering_;
    Gate windowAnswered_;
};

// A disable that completes while an enable waits for its registration answer,
// alone or followed by another enable that succeeds.
struct OvertakeCase {
    const char* name;
    bool reenable;
};

void PrintTo(const OvertakeCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheOvertakeTest : public LocalCacheRaceTest,
                               public ::testing::WithParamInterface<OvertakeCase> {};

TEST_P(LocalCacheOvertakeTest, EnableOvertakenByDisableRollsBack) {
    const bool reenable = GetParam().reenable;
    Register();
    Gate registering;
    Gate answer;
    std::shared_ptr<IConfigChangeListener> first;
    std::shared_ptr<IConfigChangeListener> second;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA, kUidB), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                first = listener;
                registering.Open();
                answer.Wait();
                *out = {Config(kUidA, 5, false, true), Config(kUidB, 3, false, true)};
                return OkStatus();
            });
    if (reenable) ExpectRegister({kUidC}, {Config(kUidC, 2, false, true)}, &second);
    // One from the disable, one from the rollback.
    ExpectUnregisters(2);

    bool enabled = true;
    std::thread enabler([&] { enabled = Client().EnableLocalCache({kUidA, kUidB}); });
    registering.Wait();
    const bool disabled = Client().DisableLocalCache();
    const bool reenabled = reenable && Client().EnableLocalCache({kUidC});
    answer.Open();
    enabler.join();
    AHostBinder_waitForIdle();

    EXPECT_TRUE(disabled);
    EXPECT_EQ(reenable, reenabled);
    EXPECT_FALSE(enabled);
    EXPECT_THAT(logs_.Texts(WARNING), ElementsAre(kRollbackText));
    ASSERT_EQ(2u, unregistered_.size());
    for (const auto& proxy : unregistered_) EXPECT_TRUE(SameBinder(first, proxy));
    // The records of the overtaken registration were dropped.
    if (reenable) {
        EXPECT_FALSE(SameBinder(first, second));
        ExpectCacheAnswer(Config(kUidC, 2, false, true));
    }
    ExpectServiceAnswer(kUidA);
    ExpectServiceAnswer(kUidB);
    // The listener the client holds: the second, or none.
    std::shared_ptr<IConfigChangeListener> unregistered;
    if (reenable) ExpectUnregister(&unregistered);
    EXPECT_EQ(reenable, Client().DisableLocalCache());
    if (reenable) {
        EXPECT_TRUE(SameBinder(second, unregistered));
    }
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheOvertakeTest,
                         ::testing::Values(OvertakeCase{"Disable", false},
                                           OvertakeCase{"DisableThenEnable", true}),
                         CaseName());

// The rollback's unregistration reaches the service before a later enable's
// registration: it is made under the connection lock, so an enable that starts while it
// is at the service waits for the lock without even looking at the connection. Both
// rollbacks: of a registration whose listener a disable took out while it was at the
// service, and of one that a disable overtook before the cache was switched on.
struct RollbackCase {
    const char* name;
    bool disableBeforeSwitchingOn;
};

void PrintTo(const RollbackCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheRollbackTest : public LocalCacheRaceTest,
                               public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(LocalCacheRollbackTest, UnregistersBeforeALaterEnableRegisters) {
    const bool inHook = GetParam().disableBeforeSwitchingOn;
    SetHalTracingEnabled(true);
    Register();
    if (inHook) PrepareWindow();
    Gate registering;
    Gate answer;
    Gate disableUnregistering;
    Gate rollbackArrived;
    Gate rollbackAnswer;
    std::atomic<bool> rollbackReturned{false};
    std::shared_ptr<IConfigChangeListener> first;
    std::shared_ptr<IConfigChangeListener> rolledBack;
    std::shared_ptr<IConfigChangeListener> later;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                first = listener;
                if (inHook) {
                    AtServiceBeforeWindow();
                } else {
                    registering.Open();
                    answer.Wait();
                }
                *out = {Config(kUidA, 5, false, true)};
                if (inHook) AnsweredBeforeWindow();
                return OkStatus();
            });
    EXPECT_CALL(*service_, unregisterConfigListener(_))
            .WillOnce([&](auto&&) {  // the disable's
                disableUnregistering.Open();
                return OkStatus();
            })
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener) {
                rolledBack = listener;
                rollbackArrived.Open();
                rollbackAnswer.Wait();
                rollbackReturned.store(true);
                return OkStatus();
            });
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidC), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                EXPECT_TRUE(rollbackReturned.load()) << "registered before the rollback's "
                                                        "unregistration was answered";
                later = listener;
                *out = {Config(kUidC, 2, false, true)};
                return OkStatus();
            });

    bool disabled = false;
    bool enabled = true;
    Waiter enabler([&] { enabled = Client().EnableLocalCache({kUidA}); });
    // Joined last: a thread's id may be reused once it is joined, and the trace events
    // below are picked by id.
    std::thread disabler;
    Gate disableDone;
    if (inHook) {
        std::unique_ptr<CacheWriterHold> hold = HoldEnableInWindow(enabler.Tid());
        disabler = std::thread([&] {
            disabled = Client().DisableLocalCache();
            disableDone.Open();
        });
        disableUnregistering.Wait();
        hold.reset();
    } else {
        registering.Wait();
        disabled = Client().DisableLocalCache();
        answer.Open();
    }
    EXPECT_TRUE(rollbackArrived.WaitFor(kPatience)) << "the overtaken enable kept its registration";
    // The disable's clearing waited for the writer side that the rolled-back enable held.
    if (inHook) disableDone.Wait();

    bool laterEnabled = false;
    Waiter laterEnable([&] { laterEnabled = Client().EnableLocalCache({kUidC}); });
    EXPECT_TRUE(BecomesAsleep(laterEnable.Tid()));
    // Asleep inside its own section, before the connection's, which opens under the lock.
    std::string error;
    EXPECT_THAT(NestedSections(TraceEvents(laterEnable.Id()), &error),
                ElementsAre("0:" + std::string(kEnableLocalCacheSection)));
    rollbackAnswer.Open();
    enabler.Join();
    laterEnable.Join();
    if (disabler.joinable()) disabler.join();
    AHostBinder_waitForIdle();

    EXPECT_TRUE(disabled);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(laterEnabled);
    EXPECT_TRUE(SameBinder(first, rolledBack));
    EXPECT_FALSE(SameBinder(first, later));
    ExpectCacheAnswer(Config(kUidC, 2, false, true));
    ExpectServiceAnswer(kUidA);
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheRollbackTest,
                         ::testing::Values(RollbackCase{"ListenerTakenOutDuringRegistration", false},
                                           RollbackCase{"DisableBeforeTheCacheIsSwitchedOn", true}),
                         CaseName());

// A push that reaches the listener while the registration call is still at the
// service is newer than the call's answer: an enable that succeeds applies it after the
// answer, from Off and from On. An enable that fails or is rolled back leaves nothing of
// it behind: an answer that comes later wins over it. From On, the push is merged at
// once, as every push to an enabled cache is.
enum class Outcome {
    kEnabled,
    kRegistrationFails,
    kDisabledDuringCall,         // rolled back: the slot no longer holds the listener
    kDisabledBeforeSwitchingOn,  // rolled back: the listener epoch moved
};

struct LostUpdateCase {
    const char* name;
    bool startOn;
    Outcome outcome;
    bool enabledAfter;
    std::vector<SchedulingConfig> cacheAfter;
    // After a further enable answered with kLaterAnswer.
    std::vector<SchedulingConfig> cacheAfterNextEnable;
};

const std::vector<SchedulingConfig> kInitial{Config(kUidA, 1, false, true),
                                             Config(kUidD, 2, false, true)};
const std::vector<SchedulingConfig> kHeldAnswer{Config(kUidA, 10, false, true),
                                                Config(kUidB, 11, false, true)};
const std::vector<SchedulingConfig> kPushedDuringCall{Config(kUidA, 40, false, true),
                                                      Config(kUidC, 41, false, true)};
const std::vector<SchedulingConfig> kLaterAnswer{Config(kUidA, 90, false, true),
                                                 Config(kUidB, 91, false, true)};

// One case a row, as the table reads.
// clang-format off
const std::vector<LostUpdateCase> kLostUpdateCases = {
        {"FirstEnable", false, Outcome::kEnabled, true,
         {Config(kUidA, 40, false, true), Config(kUidB, 11, false, true),
          Config(kUidC, 41, false, true)},
         {Config(kUidA, 90, false, true), Config(kUidB, 91, false, true),
          Config(kUidC, 41, false, true)}},
        {"Reenable", true, Outcome::kEnabled, true,
         {Config(kUidA, 40, false, true), Config(kUidD, 2, false, true),
          Config(kUidC, 41, false, true), Config(kUidB, 11, false, true)},
         {Config(kUidA, 90, false, true), Config(kUidD, 2, false, true),
          Config(kUidC, 41, false, true), Config(kUidB, 91, false, true)}},
        {"FirstEnableRegistrationFails", false, Outcome::kRegistrationFails, false, {},
         kLaterAnswer},
        {"ReenableRegistrationFails", true, Outcome::kRegistrationFails, true,
         {Config(kUidA, 40, false, true), Config(kUidD, 2, false, true),
          Config(kUidC, 41, false, true)},
         {Config(kUidA, 90, false, true), Config(kUidD, 2, false, true),
          Config(kUidC, 41, false, true), Config(kUidB, 91, false, true)}},
        {"FirstEnableOvertakenByDisable", false, Outcome::kDisabledDuringCall, false, {},
         kLaterAnswer},
        {"ReenableOvertakenByDisable", true, Outcome::kDisabledDuringCall, false, {},
         kLaterAnswer},
        {"FirstEnableDisabledBeforeSwitchingOn", false, Outcome::kDisabledBeforeSwitchingOn,
         false, {}, kLaterAnswer},
};
// clang-format on

void PrintTo(const LostUpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheLostUpdateTest : public LocalCacheRaceTest,
                                 public ::testing::WithParamInterface<LostUpdateCase> {};

TEST_P(LocalCacheLostUpdateTest, PushDuringRegistrationIsAppliedAfterTheAnswerOrDropped) {
    const LostUpdateCase& c = GetParam();
    const bool inWindow = c.outcome == Outcome::kDisabledBeforeSwitchingOn;
    Register();
    if (inWindow) {
        PrepareWindow();
    } else {
        CallServiceDirectly();
    }
    if (c.startOn) EnableWith({kUidA, kUidD}, kInitial);
    Gate registering;
    Gate answer;
    const bool fails = c.outcome == Outcome::kRegistrationFails;
    // The listener the registration carries.
    std::shared_ptr<IConfigChangeListener> carried;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA, kUidB), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                carried = listener;
                if (inWindow) {
                    AtServiceBeforeWindow();
                    *out = kHeldAnswer;
                    AnsweredBeforeWindow();
                    return OkStatus();
                }
                registering.Open();
                answer.Wait();
                if (fails) return ErrorStatus("no capacity");
                *out = kHeldAnswer;
                return OkStatus();
            });
    if (c.outcome == Outcome::kDisabledDuringCall || inWindow) {
        // The disable's and the rollback's.
        ExpectUnregisters(2);
    }
    bool disabled = false;
    // Delivered as the listener's binder thread would deliver it, while the call waits.
    const auto push = [&] {
        ASSERT_NE(nullptr, carried);
        EXPECT_TRUE(carried->onConfigChanged(kPushedDuringCall).isOk());
    };

    bool enabled = !c.enabledAfter;
    Waiter enabler([&] { enabled = Client().EnableLocalCache({kUidA, kUidB}); });
    if (inWindow) {
        std::unique_ptr<CacheWriterHold> hold = HoldEnableInWindow(enabler.Tid(), push);
        std::thread disabler([&] { disabled = Client().DisableLocalCache(); });
        unregistering_.Wait();
        hold.reset();
        disabler.join();
    } else {
        registering.Wait();
        push();
        if (c.outcome == Outcome::kDisabledDuringCall) disabled = Client().DisableLocalCache();
        answer.Open();
    }
    enabler.Join();
    AHostBinder_waitForIdle();

    EXPECT_EQ(c.outcome == Outcome::kEnabled, enabled);
    EXPECT_EQ(c.outcome == Outcome::kDisabledDuringCall ||
                      c.outcome == Outcome::kDisabledBeforeSwitchingOn,
              disabled);
    ExpectCacheHoldsOnly(c.cacheAfter);
    ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));

    // Nothing was kept for a later enable.
    EnableWith({kUidC}, kLaterAnswer);
    ExpectCacheHoldsOnly(c.cacheAfterNextEnable);
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheLostUpdateTest, ::testing::ValuesIn(kLostUpdateCases),
                         CaseName());

// Two registrations in flight for different listeners: an enable overtaken by a disable
// still waits for its answer while a later enable registers a new listener. Each push
// is kept only for the registration of the listener it reached: the later enable applies
// its own listener's push after its answer and nothing of the push to the stale one,
// whose registration is rolled back.
TEST_F(LocalCacheRaceTest, PushDuringTwoRegistrationsIsKeptOnlyForItsListeners) {
    CallServiceDirectly();
    Gate firstRegistering;
    Gate firstAnswer;
    Gate secondRegistering;
    Gate secondAnswer;
    std::shared_ptr<IConfigChangeListener> stale;
    std::shared_ptr<IConfigChangeListener> current;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce(HeldAnswer(firstRegistering, firstAnswer, {Config(kUidA, 10, false, true)},
                                 &stale));
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidB), _))
            .WillOnce(HeldAnswer(secondRegistering, secondAnswer, {Config(kUidB, 20, false, true)},
                                 &current));
    // The disable's and the rollback's.
    ExpectUnregisters(2);

    bool firstEnabled = true;
    std::thread first([&] { firstEnabled = Client().EnableLocalCache({kUidA}); });
    firstRegistering.Wait();
    EXPECT_TRUE(Client().DisableLocalCache());
    bool secondEnabled = false;
    std::thread second([&] { secondEnabled = Client().EnableLocalCache({kUidB}); });
    secondRegistering.Wait();
    EXPECT_FALSE(SameBinder(stale, current));
    if (stale != nullptr && current != nullptr) {
        EXPECT_TRUE(stale->onConfigChanged(
                                 {Config(kUidA, 41, false, true), Config(kUidD, 42, false, true)})
                            .isOk());
        EXPECT_TRUE(current->onConfigChanged(
                                   {Config(kUidB, 51, false, true), Config(kUidC, 52, false, true)})
                            .isOk());
    }
    firstAnswer.Open();
    first.join();
    secondAnswer.Open();
    second.join();
    AHostBinder_waitForIdle();

    EXPECT_FALSE(firstEnabled);
    EXPECT_TRUE(secondEnabled);
    ExpectCacheHoldsOnly({Config(kUidB, 51, false, true), Config(kUidC, 52, false, true)});
}

// Two enables in flight with the one listener, and a push for one of their UIDs while
// both wait for their answers: the push is newer than either answer, so it survives
// whichever answers last, from Off and from On.
struct SameListenerCase {
    const char* name;
    bool startOn;
    bool firstAnswersLast;
    std::vector<SchedulingConfig> cacheAfter;
};

void PrintTo(const SameListenerCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheSameListenerTest : public LocalCacheRaceTest,
                                   public ::testing::WithParamInterface<SameListenerCase> {};

TEST_P(LocalCacheSameListenerTest, PushDuringBothRegistrationsSurvivesTheLastAnswer) {
    const SameListenerCase& c = GetParam();
    CallServiceDirectly();
    if (c.startOn) EnableWith({kUidC}, {Config(kUidC, 1, false, true)});
    Gate firstRegistering;
    Gate firstAnswer;
    Gate secondRegistering;
    Gate secondAnswer;
    // Both carry the one listener.
    std::shared_ptr<IConfigChangeListener> listener;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce(HeldAnswer(firstRegistering, firstAnswer, {Config(kUidA, 10, false, true)},
                                 &listener));
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA, kUidB), _))
            .WillOnce(HeldAnswer(secondRegistering, secondAnswer,
                                 {Config(kUidA, 20, false, true), Config(kUidB, 21, false, true)}));

    bool firstEnabled = false;
    bool secondEnabled = false;
    std::thread first([&] { firstEnabled = Client().EnableLocalCache({kUidA}); });
    firstRegistering.Wait();
    std::thread second([&] { secondEnabled = Client().EnableLocalCache({kUidA, kUidB}); });
    secondRegistering.Wait();
    // Delivered as the listener's binder thread would deliver it, while both calls wait.
    ASSERT_NE(nullptr, listener);
    EXPECT_TRUE(listener->onConfigChanged({Config(kUidA, 40, false, true)}).isOk());
    Gate& earlierAnswer = c.firstAnswersLast ? secondAnswer : firstAnswer;
    std::thread& earlier = c.firstAnswersLast ? second : first;
    Gate& laterAnswer = c.firstAnswersLast ? firstAnswer : secondAnswer;
    std::thread& later = c.firstAnswersLast ? first : second;
    earlierAnswer.Open();
    earlier.join();
    laterAnswer.Open();
    later.join();
    AHostBinder_waitForIdle();

    EXPECT_TRUE(firstEnabled);
    EXPECT_TRUE(secondEnabled);
    ExpectCacheHoldsOnly(c.cacheAfter);
}

// One case a row, as the table reads.
// clang-format off
INSTANTIATE_TEST_SUITE_P(, LocalCacheSameListenerTest, ::testing::Values(
        SameListenerCase{"FirstAnswersLast", false, true,
                         {Config(kUidA, 40, false, true), Config(kUidB, 21, false, true)}},
        SameListenerCase{"SecondAnswersLast", false, false,
                         {Config(kUidA, 40, false, true), Config(kUidB, 21, false, true)}},
        // The push was merged at once, as every push to an enabled cache is.
        SameListenerCase{"FromOnFirstAnswersLast", true, true,
                         {Config(kUidC, 1, false, true), Config(kUidA, 40, false, true),
                          Config(kUidB, 21, false, true)}},
        SameListenerCase{"FromOnSecondAnswersLast", true, false,
                         {Config(kUidC, 1, false, true), Config(kUidA, 40, false, true),
                          Config(kUidB, 21, false, true)}}),
        CaseName());
// clang-format on

// The enable has found its listener still in the slot; a disable that runs
// before the cache is switched on must win, or the cache would stay on with
// records that nothing updates and that no later disable can clear.
TEST_F(LocalCacheRaceTest, DisableAfterSlotComparisonLeavesCacheOffAndEmpty) {
    PrepareWindow();
    std::shared_ptr<IConfigChangeListener> registered;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA, kUidB), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>& listener,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                registered = listener;
                AtServiceBeforeWindow();
                *out = {Config(kUidA, 5, false, true), Config(kUidB, 3, false, true)};
                AnsweredBeforeWindow();
                return OkStatus();
            });
    ExpectUnregisters(2);
    bool disabled = false;

    bool enabled = true;
    Waiter enabler([&] { enabled = Client().EnableLocalCache({kUidA, kUidB}); });
    std::unique_ptr<CacheWriterHold> hold = HoldEnableInWindow(enabler.Tid());
    std::thread disabler([&] { disabled = Client().DisableLocalCache(); });
    unregistering_.Wait();
    hold.reset();
    disabler.join();
    enabler.Join();
    AHostBinder_waitForIdle();

    EXPECT_TRUE(disabled);
    EXPECT_FALSE(enabled);
    // The disable and the rolled-back enable finish in either order.
    const std::vector<Logged> lines = Logs();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ((Logged{DEBUG, "Received onConfigChanged with 0 configs"}), lines[0]);
    EXPECT_EQ((Logged{DEBUG, kIgnoredPushText}), lines[1]);
    EXPECT_THAT(std::vector<Logged>(lines.begin() + 2, lines.end()),
                ::testing::UnorderedElementsAre(
                        Logged{INFO, "Local cache disabled and listener unregistered."},
                        Logged{WARNING, kRollbackText}));
    ASSERT_EQ(2u, unregistered_.size());
    for (const auto& proxy : unregistered_) EXPECT_TRUE(SameBinder(registered, proxy));
    ExpectServiceAnswer(kUidA);
    ExpectServiceAnswer(kUidB);

    // Nothing is left over: a further disable finds nothing, and an enable
    // starts afresh with a new listener.
    EXPECT_FALSE(Client().DisableLocalCache());
    const std::shared_ptr<IConfigChangeListener> next =
            EnableWith({kUidC}, {Config(kUidC, 2, false, true)});
    EXPECT_FALSE(SameBinder(registered, next));
    ExpectCacheAnswer(Config(kUidC, 2, false, true));
    ExpectServiceAnswer(kUidA);
}

// As above, but the disable's own unregistration is still at the service when the
// enable goes on to switch the cache on: the enable must see the disable from the moment
// it took the listener out, not from when it has finished.
TEST_F(LocalCacheRaceTest, EnableSeesADisableWhoseUnregistrationIsStillAtTheService) {
    PrepareWindow();
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce([&](const std::shared_ptr<IConfigChangeListener>&,
                          const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                AtServiceBeforeWindow();
                *out = {Config(kUidA, 5, false, true)};
                AnsweredBeforeWindow();
                return OkStatus();
            });
    Gate unregistering;
    Gate unregisterAnswer;
    EXPECT_CALL(*service_, unregisterConfigListener(_))
            .WillOnce([&](auto&&) {  // the disable's
                unregistering.Open();
                unregisterAnswer.Wait();
                return OkStatus();
            })
            .WillOnce([](auto&&) { return OkStatus(); });  // the rollback's

    bool enabled = true;
    Waiter enabler([&] { enabled = Client().EnableLocalCache({kUidA}); });
    bool disabled = false;
    std::unique_ptr<Waiter> disabler;
    {
        const std::unique_ptr<CacheWriterHold> hold = HoldEnableInWindow(enabler.Tid());
        disabler = std::make_unique<Waiter>([&] { disabled = Client().DisableLocalCache(); });
        unregistering.Wait();
    }
    enabler.Join();
    EXPECT_FALSE(enabled);
    EXPECT_THAT(logs_.Texts(WARNING), ElementsAre(kRollbackText));
    // Decided by the service while the disable's unregistration is still there.
    ExpectServiceAnswer(kUidA);

    unregisterAnswer.Open();
    disabler->Join();
    EXPECT_TRUE(disabled);
    ExpectServiceAnswer(kUidA);
    EXPECT_FALSE(Client().DisableLocalCache());
}

// Disables and enables forced in while an enable's registration is at the
// service, in many orders and from either starting state. After each, an
// enabled cache has its listener stored and registered, and a completed
// disable that returned true leaves the cache off and empty unless a later
// enable succeeded.
TEST_F(LocalCacheRaceTest, RuleHoldsOverForcedInterleavings) {
    Register();
    ServeRegistrations();
    // Decisions tell the cache's answers from the service's.
    constexpr int32_t kServicePriority = -777;
    EXPECT_CALL(*service_, getSchedulingDecision(_, proxyUid_, kPriority, kReason, _))
            .WillRepeatedly([](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                *out = Decision(true, kServicePriority);
                return OkStatus();
            });
    EXPECT_CALL(*service_, triggerInferenceCallback(_, _, _, _, _)).WillRepeatedly([](auto&&...) {
        return OkStatus();
    });
    const auto answers = [this](int32_t uid, std::pair<int32_t, int32_t> expected) {
        EXPECT_EQ(expected, Client().GetSchedulingDecision(uid, kPriority, kReason))
                << "uid " << uid;
    };
    // Operations run while the outer registration is at the service, in order: D
    // disables, E enables.
    const std::vector<std::string> kScripts = {"",   "D",   "E",   "DE",  "ED",  "DD",
                                               "EE", "DED", "DEE", "EDE", "DEDE"};
    constexpr int kRounds = 20;
    struct Completed {
        bool enable;
        bool result;
        size_t answer;  // index into answers_ of its registration
    };

    for (int round = 0; round < kRounds; ++round) {
        for (const std::string& script : kScripts) {
            SCOPED_TRACE("round " + std::to_string(round) + ", script \"" + script + "\"");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.clear();
            }
            std::vector<Completed> done;
            size_t innerEnables = 0;
            const std::vector<int32_t> outerUids{kFirstUid + 7, kFirstUid + 8};
            Gate outerAtService;
            Gate outerAnswer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heldUids_ = outerUids;
                heldAtService_ = &outerAtService;
                heldAnswer_ = &outerAnswer;
            }
            // The outer registration is the first of the round.
            bool outer = false;
            std::thread outerEnable([&] { outer = Client().EnableLocalCache(outerUids); });
            outerAtService.Wait();
            for (char op : script) {
                if (op == 'D') {
                    done.push_back({false, Client().DisableLocalCache(), 0});
                } else {
                    const int32_t uid = kFirstUid + static_cast<int32_t>(done.size());
                    done.push_back({true, Client().EnableLocalCache({uid}), ++innerEnables});
                }
            }
            outerAnswer.Open();
            outerEnable.join();
            done.push_back({true, outer, 0});

            // A disable while it is at the service defeats the enable it overtook.
            EXPECT_EQ(script.find('D') == std::string::npos, outer);

            // The last success decides: after a disable the service decides every UID and
            // holds no listener; after an enable the cache answers its records, and its
            // listener is the one registered.
            const Completed* lastSuccess = nullptr;
            for (const Completed& c : done) {
                if (c.result) lastSuccess = &c;
            }
            ASSERT_NE(nullptr, lastSuccess);
            if (!lastSuccess->enable) {
                for (int32_t uid = kFirstUid; uid <= kFirstUid + 8; ++uid) {
                    answers(uid, {1, kServicePriority});
                }
                EXPECT_EQ(0u, RegisteredCount());
            } else {
                std::vector<SchedulingConfig> records;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ASSERT_LT(lastSuccess->answer, answers_.size());
                    records = answers_[lastSuccess->answer];
                }
                for (const SchedulingConfig& record : records) {
                    answers(record.uid,
                            record.isAllowedProxied
                                    ? std::pair<int32_t, int32_t>{1,
                                                                  kPriority + record.priorityOffset}
                                    : std::pair<int32_t, int32_t>{0, 0});
                }
                EXPECT_EQ(1u, RegisteredCount());
            }
            AHostBinder_waitForIdle();
            // Every third round starts from Off; its disable finds a listener exactly when
            // the service holds one.
            if (round % 3 == 0) {
                const bool registered = RegisteredCount() == 1;
                EXPECT_EQ(registered, Client().DisableLocalCache());
                EXPECT_EQ(0u, RegisteredCount());
            }
        }
    }
}

// Readers take decisions for cached UIDs while the service pushes new records,
// to current and to stale listeners, and other threads switch the cache off
// and on. Every answer must be one the service gave for that UID: from a record
// it sent, or its own decision. Bounded by operation counts.
TEST_F(LocalCacheRaceTest, DecisionsStayConsistentUnderPushesAndSwitching) {
    constexpr int kUidCount = 8;
    constexpr int kReaders = 6;
    constexpr int kDecisionsPerReader = 1500;
    constexpr int kPushers = 2;
    constexpr int kPushesPerPusher = 300;
    constexpr int kSwitchers = 2;
    constexpr int kSwitchesPerSwitcher = 100;
    constexpr int32_t kServicePriority = -777;

    // Cache hits send a oneway notification each; keep them all.
    const size_t previousLimit = AHostBinder_setBufferSize(size_t{1} << 28);
    std::vector<int32_t> uids;
    for (int32_t i = 0; i < kUidCount; ++i) uids.push_back(kFirstUid + i);

    Register();
    ServeRegistrations();
    std::atomic<int> badNotifications{0};
    EXPECT_CALL(*service_, getSchedulingDecision(_, proxyUid_, kPriority, kReason, _))
            .WillRepeatedly([](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                *out = Decision(true, kServicePriority);
                return OkStatus();
            });
    EXPECT_CALL(*service_, triggerInferenceCallback(_, _, _, _, _))
            .WillRepeatedly([&](int32_t type, int32_t uid, int32_t priority,
                                int32_t effectivePriority, int32_t extra) {
                if (type != SchedulingClient::INFERENCE_START || priority != kPriority ||
                    extra != kReason || !SentFor(uid, effectivePriority - kPriority, true)) {
                    ++badNotifications;
                }
                return OkStatus();
            });
    ASSERT_TRUE(Client().EnableLocalCache(uids));

    std::mutex badMutex;
    std::vector<std::string> badAnswers;
    std::atomic<int> cacheAnswers{0};
    Gate start;
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            start.Wait();
            for (int n = 0; n < kDecisionsPerReader; ++n) {
                const int32_t uid = uids[(n + r) % kUidCount];
                const auto [allowed, priority] =
                        Client().GetSchedulingDecision(uid, kPriority, kReason);
                const bool fromService = allowed == 1 && priority == kServicePriority;
                const bool cachedDenial = allowed == 0 && priority == 0;
                const bool cachedAllowance =
                        allowed == 1 && SentFor(uid, priority - kPriority, true);
                if (!fromService) ++cacheAnswers;
                if (!fromService && !cachedDenial && !cachedAllowance) {
                    std::lock_guard<std::mutex> lock(badMutex);
                    badAnswers.push_back("uid " + std::to_string(uid) + ": (" +
                                         std::to_string(allowed) + ", " + std::to_string(priority) +
                                         ")");
                }
            }
        });
    }
    for (int p = 0; p < kPushers; ++p) {
        threads.emplace_back([&, p] {
            start.Wait();
            for (int n = 0; n < kPushesPerPusher; ++n) {
                std::shared_ptr<IConfigChangeListener> target;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    target = everRegistered_[(n * 7 + p) % everRegistered_.size()];
                }
                const std::vector<SchedulingConfig> batch = NextRecords(
                        {uids[n % kUidCount], uids[(n + 3) % kUidCount], uids[(n + 5) % kUidCount]});
                (void)target->onConfigChanged(batch);
            }
        });
    }
    std::atomic<int> switches{0};
    for (int s = 0; s < kSwitchers; ++s) {
        threads.emplace_back([&] {
            start.Wait();
            for (int n = 0; n < kSwitchesPerSwitcher; ++n) {
                Client().DisableLocalCache();
                Client().EnableLocalCache(uids);
                ++switches;
            }
        });
    }
    start.Open();
    for (std::thread& thread : threads) thread.join();
    AHostBinder_waitForIdle();
    AHostBinder_setBufferSize(previousLimit);

    EXPECT_EQ(kSwitchers * kSwitchesPerSwitcher, switches.load());
    EXPECT_THAT(badAnswers, IsEmpty());
    EXPECT_EQ(0, badNotifications.load());
    RecordProperty("cache_answers", cacheAnswers.load());

    // Whatever the last operations were, the state is one of the three: a cache that
    // answers answers with records the service sent, and has its listener stored, which
    // a disable unregisters; after that the service decides every UID and holds no
    // listener.
    bool answeredFromCache = false;
    for (int32_t uid : uids) {
        const auto [allowed, priority] = Client().GetSchedulingDecision(uid, kPriority, kReason);
        if (allowed == 1 && priority == kServicePriority) continue;
        answeredFromCache = true;
        EXPECT_TRUE(allowed == 1 ? SentFor(uid, priority - kPriority, true) : priority == 0)
                << "uid " << uid << ": (" << allowed << ", " << priority << ")";
    }
    const bool disabled = Client().DisableLocalCache();
    if (answeredFromCache) {
        EXPECT_TRUE(disabled);
    }
    for (int32_t uid : uids) {
        EXPECT_EQ((std::pair<int32_t, int32_t>{1, kServicePriority}),
                  Client().GetSchedulingDecision(uid, kPriority, kReason))
                << "uid " << uid;
    }
    AHostBinder_waitForIdle();
    EXPECT_EQ(0u, RegisteredCount());
    EXPECT_EQ(0, badNotifications.load());
}

// Readers decide for cached UIDs while the service pushes batches as large as a binder
// transaction holds, each changing all of those UIDs among many others and adding new
// ones, so the cache grows past 200,000 records. Every answer must be a whole record of
// one push (its offset names the push, and its flag is the one that push sent), no
// reader may see a push older than one it saw already, and at the end the cache holds
// the reference model's records. Bounded by the number of pushes.
TEST_F(LocalCacheRaceTest, DecisionsDuringLargePushesComeFromWholeRecords) {
    constexpr int32_t kReaderUids = 8;
    constexpr int kReaders = 4;
    constexpr int kPushes = 8;
    constexpr int kPushSize = 50000;
    constexpr int32_t kBulkFirstUid = kFirstUid + 1000;
    // Push `push` gives reader UID `i` the offset push * kOffsetsPerPush + i.
    constexpr int32_t kOffsetsPerPush = 100;
    const auto allowedIn = [](int32_t push, int32_t i) { return (push + i) % 3 != 0; };
    const auto readerRecords = [&](int32_t push) {
        std::vector<SchedulingConfig> records;
        for (int32_t i = 0; i < kReaderUids; ++i) {
            records.push_back(
                    Config(kFirstUid + i, push * kOffsetsPerPush + i, false, allowedIn(push, i)));
        }
        return records;
    };
    // Half of each push are new UIDs, half change UIDs of earlier pushes; the reader
    // UIDs stand in the middle.
    std::vector<std::vector<SchedulingConfig>> pushes;
    for (int32_t push = 1; push <= kPushes; ++push) {
        std::vector<SchedulingConfig> batch;
        for (int i = 0; i < kPushSize / 2; ++i) {
            batch.push_back(
                    Config(kBulkFirstUid + (push - 1) * kPushSize / 2 + i, push, false, true));
        }
        const std::vector<SchedulingConfig> readers = readerRecords(push);
        batch.insert(batch.end(), readers.begin(), readers.end());
        for (int i = 0; i < kPushSize / 2 - kReaderUids; ++i) {
            batch.push_back(Config(kBulkFirstUid + (i * 7919) % (push * kPushSize / 2), -push,
                                   false, false));
        }
        pushes.push_back(std::move(batch));
    }

    const size_t previousLimit = AHostBinder_setBufferSize(size_t{1} << 28);
    Register();
    std::vector<int32_t> uids;
    for (int32_t i = 0; i < kReaderUids; ++i) uids.push_back(kFirstUid + i);
    ReferenceCache model;
    model.Merge(readerRecords(0));
    CallServiceDirectly();
    const std::shared_ptr<IConfigChangeListener> listener = EnableWith(uids, readerRecords(0));
    EXPECT_CALL(*service_, triggerInferenceCallback(SchedulingClient::INFERENCE_START, _, kPriority,
                                                    _, kReason))
            .WillRepeatedly([](auto&&...) { return OkStatus(); });

    std::atomic<bool> pushed{false};
    std::atomic<uint64_t> answers{0};
    std::mutex badMutex;
    std::vector<std::string> bad;
    Gate start;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::vector<int32_t> lastSeen(kReaderUids, 0);
            start.Wait();
            for (int n = 0; !pushed.load(); ++n) {
                const int32_t i = (n + r) % kReaderUids;
                const auto [allowed, priority] =
                        Client().GetSchedulingDecision(kFirstUid + i, kPriority, kReason);
                ++answers;
                if (allowed == 0) {
                    if (priority != 0) {
                        std::lock_guard<std::mutex> lock(badMutex);
                        bad.push_back("denial with priority " + std::to_string(priority));
                    }
                    continue;
                }
                const int32_t offset = priority - kPriority;
                const int32_t push = offset / kOffsetsPerPush;
                const bool whole = offset % kOffsetsPerPush == i && push >= 0 && push <= kPushes &&
                                   allowedIn(push, i);
                if (!whole || push < lastSeen[i]) {
                    std::lock_guard<std::mutex> lock(badMutex);
                    bad.push_back("uid index " + std::to_string(i) + ": offset " +
                                  std::to_string(offset) + " after push " +
                                  std::to_string(lastSeen[i]));
                }
                lastSeen[i] = std::max(lastSeen[i], push);
            }
        });
    }
    // Delivered as the listener's binder thread would deliver them, one after the other.
    start.Open();
    for (const std::vector<SchedulingConfig>& batch : pushes) {
        EXPECT_TRUE(listener->onConfigChanged(batch).isOk());
        model.Merge(batch);
    }
    pushed = true;
    for (std::thread& reader : readers) reader.join();
    AHostBinder_waitForIdle();
    AHostBinder_setBufferSize(previousLimit);

    EXPECT_THAT(bad, IsEmpty());
    RecordProperty("answers", static_cast<int>(answers.load()));
    EXPECT_GT(model.Records().size(), 200000u);
    // Afterwards the cache answers every record of the model as that record says.
    size_t wrong = 0;
    for (const SchedulingConfig& record : model.Records()) {
        const std::pair<int32_t, int32_t> expected =
                record.isAllowedProxied
                        ? std::pair<int32_t, int32_t>{1, kPriority + record.priorityOffset}
                        : std::pair<int32_t, int32_t>{0, 0};
        if (Client().GetSchedulingDecision(record.uid, kPriority, kReason) != expected &&
            wrong++ == 0) {
            ADD_FAILURE() << "uid " << record.uid << " decided otherwise than its record";
        }
    }
    EXPECT_EQ(0u, wrong);
}

}  // namespace
}  // namespace zvr::cerulix::testing
