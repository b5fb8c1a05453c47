// The strict-UID-tracking property: asked of the service until one attempt gives a usable
// answer, at most five failed attempts, each on a call of its own; services that lack the
// operation settle on the default at once; once settled, the answer comes from memory.

#include <cerulix_scheduling/NpuScheduling.h>

#include <android/binder_ibinder.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TraceSections.h"
#include "fixtures/AllocationCounter.h"
#include "fixtures/ClientInternals.h"
#include "fixtures/ClientTestBase.h"
#include "fixtures/Gate.h"
#include "fixtures/Patience.h"
#include "fixtures/ThreadState.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Values = std::vector<int32_t>;
using PropertiesAnswer = std::function<ndk::ScopedAStatus(const Values&, const Values&, Values*)>;

constexpr char kNoSuchOperation[] =
        "[Compat] Server does not support getGlobalSchedulingProperties (UNKNOWN_TRANSACTION). "
        "Returning defaults permanently.";
constexpr char kMaxRetries[] = "Max retries reached. Using defaults and stopping retries.";
constexpr char kConnected[] = "Successfully connected to IVxScheduling service";
const std::string kOwnSection =
        SectionAt(0, scheduling::kNpuSchedulingIsStrictUidTrackingEnabledSection);

std::string RetryCount(int n) {
    return "FetchGlobalPropertiesIfNeeded: Failed to fetch. Retry count: " + std::to_string(n) +
           "/5";
}
std::string WrongSize(size_t n) {
    return "[Compat] Server returned wrong size (" + std::to_string(n) +
           " vs expected 1). Return empty to use default values.";
}
std::string IpcFailed(const std::string& message) {
    return "[Compat] IPC failed (Status: " + message + "). Return empty to trigger retry.";
}
std::string StartAttempt(int n) {
    return "Start to fetch Global properties... (Attempt " + std::to_string(n) + "/5)";
}

PropertiesAnswer Answer(Values values) {
    return [values](const Values&, const Values&, Values* out) {
        *out = values;
        return ndk::ScopedAStatus::ok();
    };
}
PropertiesAnswer TransportError(binder_status_t status) {
    return [status](const Values&, const Values&, Values*) {
        return ndk::ScopedAStatus::fromStatus(status);
    };
}
PropertiesAnswer ServiceError(int32_t code, const char* message) {
    return [code, message](const Values&, const Values&, Values*) {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message);
    };
}

// Through the exported functions: the process-wide client, a process per test.
CERULIX_OWN_PROCESS(GlobalPropertiesTest);
CERULIX_OWN_PROCESS(GlobalPropertiesAnswerTest);

class GlobalPropertiesTest : public ClientTestBase {
  protected:
    explicit GlobalPropertiesTest(WhichClient which = kProcessWide)
        : ClientTestBase(which), processWide_(which == kProcessWide) {}

    // The client keeps its proxy, and with it the mock, until the process exits: check
    // the expectations while the test still runs.
    void TearDown() override {
        AHostBinder_waitForIdle();
        EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));
        ClientTestBase::TearDown();
    }

    // The flag as the C function reports it (the call must succeed and write), or as a
    // client of the test's own does.
    int StrictUidTracking() {
        if (!processWide_) return Client().GetGlobalProperties().strictUidTracking ? 1 : 0;
        int enabled = -7;
        EXPECT_EQ(0, NpuSchedulingIsStrictUidTrackingEnabled(&enabled));
        return enabled;
    }

    // Settled on `value`: a further call reads it from memory, asking nobody (the mock is
    // strict) and logging nothing.
    void ExpectSettledOn(int value) {
        logs_.Clear();
        EXPECT_EQ(value, StrictUidTracking());
        EXPECT_THAT(logs_.Texts(), IsEmpty());
    }

    auto& ExpectPropertyCall() {
        return EXPECT_CALL(*service_,
                           getGlobalSchedulingProperties(ElementsAre(1), ElementsAre(0), _));
    }

    // Runs `threads` callers at once and returns what each read.
    static std::vector<int> CallConcurrently(size_t threads, std::function<void()> allStarted) {
        std::vector<int> results(threads, -1);
        std::vector<std::thread> callers;
        std::mutex mutex;
        std::condition_variable cv;
        size_t started = 0;
        Gate go;
        for (size_t i = 0; i < threads; ++i) {
            callers.emplace_back([&, i] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++started;
                    cv.notify_all();
                }
                go.Wait();
                NpuSchedulingIsStrictUidTrackingEnabled(&results[i]);
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, kPatience, [&] { return started == threads; })) {
                WaitedTooLong("every caller thread to start", __FILE__, __LINE__);
            }
        }
        go.Open();
        allStarted();
        for (std::thread& caller : callers) caller.join();
        return results;
    }

  private:
    const bool processWide_;
};

