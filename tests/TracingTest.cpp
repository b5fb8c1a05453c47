// Trace sections of the session functions and the client operations under
// them, the one tracer per process, and the debug-log switch.

#include <cerulix_scheduling/NpuScheduling.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestBase.h"
#include "Patience.h"
#include "ServiceActions.h"
#include "TraceSections.h"
#include "Tracing.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrictMock;

const std::string kAcquire = scheduling::kNpuSchedulingAcquireSessionSection;
const std::string kGetEffective = scheduling::kNpuSchedulingGetEffectivePrioritySection;
const std::string kRelease = scheduling::kNpuSchedulingReleaseSessionSection;
const std::string kDecision = scheduling::kGetSchedulingDecisionSection;
const std::string kNotify = scheduling::kTriggerInferenceCallbackSection;
const std::string kConnect = scheduling::kEnsureConnectionSection;

// Releases all waiting threads at once, so that their first calls overlap.
class StartGate {
  public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!opened_.wait_for(lock, kPatience, [this] { return open_; })) {
            WaitedTooLong("the start gate to open", __FILE__, __LINE__);
        }
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Runs `body` on `threads` threads that start together.
void RunTogether(int threads, const std::function<void()>& body) {
    StartGate gate;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&gate, &body] {
            gate.Wait();
            body();
        });
    }
    gate.Open();
    for (std::thread& worker : workers) worker.join();
}

// Through the exported functions: the process-wide client, a process per test.
CERULIX_OWN_PROCESS(TracingTest);
CERULIX_OWN_PROCESS(TracingScenarioTest);
CERULIX_OWN_PROCESS(TracingReleaseFailureTest);

class TracingTest : public ProcessWideClientTest {
  protected:
    void SetUp() override {
        ClientTestBase::SetUp();
        FailUnexpectedServiceCalls();
        SetHalTracingEnabled(true);
    }

    // The sections traced since the last call, checked for complete pairs; all of them
    // belong to the test's thread (binder threads trace nothing).
    std::vector<std::string> TakeSections() {
        const std::vector<TraceEvent> events = TraceEvents();
        ClearTraceEvents();
        for (const TraceEvent& event : events) {
            EXPECT_EQ(std::this_thread::get_id(), event.thread);
        }
        std::string error;
        std::vector<std::string> sections = NestedSections(events, &error);
        EXPECT_EQ("", error);
        return sections;
    }
};

// The names the library traces and reads under, as the platform's tools show them: every
// section is its function's full signature, angle brackets included.
TEST(TracedNamesTest, AreTheExactTexts) {
    struct Name {
        const char* defined;
        const char* text;
    };
    // clang-format off
    const Name names[] = {
        {scheduling::kNpuSchedulingAcquireSessionSection, "int NpuSchedulingAcquireSession(int, int, int, NpuSchedulingSessionHandle *)"},
        {scheduling::kNpuSchedulingGetEffectivePrioritySection, "int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle, int *)"},
        {scheduling::kNpuSchedulingReleaseSessionSection, "int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle, int)"},
        {scheduling::kNpuSchedulingEnableLocalCacheSection, "int NpuSchedulingEnableLocalCache(const int *, int)"},
        {scheduling::kNpuSchedulingDisableLocalCacheSection, "int NpuSchedulingDisableLocalCache()"},
        {scheduling::kNpuSchedulingIsStrictUidTrackingEnabledSection, "int NpuSchedulingIsStrictUidTrackingEnabled(int *)"},
        {scheduling::kEnsureConnectionSection, "bool zvr::cerulix::scheduling::SchedulingClient::EnsureConnection()"},
        {scheduling::kGetSchedulingDecisionSection, "std::pair<AllowFlag, Priority> zvr::cerulix::scheduling::SchedulingClient::GetSchedulingDecision(int32_t, int32_t, int32_t)"},
        {scheduling::kTriggerInferenceCallbackSection, "void zvr::cerulix::scheduling::SchedulingClient::TriggerInferenceCallback(InferenceCallbackType, int32_t, int32_t, int32_t, int32_t)"},
        {scheduling::kEnableLocalCacheSection, "bool zvr::cerulix::scheduling::SchedulingClient::EnableLocalCache(const std::vector<int32_t> &)"},
        {scheduling::kDisableLocalCacheSection, "bool zvr::cerulix::scheduling::SchedulingClient::DisableLocalCache()"},
        {scheduling::kGetGlobalSchedulingPropertiesSection, "std::vector<int32_t> zvr::cerulix::scheduling::SchedulingClient::GetGlobalSchedulingProperties(const std::vector<int32_t> &, const std::vector<int32_t> &)"},
        {vxscheduling::kDebugLogProperty, "debug.korvel.scheduling.log"},
    };
    // clang-format on
    for (const Name& name : names) {
        EXPECT_STREQ(name.text, name.defined);
    }
    EXPECT_EQ("vendor.zamvor.hardware.cerulix.scheduling.IVxScheduling/default",
              scheduling::ServiceInstanceName());
}

