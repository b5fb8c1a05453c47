// exit_scenarios: a proxy process that keeps using the shared library while it exits.
// lifetime_test runs it once per scenario (and many times for the racing ones); it
// exits with 0 when every call gave its documented result, and with 3 after printing
// what went wrong otherwise. A sanitizer report ends it as the sanitizer's options say.
//
//   exit-handler    an exit handler registered before the library's first use calls
//                   all six functions and releases a session acquired earlier
//   threads-return  threads keep calling the six functions while main returns
//   threads-exit    the same while one of the threads calls exit()
//   in-flight       a decision call is still at the service when main returns; the
//                   service answers it with an error once exit has begun
//
// Everything this program shares between threads is made with `new` and never deleted:
// its threads run on while the process's static destructors do.

#include <android/binder_process.h>
#include <hostbinder/HostBinder.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Gate.h"
#include "cerulix_reference/ReferenceSchedulingService.h"
#include "cerulix_scheduling/NpuScheduling.h"

namespace {

using zvr::cerulix::reference::InferenceNotification;
using zvr::cerulix::reference::kInferenceEnd;
using zvr::cerulix::reference::PolicyTable;
using zvr::cerulix::reference::ReferenceSchedulingService;
using zvr::cerulix::reference::RegisterService;
using zvr::cerulix::reference::SchedulingDecision;
using zvr::cerulix::reference::UidPolicy;
using zvr::cerulix::testing::Gate;

// Without an answer by then the scenario hangs; SIGALRM ends it.
constexpr unsigned kTimeLimitSeconds = 60;

// The service's policy. The cache is enabled for the first two UIDs, and the service
// gives the same answers as the cache, so every call has one right result whether the
// cache is on or not.
constexpr int kCachedAllowedUid = 10101;
constexpr int kCachedDeniedUid = 10102;
constexpr int kServiceAllowedUid = 10201;
constexpr int kServiceDeniedUid = 10202;
// Decided by the service of the in-flight scenario only after exit has begun.
constexpr int kHeldUid = 10301;
constexpr int kCachedOffset = 3;
constexpr int kServiceOffset = 5;
constexpr int kPriority = 10;

const char* gScenario = "";

[[noreturn]] void Fail(int line, const char* what) {
    std::fprintf(stderr, "exit_scenarios %s: line %d: %s\n", gScenario, line, what);
    std::fflush(stderr);
    _exit(3);
}

#define CHECK_THAT(condition)                         \
    do {                                              \
        if (!(condition)) Fail(__LINE__, #condition); \
    } while (0)

PolicyTable Policies() {
    PolicyTable table;
    table.defaultPolicy = UidPolicy{false, false, 0};
    table.perUid[kCachedAllowedUid] = UidPolicy{true, true, kCachedOffset};
    table.perUid[kCachedDeniedUid] = UidPolicy{false, false, 0};
    table.perUid[kServiceAllowedUid] = UidPolicy{true, true, kServiceOffset};
    table.perUid[kServiceDeniedUid] = UidPolicy{false, false, 0};
    table.perUid[kHeldUid] = UidPolicy{true, true, 0};
    return table;
}

// Holds back the decision for kHeldUid until `released` opens, then fails it.
class HoldingService : public ReferenceSchedulingService {
  public:
    explicit HoldingService(PolicyTable policies)
        : ReferenceSchedulingService(std::move(policies)) {}

    ndk::ScopedAStatus getSchedulingDecision(int32_t uid, int32_t proxyUid, int32_t priority,
                                             int32_t reason, SchedulingDecision* out) override {
        if (uid != kHeldUid) {
            return ReferenceSchedulingService::getSchedulingDecision(uid, proxyUid, priority,
                                                                     reason, out);
        }
        held.Open();
        released.Wait();
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                "service is shutting down");
    }

    Gate held;
    Gate released;
};

// The registered service; never released.
std::shared_ptr<HoldingService>* gService = nullptr;

HoldingService& Service() {
    return **gService;
}

void StartService() {
    ABinderProcess_startThreadPool();
    gService = new std::shared_ptr<HoldingService>(
            ndk::SharedRefBase::make<HoldingService>(Policies()));
    Service().SetStrictUidTracking(true);
    CHECK_THAT(RegisterService(*gService));
}

void EnableCache() {
    const int uids[] = {kCachedAllowedUid, kCachedDeniedUid};
    CHECK_THAT(NpuSchedulingEnableLocalCache(uids, 2) == 0);
}

// Acquires a session for `uid`, which must be allowed, and checks its priority.
NpuSchedulingSessionHandle AcquireAllowed(int uid, int effectivePriority) {
    NpuSchedulingSessionHandle session = nullptr;
    CHECK_THAT(NpuSchedulingAcquireSession(uid, kPriority, 1, &session) == 0);
    CHECK_THAT(session != nullptr);
    int priority = 0;
    CHECK_THAT(NpuSchedulingGetEffectivePriority(session, &priority) == 0);
    CHECK_THAT(priority == effectivePriority);
    return session;
}

void CheckDenied(int uid) {
    // Not null, so that the denial must overwrite it.
    NpuSchedulingSessionHandle session = reinterpret_cast<NpuSchedulingSessionHandle>(&gScenario);
    CHECK_THAT(NpuSchedulingAcquireSession(uid, kPriority, 1, &session) == -1);
    CHECK_THAT(session == nullptr);
}

void CheckStrictUidTracking() {
    int strict = -1;
    CHECK_THAT(NpuSchedulingIsStrictUidTrackingEnabled(&strict) == 0);
    CHECK_THAT(strict == 1);
}

// One round of the calls a proxy makes: decisions of the cache and of the service, the
// granted priority, releases and the property.
void SessionRound(int inferenceResult) {
    NpuSchedulingSessionHandle cached = AcquireAllowed(kCachedAllowedUid, kPriority + kCachedOffset);
    NpuSchedulingSessionHandle decided =
            AcquireAllowed(kServiceAllowedUid, kPriority + kServiceOffset);
    CheckDenied(kCachedDeniedUid);
    CheckDenied(kServiceDeniedUid);
    CheckStrictUidTracking();
    CHECK_THAT(NpuSchedulingReleaseSession(decided, inferenceResult) == 0);
    CHECK_THAT(NpuSchedulingReleaseSession(cached, inferenceResult) == 0);
}

bool ServiceSawEnd(int uid, int inferenceResult) {
    for (const InferenceNotification& n : Service().Record()->Recent()) {
        if (n.type == kInferenceEnd && n.uid == uid && n.extra == inferenceResult) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// exit-handler

constexpr int kEarlyResult = 41;
constexpr int kLateResult = 42;
NpuSchedulingSessionHandle gEarlySession = nullptr;

void LateCalls() {
    int priority = 0;
    CHECK_THAT(NpuSchedulingGetEffectivePriority(gEarlySession, &priority) == 0);
    CHECK_THAT(priority == kPriority + kServiceOffset);
    CHECK_THAT(NpuSchedulingReleaseSession(gEarlySession, kEarlyResult) == 0);

    SessionRound(kLateResult);
    CHECK_THAT(NpuSchedulingDisableLocalCache() == 0);
    CHECK_THAT(NpuSchedulingDisableLocalCache() == -1);
    SessionRound(kLateResult);
    EnableCache();
    SessionRound(kLateResult);

    // Argument checks answer as they always do.
    CHECK_THAT(NpuSchedulingAcquireSession(kServiceAllowedUid, kPriority, 1, nullptr) == -1);
    CHECK_THAT(NpuSchedulingGetEffectivePriority(nullptr, &priority) == -1);
    CHECK_THAT(NpuSchedulingReleaseSession(nullptr, 0) == -1);
    CHECK_THAT(NpuSchedulingEnableLocalCache(nullptr, 1) == -1);
    CHECK_THAT(NpuSchedulingIsStrictUidTrackingEnabled(nullptr) == -1);

    AHostBinder_waitForIdle();
    CHECK_THAT(ServiceSawEnd(kServiceAllowedUid, kEarlyResult));
    CHECK_THAT(ServiceSawEnd(kServiceAllowedUid, kLateResult));
    CHECK_THAT(ServiceSawEnd(kCachedAllowedUid, kLateResult));
}

int RunExitHandler() {
    // Registered before the library's first use, so it runs after any exit-time
    // destructor that the library could have registered.
    std::atexit(LateCalls);
    StartService();
    EnableCache();
    gEarlySession = AcquireAllowed(kServiceAllowedUid, kPriority + kServiceOffset);
    SessionRound(0);
    return 0;
}

// ---------------------------------------------------------------------------------------
// threads-return, threads-exit

constexpr int kThreads = 6;
// Rounds every thread completes before the process starts to exit.
constexpr int kRoundsBeforeExit = 3;

struct Progress {
    std::mutex mutex;
    std::condition_variable advanced;
    int threadsReady = 0;  // threads that completed kRoundsBeforeExit rounds
};
Progress* gProgress = nullptr;

void WaitUntilAllThreadsReady(std::unique_lock<std::mutex>& lock) {
    gProgress->advanced.wait(lock, [] { return gProgress->threadsReady == kThreads; });
}

// Thread 0 also switches the cache off and on again in each round; with exitFromThread
// it is the one that calls exit().
void CallForever(int index, bool exitFromThread) {
    for (int round = 1;; ++round) {
        SessionRound(round);
        if (index == 0) {
            CHECK_THAT(NpuSchedulingDisableLocalCache() == 0);
            SessionRound(round);
            EnableCache();
        }
        if (round == kRoundsBeforeExit) {
            std::unique_lock<std::mutex> lock(gProgress->mutex);
            gProgress->threadsReady++;
            gProgress->advanced.notify_all();
            if (index == 0 && exitFromThread) {
                WaitUntilAllThreadsReady(lock);
                lock.unlock();
                std::exit(0);
            }
        }
    }
}

int RunThreads(bool exitFromThread) {
    StartService();
    EnableCache();
    gProgress = new Progress();
    for (int i = 0; i < kThreads; ++i) {
        std::thread(CallForever, i, exitFromThread).detach();
    }
    if (exitFromThread) {
        // Main keeps calling too until the thread's exit() ends the process.
        for (int round = 1;; ++round) SessionRound(round);
    }
    std::unique_lock<std::mutex> lock(gProgress->mutex);
    WaitUntilAllThreadsReady(lock);
    return 0;
}

// ---------------------------------------------------------------------------------------
// in-flight

struct InFlight {
    Gate done;
    int result = 0;
    NpuSchedulingSessionHandle session = nullptr;
};
InFlight* gInFlight = nullptr;

void AnswerInFlight() {
    Service().released.Open();
    gInFlight->done.Wait();
    CHECK_THAT(gInFlight->result == -1);
    CHECK_THAT(gInFlight->session == nullptr);
    // The failed call dropped the proxy; the next decision looks the service up again.
    NpuSchedulingSessionHandle session =
            AcquireAllowed(kServiceAllowedUid, kPriority + kServiceOffset);
    CHECK_THAT(NpuSchedulingReleaseSession(session, 0) == 0);
}

int RunInFlight() {
    std::atexit(AnswerInFlight);  // before the library's first use, as above
    StartService();
    gInFlight = new InFlight();
    std::thread([] {
        gInFlight->result = NpuSchedulingAcquireSession(kHeldUid, kPriority, 1, &gInFlight->session);
        gInFlight->done.Open();
    }).detach();
    Service().held.Wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    alarm(kTimeLimitSeconds);
    gScenario = argc == 2 ? argv[1] : "";
    if (std::strcmp(gScenario, "exit-handler") == 0) return RunExitHandler();
    if (std::strcmp(gScenario, "threads-return") == 0) return RunThreads(false);
    if (std::strcmp(gScenario, "threads-exit") == 0) return RunThreads(true);
    if (std::strcmp(gScenario, "in-flight") == 0) return RunInFlight();
    std::fprintf(stderr,
                 "usage: exit_scenarios exit-handler|threads-return|threads-exit|in-flight\n");
    return 2;
}