// The same through a client of the test's own, which the test can give a service that
// it calls directly; its tests share the executable's process.
class GlobalPropertiesOwnClientTest : public GlobalPropertiesTest {
  protected:
    GlobalPropertiesOwnClientTest() : GlobalPropertiesTest(kOwn) {}
};

TEST_F(GlobalPropertiesTest, WithoutServiceGivesUpAfterFiveAttemptsOneACall) {
    SetHalTracingEnabled(true);
    for (int call = 1; call <= 5; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        logs_.Clear();
        EXPECT_EQ(0, StrictUidTracking());
        EXPECT_THAT(logs_.Texts(android::base::ERROR),
                    ElementsAre("IVxScheduling service not found: " + ServiceInstanceName()));
        if (call < 5) {
            EXPECT_THAT(logs_.Texts(android::base::WARNING), ElementsAre(RetryCount(call)));
        } else {
            EXPECT_THAT(logs_.Texts(android::base::WARNING),
                        ElementsAre(RetryCount(call), kMaxRetries));
        }
        // Debug-gated lines stay off without the switch.
        EXPECT_THAT(logs_.Texts(android::base::INFO), IsEmpty());
    }

    // Settled for good: a service that appears now is never asked (the mock is strict),
    // nothing is looked up, logged or traced beyond the entry point's own section.
    Register();
    logs_.Clear();
    ClearTraceEvents();
    for (int call = 6; call <= 8; ++call) EXPECT_EQ(0, StrictUidTracking());
    EXPECT_THAT(logs_.Texts(), IsEmpty());
    std::string error;
    EXPECT_THAT(NestedSections(TraceEvents(), &error),
                ElementsAre(kOwnSection, kOwnSection, kOwnSection));
    EXPECT_EQ("", error);
}

struct AnswerCase {
    const char* name;
    PropertiesAnswer answer;
    int value;     // what the first call writes
    bool settles;  // false: the attempt failed and the next call asks again
    std::vector<std::string> warnings;
};

void PrintTo(const AnswerCase& row, std::ostream* os) {
    *os << row.name;
}