// On the service path the decision's section sits inside acquire's and holds the
// connection's, whether the service is missing, answers or fails; release holds the
// notification, which holds the connection.
TEST_F(TracingTest, ServicePathSectionsNest) {
    const std::vector<std::string> acquireSections = {
            SectionAt(0, kAcquire), SectionAt(1, kDecision), SectionAt(2, kConnect)};
    const std::vector<std::string> releaseSections = {SectionAt(0, kRelease), SectionAt(1, kNotify),
                                                      SectionAt(2, kConnect)};
    NpuSchedulingSessionHandle handle = nullptr;

    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 5, 1, &handle));
    EXPECT_EQ(acquireSections, TakeSections()) << "no service";

    Register();
    EXPECT_CALL(*service_, getSchedulingDecision(10123, OwnUid(), 5, 1, _))
            .WillOnce(Answer(true, 6))
            .WillOnce(FailWith("busy"));
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10123, 5, 1, &handle));
    EXPECT_EQ(acquireSections, TakeSections()) << "answered";

    int priority = 0;
    EXPECT_EQ(0, NpuSchedulingGetEffectivePriority(handle, &priority));
    EXPECT_THAT(TakeSections(), ElementsAre(SectionAt(0, kGetEffective)));

    EXPECT_CALL(*service_, triggerInferenceCallback(1, 10123, 5, 6, 0)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 0));
    AHostBinder_waitForIdle();
    EXPECT_EQ(releaseSections, TakeSections()) << "notified";

    NpuSchedulingSessionHandle failed = nullptr;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 5, 1, &failed));
    EXPECT_EQ(acquireSections, TakeSections()) << "failed call";
}

// A cached allowance notifies from inside the decision; a cached denial calls nothing.
TEST_F(TracingTest, CacheHitSectionsNest) {
    Register();
    std::shared_ptr<IConfigChangeListener> listener;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(10123, 10124), _))
            .WillOnce(SaveListenerAndReturn(
                    &listener, {Config(10123, 1, false, true), Config(10124, 1, false, false)}));
    const int uids[] = {10123, 10124};
    ASSERT_EQ(0, NpuSchedulingEnableLocalCache(uids, 2));
    TakeSections();
    EXPECT_CALL(*service_, triggerInferenceCallback(0, 10123, 5, 6, 1)).WillOnce(Accept());
    NpuSchedulingSessionHandle handle = nullptr;
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10123, 5, 1, &handle));
    AHostBinder_waitForIdle();
    EXPECT_THAT(TakeSections(), ElementsAre(SectionAt(0, kAcquire), SectionAt(1, kDecision),
                                            SectionAt(2, kNotify), SectionAt(3, kConnect)));

    NpuSchedulingSessionHandle denied = nullptr;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10124, 5, 1, &denied));
    EXPECT_THAT(TakeSections(), ElementsAre(SectionAt(0, kAcquire), SectionAt(1, kDecision)));

    EXPECT_CALL(*service_, triggerInferenceCallback(1, 10123, 5, 6, 0)).WillOnce(Accept());
    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 0));
}

// A release whose end notification cannot be sent still closes every section it opened:
// its own, the notification's and the connection's.
struct ReleaseFailureCase {
    const char* name;
    bool serviceRegistered;  // false: the lookup finds nothing; true: the service dies
    const char* error;       // the start of the one ERROR line of the release
};

