// The service dies while it runs one of the client's calls: the call fails with
// STATUS_DEAD_OBJECT (or, oneway, was already accepted), and the caller gets what a failed
// call gives; every call that failed drops the proxy; the cache is left as a failed call
// of that operation leaves it; and the first operation after it reaches the next instance
// of the service, without anything held or stuck. A live service that fails the same calls
// with its own error keeps the proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LocalCacheFixture.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::ERROR;
using android::base::WARNING;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::StrictMock;
using zvr::cerulix::scheduling::SchedulingClient;

class ServiceDiesDuringCallTest;

struct DeathCase {
    const char* name;
    // Sets the expectations, one of whose actions calls HoldAtService(), and the state
    // the operation starts from.
    std::function<void(ServiceDiesDuringCallTest&)> arrange;
    // The operation, on a thread of its own; what its caller got.
    std::function<std::vector<int64_t>(ServiceDiesDuringCallTest&)> operation;
    std::vector<int64_t> callerGets;
    // Kept only when no call failed: the next operation then makes no lookup.
    bool proxyKept;
    // Whether the cache answers kUidA afterwards.
    bool cacheOn;
    // Whether the client still holds its listener: a disable unregisters it.
    bool listenerStored;
    // The start of each ERROR line, and of each WARNING line.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // The first operation after the death, with `next` registered; a decision if null.
    std::function<void(ServiceDiesDuringCallTest&, MockVxScheduling& next)> firstAfter;
};

