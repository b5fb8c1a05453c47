// The library against the reference service in another process, through the public
// binder NDK and the library's operations only (LibraryUnderTest.h: its exported functions,
// or a client of the test's own). The service process is started, killed and started
// again; every wait is on an answer of the library or the service.
//
// The cases may share one process (a device runs them so): each uses UIDs of its own,
// and the client's once-per-run state (the property) is read by one case only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LibraryUnderTest.h"
#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_reference/ServiceProcess.h"

namespace zvr::cerulix::crossprocess {
namespace {

using reference::ActivityCounts;
using reference::EntryFor;
using reference::IReferenceControl;
using reference::PolicyEntry;
using reference::ServiceProcess;
using reference::UidPolicy;

// App UIDs: apart from the proxy's own.
int32_t AppUid(int32_t n) {
    const int32_t base = getuid() >= 10100 && getuid() < 10200 ? 20100 : 10100;
    return base + n;
}

// The service process all cases share; the restart case replaces it.
std::unique_ptr<ServiceProcess>& Service() {
    static std::unique_ptr<ServiceProcess>* service = new std::unique_ptr<ServiceProcess>();
    return *service;
}

IReferenceControl& Control() {
    return *Service()->Control();
}

void StartService() {
    std::string error;
    Service() = ServiceProcess::Start(ServiceProcessInstance(), &error);
    ASSERT_NE(Service(), nullptr) << error;
}

void SetPolicy(int32_t uid, const UidPolicy& policy) {
    ASSERT_TRUE(Control().setPolicies({EntryFor(uid, policy)}).isOk());
}

ActivityCounts Activity(int32_t uid) {
    ActivityCounts counts;
    EXPECT_TRUE(Control().getActivity(uid, &counts).isOk());
    return counts;
}

int64_t Decisions(int32_t uid) {
    const ActivityCounts counts = Activity(uid);
    return counts.decisionsAllowed + counts.decisionsDenied;
}

// Retries `done` until it holds: for what reaches its target by a oneway call (a push to
// the library's listener, a notification to the service), whose arrival nothing here can
// wait on. The pause between tries grows from 1 ms to 50 ms; false after 20 s, far below
// ctest's limit per test, so that the expectation fails naming its condition.
template <typename Condition>
bool Eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto pause = std::chrono::milliseconds(1); !done();
         pause = std::min(2 * pause, std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

class Environment : public ::testing::Environment {
  public:
    void SetUp() override { StartService(); }
    void TearDown() override { Service().reset(); }
};

const ::testing::Environment* const kEnvironment =
        ::testing::AddGlobalTestEnvironment(new Environment());

struct SessionCase {
    const char* name;
    int32_t app;  // the app's number; -1: the proxy's own UID, which it passes as -1
    UidPolicy policy;
    int32_t priority;
    int expected;  // effective priority, -1 for a denial
};

void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionTest, TheServiceDecidesAndHearsTheEnd) {
    const SessionCase& c = GetParam();
    const int32_t uid = c.app < 0 ? -1 : AppUid(c.app);
    const int32_t serviceUid = c.app < 0 ? static_cast<int32_t>(getuid()) : uid;
    SetPolicy(serviceUid, c.policy);
    const ActivityCounts before = Activity(serviceUid);
    const int64_t endsBefore = Activity(uid).inferenceEnds;

    EXPECT_EQ(AcquireAndRelease(uid, c.priority), c.expected);
    const ActivityCounts after = Activity(serviceUid);
    EXPECT_EQ(after.decisionsAllowed - before.decisionsAllowed, c.expected >= 0 ? 1 : 0);
    EXPECT_EQ(after.decisionsDenied - before.decisionsDenied, c.expected >= 0 ? 0 : 1);
    EXPECT_EQ(after.inferenceStarts, before.inferenceStarts) << "the service path sends no start";
    // The end travels oneway, under the UID as the caller passed it.
    if (c.expected >= 0) {
        EXPECT_TRUE(Eventually([&] { return Activity(uid).inferenceEnds == endsBefore + 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
        Cases, SessionTest,
        ::testing::Values(SessionCase{"AllowedWithOffset", 1, UidPolicy{true, true, 5}, 10, 15},
                          SessionCase{"DeniedWhenProxied", 2, UidPolicy{true, false, 5}, 10, -1},
                          SessionCase{"OwnUidAllowedSelf", -1, UidPolicy{true, false, -2}, 10, 8},
                          SessionCase{"OwnUidDeniedSelf", -1, UidPolicy{false, true, 0}, 10, -1}),
        [](const ::testing::TestParamInfo<SessionCase>& info) {
            return std::string(info.param.name);
        });

TEST(CacheTest, AnswersWithoutTheServiceAndFollowsItsPushes) {
    const int32_t uid = AppUid(20);
    SetPolicy(uid, UidPolicy{true, true, 3});
    ASSERT_EQ(EnableLocalCache({uid}), 0);
    int32_t listeners = 0;
    ASSERT_TRUE(Control().getListenerCount(&listeners).isOk());
    EXPECT_EQ(listeners, 1);

    EXPECT_EQ(AcquireAndRelease(uid, 10), 13);
    EXPECT_TRUE(Eventually([&] { return Activity(uid).inferenceStarts == 1; }))
            << "a cache grant sends the start itself";

    SetPolicy(uid, UidPolicy{true, true, 20});
    EXPECT_TRUE(Eventually([&] { return AcquireAndRelease(uid, 10) == 30; }));
    SetPolicy(uid, UidPolicy{true, false, 20});
    EXPECT_TRUE(Eventually([&] { return AcquireAndRelease(uid, 10) == -1; }));
    EXPECT_EQ(Decisions(uid), 0) << "every answer came from the cache";

    ASSERT_EQ(DisableLocalCache(), 0);
    ASSERT_TRUE(Control().getListenerCount(&listeners).isOk());
    EXPECT_EQ(listeners, 0);
    EXPECT_EQ(AcquireAndRelease(uid, 10), -1);
    EXPECT_EQ(Decisions(uid), 1) << "with the cache off the service answers";
}

TEST(PropertyTest, StrictTrackingIsTheServicesAndFetchedOnce) {
    ASSERT_TRUE(Control().setStrictUidTracking(true).isOk());
    EXPECT_TRUE(StrictUidTracking());

    ASSERT_TRUE(Control().setStrictUidTracking(false).isOk());
    EXPECT_TRUE(StrictUidTracking()) << "fetched once per client";
}

TEST(RestartTest, LookupsFailUntilANewInstanceWhichTheLibraryFindsAtOnce) {
    const int32_t cached = AppUid(30);
    const int32_t asked = AppUid(31);
    SetPolicy(cached, UidPolicy{true, true, 1});
    ASSERT_EQ(EnableLocalCache({cached}), 0);
    ASSERT_EQ(AcquireAndRelease(asked, 10), 10);
    const pid_t first = Service()->Pid();

    Service()->Kill();
    EXPECT_EQ(AcquireAndRelease(asked, 10), -1) << "a dead service's proxy fails";
    EXPECT_EQ(AcquireAndRelease(asked, 10), -1) << "and no instance is found";
    EXPECT_EQ(AcquireAndRelease(cached, 10), 11) << "the cache still answers";

    StartService();
    if (Service()->Pid() != getpid()) {
        EXPECT_NE(Service()->Pid(), first) << "a restart is a new process";
    }
    EXPECT_EQ(AcquireAndRelease(asked, 10), 10) << "found again at the first attempt";
    EXPECT_EQ(Decisions(asked), 1);

    // The new instance knows no listener until the library registers again.
    SetPolicy(cached, UidPolicy{true, true, 7});
    ASSERT_EQ(EnableLocalCache({cached}), 0);
    EXPECT_EQ(AcquireAndRelease(cached, 10), 17);
    SetPolicy(cached, UidPolicy{true, true, 9});
    EXPECT_TRUE(Eventually([&] { return AcquireAndRelease(cached, 10) == 19; }));
    EXPECT_EQ(Decisions(cached), 0);
    EXPECT_EQ(DisableLocalCache(), 0);
}

}  // namespace
}  // namespace zvr::cerulix::crossprocess