void PrintTo(const ReleaseFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TracingReleaseFailureTest : public TracingTest,
                                  public ::testing::WithParamInterface<ReleaseFailureCase> {};

TEST_P(TracingReleaseFailureTest, ReleaseClosesItsSections) {
    const ReleaseFailureCase& c = GetParam();
    Register();
    EnableCacheThroughService({Config(10123, 1, false, true)});
    if (c.serviceRegistered) {
        EXPECT_CALL(*service_, triggerInferenceCallback(0, 10123, 5, 6, 1)).WillOnce(Accept());
    } else {
        // The acquire's start notification fails on the dead proxy and drops it, so the
        // release's lookup finds nothing.
        KillService(service_);
    }
    NpuSchedulingSessionHandle handle = nullptr;
    ASSERT_EQ(0, NpuSchedulingAcquireSession(10123, 5, 1, &handle));
    AHostBinder_waitForIdle();
    if (c.serviceRegistered) KillService(service_);
    TakeSections();
    logs_.Clear();

    EXPECT_EQ(0, NpuSchedulingReleaseSession(handle, 0));
    EXPECT_THAT(TakeSections(),
                ElementsAre(SectionAt(0, kRelease), SectionAt(1, kNotify), SectionAt(2, kConnect)));
    EXPECT_THAT(logs_.Texts(android::base::ERROR), ElementsAre(::testing::StartsWith(c.error)));
}

INSTANTIATE_TEST_SUITE_P(
        , TracingReleaseFailureTest,
        ::testing::Values(ReleaseFailureCase{"NoService", false, "IVxScheduling service not found"},
                          ReleaseFailureCase{"CallFails", true,
                                             "TriggerInferenceCallback binder call failed"}),
        [](const ::testing::TestParamInfo<ReleaseFailureCase>& info) { return info.param.name; });

class TracingScenarioTest : public TracingTest {
  protected:
    // Results of one pass through the session functions, ending disconnected with
    // nothing registered so that it can run again.
    std::vector<int> RunSessionScenario() {
        std::vector<int> results;
        NpuSchedulingSessionHandle handle = nullptr;
        results.push_back(NpuSchedulingAcquireSession(10123, 7, 3, &handle));

        auto service = ndk::SharedRefBase::make<StrictMock<MockVxScheduling>>();
        RegisterService(service);
        EXPECT_CALL(*service, getSchedulingDecision(10123, OwnUid(), 7, 3, _))
                .WillOnce(Answer(true, 8));
        results.push_back(NpuSchedulingAcquireSession(10123, 7, 3, &handle));
        int priority = 0;
        results.push_back(NpuSchedulingGetEffectivePriority(handle, &priority));
        results.push_back(priority);
        EXPECT_CALL(*service, triggerInferenceCallback(1, 10123, 7, 8, 2)).WillOnce(Accept());
        results.push_back(NpuSchedulingReleaseSession(handle, 2));
        // Expectations are set only while no oneway call is running.
        AHostBinder_waitForIdle();

        std::shared_ptr<IConfigChangeListener> listener;
        EXPECT_CALL(*service, registerConfigListener(_, ElementsAre(10124), _))
                .WillOnce(SaveListenerAndReturn(&listener, {Config(10124, 1, false, true)}));
        const int uids[] = {10124};
        results.push_back(NpuSchedulingEnableLocalCache(uids, 1));
        EXPECT_CALL(*service, triggerInferenceCallback(0, 10124, 7, 8, 3)).WillOnce(Accept());
        results.push_back(NpuSchedulingAcquireSession(10124, 7, 3, &handle));
        AHostBinder_waitForIdle();
        EXPECT_CALL(*service, triggerInferenceCallback(1, 10124, 7, 8, 0)).WillOnce(Accept());
        results.push_back(NpuSchedulingReleaseSession(handle, 0));
        AHostBinder_waitForIdle();
        EXPECT_CALL(*service, unregisterConfigListener(_)).WillOnce(Accept());
        results.push_back(NpuSchedulingDisableLocalCache());

        results.push_back(NpuSchedulingAcquireSession(10123, 1, 1, nullptr));
        results.push_back(NpuSchedulingReleaseSession(nullptr, 1));

        AHostBinder_waitForIdle();
        KillService(service);
        results.push_back(NpuSchedulingAcquireSession(10123, 7, 3, &handle));
        return results;
    }
};

// The HAL category decides only whether markers are written: results and log lines are
// the same with it off as with it on.
TEST_F(TracingScenarioTest, HalCategoryOffWritesNothingAndChangesNothingElse) {
    EnableDebugLog();
    SetHalTracingEnabled(false);
    const std::vector<int> resultsOff = RunSessionScenario();
    EXPECT_THAT(resultsOff, ElementsAre(-1, 0, 0, 8, 0, 0, 0, 0, 0, -1, -1, -1));
    const std::vector<std::string> linesOff = logs_.Texts();
    EXPECT_THAT(TraceEvents(), IsEmpty());
    logs_.Clear();

    SetHalTracingEnabled(true);
    const std::vector<int> resultsOn = RunSessionScenario();
    EXPECT_EQ(resultsOff, resultsOn);
    EXPECT_EQ(linesOff, logs_.Texts());
    EXPECT_THAT(TraceEvents(), ::testing::Not(IsEmpty()));
    std::string error;
    NestedSections(TraceEvents(), &error);
    EXPECT_EQ("", error);
}

// Threads whose first traced calls overlap still create a single tracer.
TEST_F(TracingTest, ConcurrentFirstCallsCreateOneTracer) {
    constexpr int kThreads = 32;
    ASSERT_EQ(0, UpdateTagsCalls());
    RunTogether(kThreads,
                [] { EXPECT_EQ(-1, NpuSchedulingGetEffectivePriority(nullptr, nullptr)); });
    EXPECT_EQ(1, UpdateTagsCalls());
    std::string error;
    const std::vector<std::string> sections = NestedSections(TraceEvents(), &error);
    EXPECT_EQ("", error);
    EXPECT_EQ(static_cast<size_t>(kThreads), sections.size());
    EXPECT_THAT(sections, Each(SectionAt(0, kGetEffective)));
}

// Paths that reach no debug-gated line never read the property.
TEST_F(TracingTest, NoPropertyReadWithoutADebugGatedLine) {
    EnableDebugLog();
    NpuSchedulingSessionHandle handle = nullptr;
    int priority = 0;
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 1, 1, nullptr));
    EXPECT_EQ(-1, NpuSchedulingGetEffectivePriority(nullptr, &priority));
    EXPECT_EQ(-1, NpuSchedulingReleaseSession(nullptr, 0));
    // No service, then one of the wrong kind: the connection fails before any debug line.
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 1, 1, &handle));
    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, 10123, 1, 1, 0);
    auto wrongKind = ndk::SharedRefBase::make<StrictMock<MockConfigChangeListener>>();
    ASSERT_EQ(EX_NONE, AServiceManager_addService(wrongKind->asBinder().get(),
                                                  ServiceInstanceName().c_str()));
    EXPECT_EQ(-1, NpuSchedulingAcquireSession(10123, 1, 1, &handle));
    EXPECT_EQ(0, PropertyReads(kDebugLogProperty));
    EXPECT_EQ(5u, logs_.Lines().size());
}