void PrintTo(const DeathCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceDiesDuringCallTest : public LocalCacheTestBase,
                                  public ::testing::WithParamInterface<DeathCase> {
  public:
    using LocalCacheTestBase::Client;
    using LocalCacheTestBase::kPriority;
    using LocalCacheTestBase::kReason;
    using LocalCacheTestBase::service_;

    // In a service action: waits there until the test has killed the service.
    void HoldAtService() {
        atService_.Open();
        killed_.Wait();
    }

    // Enables the cache for kUidA with one allowed record, before the operation.
    void EnableForUidA() {
        std::shared_ptr<IConfigChangeListener> proxy;
        ExpectRegister({kUidA}, {Config(kUidA, 5, false, true)}, &proxy);
        ASSERT_TRUE(Client().EnableLocalCache({kUidA}));
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
        listenerProxy_ = proxy;
    }

    // An enable that a disable overtakes while its registration is at the service; the
    // rollback's unregistration is the call the service dies in.
    bool EnableOvertakenByDisable() {
        Gate registering;
        Gate answer;
        EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
                .WillOnce(HeldAnswer(registering, answer, {Config(kUidA, 5, false, true)}));
        EXPECT_CALL(*service_, unregisterConfigListener(_))
                .WillOnce([](const std::shared_ptr<IConfigChangeListener>&) { return OkStatus(); })
                .WillOnce([this](const std::shared_ptr<IConfigChangeListener>&) {
                    HoldAtService();
                    return OkStatus();
                });
        bool enabled = true;
        std::thread enabler([&] { enabled = Client().EnableLocalCache({kUidA}); });
        registering.Wait();
        EXPECT_TRUE(Client().DisableLocalCache());
        answer.Open();
        enabler.join();
        return enabled;
    }

  protected:
    Gate atService_;
    Gate killed_;
    std::shared_ptr<IConfigChangeListener> listenerProxy_;
};

std::vector<int64_t> Pair(std::pair<int32_t, int32_t> decision) {
    return {decision.first, decision.second};
}

constexpr int32_t kPriority = ServiceDiesDuringCallTest::kPriority;
constexpr char kNotEnabledText[] = "Local cache was not enabled or already disabled.";
constexpr int32_t kReason = ServiceDiesDuringCallTest::kReason;

const DeathCase kCases[] = {
        {"Decision",
         [](ServiceDiesDuringCallTest& t) {
             EXPECT_CALL(*t.service_, getSchedulingDecision(kUidB, _, kPriority, kReason, _))
                     .WillOnce([&t](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                         t.HoldAtService();
                         *out = Decision(true, 11);
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             return Pair(t.Client().GetSchedulingDecision(kUidB, kPriority, kReason));
         },
         {0, kPriority},
         false,
         false,
         false,
         {"GetSchedulingDecision binder call failed: "},
         {},
         nullptr},
        // Oneway: the notification was accepted before the service died, so the decision
        // stands and the proxy stays until a call through it fails.
        {"StartNotification",
         [](ServiceDiesDuringCallTest& t) {
             t.EnableForUidA();
             EXPECT_CALL(*t.service_,
                         triggerInferenceCallback(SchedulingClient::INFERENCE_START, kUidA,
                                                  kPriority, kPriority + 5, kReason))
                     .WillOnce([&t] {
                         t.HoldAtService();
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             return Pair(t.Client().GetSchedulingDecision(kUidA, kPriority, kReason));
         },
         {1, kPriority + 5},
         true,
         true,
         true,
         {},
         {},
         nullptr},
        {"EndNotification",
         [](ServiceDiesDuringCallTest& t) {
             EXPECT_CALL(*t.service_, triggerInferenceCallback(SchedulingClient::INFERENCE_END,
                                                               kUidB, kPriority, 11, 3))
                     .WillOnce([&t] {
                         t.HoldAtService();
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             t.Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, kUidB, kPriority,
                                                 11, 3);
             return std::vector<int64_t>{};
         },
         {},
         true,
         false,
         false,
         {},
         {},
         nullptr},
        {"Registration",
         [](ServiceDiesDuringCallTest& t) {
             EXPECT_CALL(*t.service_, registerConfigListener(_, ElementsAre(kUidA), _))
                     .WillOnce([&t](const std::shared_ptr<IConfigChangeListener>&,
                                    const std::vector<int32_t>&,
                                    std::vector<SchedulingConfig>* out) {
                         t.HoldAtService();
                         *out = {Config(kUidA, 5, false, true)};
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             return std::vector<int64_t>{t.Client().EnableLocalCache({kUidA})};
         },
         {false},
         false,
         false,
         true,
         {"RegisterConfigListener binder call failed: "},
         {},
         // The stored listener is registered with the next instance.
         [](ServiceDiesDuringCallTest& t, MockVxScheduling& next) {
             EXPECT_CALL(next, registerConfigListener(_, ElementsAre(kUidA), _))
                     .WillOnce([](const std::shared_ptr<IConfigChangeListener>&,
                                  const std::vector<int32_t>&, std::vector<SchedulingConfig>* out) {
                         *out = {Config(kUidA, 6, false, true)};
                         return OkStatus();
                     });
             EXPECT_TRUE(t.Client().EnableLocalCache({kUidA}));
             EXPECT_CALL(next, triggerInferenceCallback(SchedulingClient::INFERENCE_START, kUidA,
                                                        kPriority, kPriority + 6, kReason))
                     .WillOnce([] { return OkStatus(); });
             EXPECT_EQ((std::pair<int32_t, int32_t>{1, kPriority + 6}),
                       t.Client().GetSchedulingDecision(kUidA, kPriority, kReason));
         }},
        {"Unregistration",
         [](ServiceDiesDuringCallTest& t) {
             t.EnableForUidA();
             EXPECT_CALL(*t.service_, unregisterConfigListener(_))
                     .WillOnce([&t](const std::shared_ptr<IConfigChangeListener>&) {
                         t.HoldAtService();
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             return std::vector<int64_t>{t.Client().DisableLocalCache()};
         },
         {true},
         false,
         false,
         false,
         {"UnregisterConfigListener failed: "},
         {},
         nullptr},
        // The rollback's status is discarded: no line of its own.
        {"RollbackUnregistration",
         [](ServiceDiesDuringCallTest&) {},
         [](ServiceDiesDuringCallTest& t) {
             return std::vector<int64_t>{t.EnableOvertakenByDisable()};
         },
         {false},
         false,
         false,
         false,
         {},
         {kRollbackText},
         nullptr},
        {"PropertyFetch",
         [](ServiceDiesDuringCallTest& t) {
             EXPECT_CALL(*t.service_, getGlobalSchedulingProperties(_, _, _))
                     .WillOnce([&t](const std::vector<int32_t>&, const std::vector<int32_t>&,
                                    std::vector<int32_t>* out) {
                         t.HoldAtService();
                         *out = {1};
                         return OkStatus();
                     });
         },
         [](ServiceDiesDuringCallTest& t) {
             return std::vector<int64_t>{t.Client().GetGlobalProperties().strictUidTracking};
         },
         {false},
         false,
         false,
         false,
         {},
         {"[Compat] IPC failed (Status: ",
          "FetchGlobalPropertiesIfNeeded: Failed to fetch. Retry count: 1/5"},
         // The failed attempt counted (its retry count above); the next one settles on the
         // next instance's value, read from memory after it.
         [](ServiceDiesDuringCallTest& t, MockVxScheduling& next) {
             EXPECT_CALL(next, getGlobalSchedulingProperties(ElementsAre(1), ElementsAre(0), _))
                     .WillOnce([](const std::vector<int32_t>&, const std::vector<int32_t>&,
                                  std::vector<int32_t>* out) {
                         *out = {1};
                         return OkStatus();
                     });
             EXPECT_TRUE(t.Client().GetGlobalProperties().strictUidTracking);
             EXPECT_TRUE(t.Client().GetGlobalProperties().strictUidTracking);
         }},
};

TEST_P(ServiceDiesDuringCallTest, TheCallFailsAndTheClientReachesTheNextInstance) {
    const DeathCase& c = GetParam();
    Register();
    c.arrange(*this);
    logs_.Clear();

    std::vector<int64_t> got;
    std::thread caller([&] { got = c.operation(*this); });
    atService_.Wait("the operation's call to reach the service");
    KillService(service_);
    killed_.Open();
    caller.join();
    AHostBinder_waitForIdle();

    EXPECT_EQ(c.callerGets, got);
    std::vector<::testing::Matcher<std::string>> errors;
    for (const std::string& e : c.errors) errors.push_back(StartsWith(e));
    std::vector<::testing::Matcher<std::string>> warnings;
    for (const std::string& w : c.warnings) warnings.push_back(StartsWith(w));
    EXPECT_THAT(logs_.Texts(ERROR), ::testing::ElementsAreArray(errors));
    EXPECT_THAT(logs_.Texts(WARNING), ::testing::ElementsAreArray(warnings));

    // The next instance. A proxy kept after an accepted oneway call fails the next
    // decision, without a lookup, and is dropped there; otherwise the first operation
    // looks the service up and reaches the new instance. Nothing waits on the dead one.
    if (!c.proxyKept) {
        // With no service to find, only the cache could allow kUidA, and a disable keeps
        // a stored listener (it cannot unregister it) but reports a missing one.
        logs_.Clear();
        EXPECT_EQ((std::pair<int32_t, int32_t>{0, kPriority}),
                  Client().GetSchedulingDecision(kUidA, kPriority, kReason));
        EXPECT_FALSE(Client().DisableLocalCache());
        EXPECT_EQ(c.listenerStored ? 0u : 1u, logs_.Count(kNotEnabledText));
    }
    auto next = ndk::SharedRefBase::make<StrictMock<MockVxScheduling>>();
    RegisterService(next);
    const int lookups = lookup_.Lookups();
    if (c.proxyKept) {
        EXPECT_EQ((std::pair<int32_t, int32_t>{0, kPriority}),
                  Client().GetSchedulingDecision(kUidC, kPriority, kReason));
        EXPECT_EQ(lookups, lookup_.Lookups());
    }
    if (c.firstAfter) {
        c.firstAfter(*this, *next);
    } else {
        EXPECT_CALL(*next, getSchedulingDecision(kUidC, proxyUid_, kPriority, kReason, _))
                .WillOnce([](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                    *out = Decision(true, 12);
                    return OkStatus();
                });
        EXPECT_EQ((std::pair<int32_t, int32_t>{1, 12}),
                  Client().GetSchedulingDecision(kUidC, kPriority, kReason));
    }
    EXPECT_EQ(lookups + 1, lookup_.Lookups());
    AHostBinder_waitForIdle();

    // With the proxy kept, the cache and the listener as the death left them, seen by the
    // next instance.
    if (c.proxyKept) {
        if (c.cacheOn) {
            EXPECT_CALL(*next, triggerInferenceCallback(SchedulingClient::INFERENCE_START, kUidA,
                                                        kPriority, kPriority + 5, kReason))
                    .WillOnce([] { return OkStatus(); });
        } else {
            EXPECT_CALL(*next, getSchedulingDecision(kUidA, proxyUid_, kPriority, kReason, _))
                    .WillOnce([](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                        *out = Decision(true, kPriority + 5);
                        return OkStatus();
                    });
        }
        EXPECT_EQ((std::pair<int32_t, int32_t>{1, kPriority + 5}),
                  Client().GetSchedulingDecision(kUidA, kPriority, kReason));
        AHostBinder_waitForIdle();
        if (c.listenerStored) {
            EXPECT_CALL(*next, unregisterConfigListener(_))
                    .WillOnce([](const std::shared_ptr<IConfigChangeListener>&) {
                        return OkStatus();
                    });
        }
        EXPECT_EQ(c.listenerStored, Client().DisableLocalCache());
    }
    ::testing::Mock::VerifyAndClearExpectations(next.get());
}

INSTANTIATE_TEST_SUITE_P(, ServiceDiesDuringCallTest, ::testing::ValuesIn(kCases), CaseName());

// The same calls failed by a live service, with its own error or another transport status:
// the proxy stays, so the next operation makes no lookup and reaches the same service.
class ServiceErrorKeepsTheProxyTest;

struct ServiceErrorCase {
    const char* name;
    ndk::ScopedAStatus (*status)();
    // Sets the expectation whose call fails with `status`, and runs the operation.
    void (*operation)(ServiceErrorKeepsTheProxyTest& t, const ServiceErrorCase& c);
};

void PrintTo(const ServiceErrorCase& c, std::ostream* os) {
    *os << c.name;
}

ndk::ScopedAStatus ServiceSpecificError() {
    return ErrorStatus("busy");
}
ndk::ScopedAStatus BadValue() {
    return ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE);
}

class ServiceErrorKeepsTheProxyTest : public LocalCacheTestBase,
                                      public ::testing::WithParamInterface<ServiceErrorCase> {
  public:
    using LocalCacheTestBase::Client;
    using LocalCacheTestBase::service_;
};

void FailedRegistration(ServiceErrorKeepsTheProxyTest& t, const ServiceErrorCase& c) {
    EXPECT_CALL(*t.service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce([&c](const std::shared_ptr<IConfigChangeListener>&,
                           const std::vector<int32_t>&,
                           std::vector<SchedulingConfig>*) { return c.status(); });
    EXPECT_FALSE(t.Client().EnableLocalCache({kUidA}));
}

void FailedUnregistration(ServiceErrorKeepsTheProxyTest& t, const ServiceErrorCase& c) {
    EXPECT_CALL(*t.service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce([](const std::shared_ptr<IConfigChangeListener>&, const std::vector<int32_t>&,
                         std::vector<SchedulingConfig>*) { return OkStatus(); });
    ASSERT_TRUE(t.Client().EnableLocalCache({kUidA}));
    EXPECT_CALL(*t.service_, unregisterConfigListener(_))
            .WillOnce([&c](const std::shared_ptr<IConfigChangeListener>&) { return c.status(); });
    EXPECT_TRUE(t.Client().DisableLocalCache());
}

void FailedPropertyCall(ServiceErrorKeepsTheProxyTest& t, const ServiceErrorCase& c) {
    EXPECT_CALL(*t.service_, getGlobalSchedulingProperties(_, _, _))
            .WillOnce([&c](const std::vector<int32_t>&, const std::vector<int32_t>&,
                           std::vector<int32_t>*) { return c.status(); });
    EXPECT_FALSE(t.Client().GetGlobalProperties().strictUidTracking);
}

TEST_P(ServiceErrorKeepsTheProxyTest, TheNextOperationReachesTheSameServiceWithoutALookup) {
    Register();
    GetParam().operation(*this, GetParam());
    ASSERT_EQ(1, lookup_.Lookups());
    // Taken off the service manager: only the held proxy can still reach it.
    AHostBinder_clearServices();
    ExpectServiceAnswer(kUidC);
    EXPECT_EQ(1, lookup_.Lookups());
}

const ServiceErrorCase kServiceErrorCases[] = {
        {"RegistrationServiceSpecificError", ServiceSpecificError, FailedRegistration},
        {"RegistrationBadValue", BadValue, FailedRegistration},
        {"UnregistrationServiceSpecificError", ServiceSpecificError, FailedUnregistration},
        {"UnregistrationBadValue", BadValue, FailedUnregistration},
        {"PropertyServiceSpecificError", ServiceSpecificError, FailedPropertyCall},
        {"PropertyBadValue", BadValue, FailedPropertyCall},
};

INSTANTIATE_TEST_SUITE_P(, ServiceErrorKeepsTheProxyTest, ::testing::ValuesIn(kServiceErrorCases),
                         CaseName());

}  // namespace
}  // namespace zvr::cerulix::testing