class GlobalPropertiesAnswerTest : public GlobalPropertiesTest,
                                   public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(GlobalPropertiesAnswerTest, ValueLogAndWhetherAskedAgain) {
    const AnswerCase& row = GetParam();
    EnableDebugLog();
    Register();
    if (row.settles) {
        ExpectPropertyCall().WillOnce(row.answer);
    } else {
        ExpectPropertyCall().WillOnce(row.answer).WillOnce(Answer({1}));
    }

    EXPECT_EQ(row.value, StrictUidTracking());
    std::vector<std::string> warnings = row.warnings;
    std::vector<std::string> info = {StartAttempt(1), kConnected};
    if (row.settles) {
        info.push_back("strictUidTracking: " + std::to_string(row.value));
    } else {
        warnings.push_back(RetryCount(1));
    }
    EXPECT_EQ(warnings, logs_.Texts(android::base::WARNING));
    EXPECT_EQ(info, logs_.Texts(android::base::INFO));
    EXPECT_THAT(logs_.Texts(android::base::ERROR), IsEmpty());

    // A failed property call leaves the proxy in place: taken off the service manager,
    // the service is still reached by the retry.
    AHostBinder_clearServices();
    logs_.Clear();
    if (row.settles) {
        EXPECT_EQ(row.value, StrictUidTracking());
        EXPECT_THAT(logs_.Texts(), IsEmpty());
    } else {
        EXPECT_EQ(1, StrictUidTracking());
        EXPECT_THAT(logs_.Texts(), ElementsAre(StartAttempt(2), "strictUidTracking: 1"));
        ExpectSettledOn(1);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Answers, GlobalPropertiesAnswerTest,
        ::testing::Values(AnswerCase{"Seven", Answer({7}), 1, true, {}},
                          AnswerCase{"Zero", Answer({0}), 0, true, {}},
                          AnswerCase{"Negative", Answer({-1}), 1, true, {}},
                          AnswerCase{"UnknownTransaction",
                                     TransportError(STATUS_UNKNOWN_TRANSACTION),
                                     0,
                                     true,
                                     {kNoSuchOperation}},
                          AnswerCase{"NoValues", Answer({}), 0, false, {WrongSize(0)}},
                          AnswerCase{"TwoValues", Answer({1, 0}), 0, false, {WrongSize(2)}},
                          // Only the transport status -74 means "no such operation", not a
                          // service-specific code of the same number.
                          AnswerCase{"ServiceSpecificError",
                                     ServiceError(STATUS_UNKNOWN_TRANSACTION, "quota exceeded"),
                                     0,
                                     false,
                                     {IpcFailed("quota exceeded")}},
                          AnswerCase{"OtherTransportError",
                                     TransportError(STATUS_BAD_VALUE),
                                     0,
                                     false,
                                     {IpcFailed("")}}),
        [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(GlobalPropertiesTest, TwoFailedAttemptsThenAnAnswerSettleOnIt) {
    Register();
    ExpectPropertyCall().WillOnce(ServiceError(3, "busy")).WillOnce(Answer({})).WillOnce(Answer({4}));

    EXPECT_EQ(0, StrictUidTracking());
    EXPECT_EQ(0, StrictUidTracking());
    EXPECT_EQ(1, StrictUidTracking());
    EXPECT_THAT(logs_.Texts(android::base::WARNING),
                ElementsAre(IpcFailed("busy"), RetryCount(1), WrongSize(0), RetryCount(2)));
    ExpectSettledOn(1);  // the mock allows three calls only
}

// A call without a status is a failed attempt like any other: the IPC-failure warning
// with the client's own text for the missing status, counted, the proxy kept, and asked
// again on the next call.
TEST_F(GlobalPropertiesOwnClientTest, CallWithoutStatusIsAFailedAttemptRetriedLater) {
    // Called directly, not through a proxy, whose stub could send no such reply.
    lookup_.AnswerWith(service_->asBinder());
    ExpectPropertyCall().Times(2).WillRepeatedly([](const Values&, const Values&, Values* out) {
        // Out values of a call without a status must not be read.
        *out = {1};
        return ndk::ScopedAStatus();
    });
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        logs_.Clear();
        EXPECT_EQ(0, StrictUidTracking());
        EXPECT_THAT(logs_.Texts(android::base::WARNING),
                    ElementsAre(IpcFailed("no status returned"), RetryCount(call)));
    }
    EXPECT_EQ(1, lookup_.Lookups());
}

// A property call that fails because the service is gone drops the proxy; the attempt
// still counts. The next attempt looks the service up again and settles on the answer of
// the service registered since.
TEST_F(GlobalPropertiesTest, DeadServiceIsDroppedAndTheNextAttemptAsksItsSuccessor) {
    Register();
    ExpectPropertyCall().WillOnce(ServiceError(3, "busy"));
    EXPECT_EQ(0, StrictUidTracking());
    KillService(service_);

    logs_.Clear();
    EXPECT_EQ(0, StrictUidTracking());
    EXPECT_THAT(logs_.Texts(android::base::ERROR), IsEmpty());
    EXPECT_THAT(logs_.Texts(android::base::WARNING), ElementsAre(IpcFailed(""), RetryCount(2)));

    auto successor = ndk::SharedRefBase::make<::testing::StrictMock<MockVxScheduling>>();
    RegisterService(successor);
    EXPECT_CALL(*successor, getGlobalSchedulingProperties(ElementsAre(1), ElementsAre(0), _))
            .WillOnce(Answer({1}));
    logs_.Clear();
    EXPECT_EQ(1, StrictUidTracking());
    EXPECT_THAT(logs_.Texts(android::base::WARNING), IsEmpty());
    ExpectSettledOn(1);
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(successor.get()));
}

// An older service: a binder object of the same descriptor that knows no
// getGlobalSchedulingProperties transaction.
std::atomic<int> gPropertyTransactions{0};
std::atomic<int> gOtherTransactions{0};

binder_status_t OldServiceTransact(AIBinder*, transaction_code_t code, const AParcel*, AParcel*) {
    if (code == FIRST_CALL_TRANSACTION + 4) {
        ++gPropertyTransactions;
    } else {
        ++gOtherTransactions;
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

TEST_F(GlobalPropertiesTest, ServiceBuiltWithoutTheOperationSettlesOnTheDefault) {
    static AIBinder_Class* const oldClass =
            AIBinder_Class_define(IVxScheduling::descriptor, nullptr, nullptr, OldServiceTransact);
    AIBinder* oldService = AIBinder_new(oldClass, nullptr);
    ASSERT_EQ(EX_NONE, AServiceManager_addService(oldService, ServiceInstanceName().c_str()));

    EXPECT_EQ(0, StrictUidTracking());
    EXPECT_THAT(logs_.Texts(android::base::WARNING), ElementsAre(kNoSuchOperation));
    ExpectSettledOn(0);
    EXPECT_EQ(1, gPropertyTransactions.load());
    EXPECT_EQ(0, gOtherTransactions.load());
    AIBinder_decStrong(oldService);
}

TEST_F(GlobalPropertiesTest, ConcurrentCallersWaitForTheOneAttemptAndShareItsAnswer) {
    constexpr size_t kThreads = 16;
    Register();
    Gate answer;
    Gate asked;
    ExpectPropertyCall().WillOnce([&](const Values&, const Values&, Values* out) {
        asked.Open();
        answer.Wait();
        *out = {1};
        return ndk::ScopedAStatus::ok();
    });

    // The answer is held back until every caller has started, so that the others meet
    // the attempt under way.
    const std::vector<int> results = CallConcurrently(kThreads, [&] {
        asked.Wait();
        answer.Open();
    });
    EXPECT_EQ(std::vector<int>(kThreads, 1), results);
    // No caller's attempt failed; the one answer settled them all.
    EXPECT_THAT(logs_.Texts(android::base::WARNING), IsEmpty());
    ExpectSettledOn(1);
}

// A caller that arrives while the first one's answer is being settled (held where it
// logs the value, between storing the value and marking it settled) either waits for
// the attempt lock or reads the service's value, never the default.
TEST_F(GlobalPropertiesOwnClientTest, CallerArrivingWhileTheValueIsSettledWaitsOrReadsIt) {
    EnableDebugLog();
    Register();
    ExpectPropertyCall().WillOnce(Answer({1}));
    LogHold hold("strictUidTracking: 1");
    int first = -1;
    std::thread settling([&] { first = StrictUidTracking(); });
    hold.WaitUntilHeld();

    std::atomic<bool> finished{false};
    int second = -1;
    Waiter arriving([&] {
        second = StrictUidTracking();
        finished.store(true);
    });
    EXPECT_TRUE(FinishesOrSleeps(arriving.Tid(), finished));
    if (finished.load()) {
        EXPECT_EQ(1, second) << "read while the first caller was settling the value";
    }
    hold.Release();
    settling.join();
    arriving.Join();
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
}

TEST_F(GlobalPropertiesTest, ConcurrentFailingCallersMakeFiveAttemptsInAll) {
    constexpr size_t kThreads = 16;
    Register();
    ExpectPropertyCall().Times(5).WillRepeatedly(ServiceError(3, "busy"));

    const std::vector<int> results = CallConcurrently(kThreads, [] {});
    EXPECT_EQ(std::vector<int>(kThreads, 0), results);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(1u, logs_.Count(RetryCount(n))) << n;
    EXPECT_EQ(1u, logs_.Count(kMaxRetries));
    ExpectSettledOn(0);
}

TEST_F(GlobalPropertiesTest, SettledReadTakesNoLockAndAllocatesNothing) {
    Register();
    ExpectPropertyCall().WillOnce(Answer({1}));
    ASSERT_EQ(1, StrictUidTracking());

    // With the attempt lock held elsewhere, a read that took it would never return.
    // Unreachable from outside: attempts hold the lock only before the properties settle.
    const std::shared_ptr<scheduling::ClientContext> context =
            scheduling::ClientInternals::SharedContext(Client());
    context->globalPropsMutex.lock();
    int enabled = -1;
    int result = -1;
    uint64_t allocations = 0;
    std::thread reader([&] {
        const uint64_t before = ThreadAllocations();
        result = NpuSchedulingIsStrictUidTrackingEnabled(&enabled);
        allocations = ThreadAllocations() - before;
    });
    reader.join();
    context->globalPropsMutex.unlock();

    EXPECT_EQ(0, result);
    EXPECT_EQ(1, enabled);
    EXPECT_EQ(0u, allocations);
}

}  // namespace
}  // namespace zvr::cerulix::testing