// Many threads reaching debug-gated lines at once read the property once.
TEST_F(TracingTest, PropertyIsReadOncePerProcess) {
    EnableDebugLog();
    constexpr int kThreads = 16;
    constexpr int kCalls = 20;
    // The platform logger creates its lock at its first line, in code that the thread
    // sanitizer does not see; that first line is logged here, before the threads.
    LOG(INFO) << "first line";
    logs_.Clear();
    RunTogether(kThreads, [] {
        for (int i = 0; i < kCalls; ++i) {
            // No service: each decision logs its debug-gated line, then fails its lookup.
            EXPECT_THAT(SchedulingClient::GetInstance().GetSchedulingDecision(-1, 1, 1), Pair(0, 1));
        }
    });
    EXPECT_EQ(1, PropertyReads(kDebugLogProperty));
    EXPECT_EQ(static_cast<size_t>(kThreads * kCalls),
              logs_.Count("UID unspecified, automatically resolved to proxy UID: "));
}

// The switch is fixed at its first read: turning the property on later changes nothing.
TEST_F(TracingTest, PropertySetAfterTheFirstReadHasNoEffect) {
    Register();
    // The enable's debug-gated lines make the first read.
    EnableCacheThroughService({Config(10123, 0, false, false), Config(OwnUid(), 0, false, false)});
    EXPECT_EQ(1, PropertyReads(kDebugLogProperty));
    EXPECT_THAT(Client().GetSchedulingDecision(10123, 1, 1), Pair(0, 0));

    EnableDebugLog();
    EXPECT_THAT(Client().GetSchedulingDecision(10123, 1, 1), Pair(0, 0));
    EXPECT_THAT(Client().GetSchedulingDecision(-1, 1, 1), Pair(0, 0));
    EXPECT_EQ(1, PropertyReads(kDebugLogProperty));
    EXPECT_THAT(logs_.Lines(), IsEmpty());
}

// The tracer is never destroyed: an exit handler that runs after every exit-time
// destructor the library could have registered still gets complete sections.
TEST_F(TracingTest, TraceCallsFromALateExitHandlerAreTraced) {
    EXPECT_EXIT(
            {
                // Registered before the tracer exists: it runs after anything that the
                // tracer's creation could register for exit.
                std::atexit([] {
                    const size_t before = TraceEvents().size();
                    if (NpuSchedulingGetEffectivePriority(nullptr, nullptr) != -1) _exit(2);
                    if (TraceEvents().size() != before + 2) _exit(3);
                });
                SetHalTracingEnabled(true);
                if (NpuSchedulingGetEffectivePriority(nullptr, nullptr) != -1) _exit(4);
                if (TraceEvents().size() != 2) _exit(5);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zvr::cerulix::testing
