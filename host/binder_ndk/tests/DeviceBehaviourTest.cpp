// What a device's binder is documented or measured to do, one table per area, each row one
// behaviour and what shows it, through the public NDK of API 29 and ProbeProcess: the same
// rows run over the host binder and over a platform's. A row whose outcome changed between
// releases carries the release it changed in; a row that needs a control only the host
// binder has runs over it alone. Each row's outcome is printed as a line
// "row | SUITE | BEHAVIOUR | OUTCOME".

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ProbeProcess.h"
#include "cerulix_reference/ReferenceSchedulingService.h"
#include "cerulix_reference/ServiceProcess.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::testing {
namespace {

using Observed = std::vector<int64_t>;

struct Row {
    const char* behaviour;
    std::function<Observed()> observe;
    Observed expected;
    // From this release on the outcome is `later` (0: the same in every release).
    int changedIn = 0;
    Observed later = {};
    // Before this release the outcome is not known, and the row is left out.
    int knownFrom = 0;
    // Why the row runs over the host binder only (null: over both).
    const char* hostOnly = nullptr;
    // From this release on a platform's outcome is not measured, and the row is left out
    // there (0: measured in every release); the host binder keeps its own.
    int unmeasuredFrom = 0;
};

Row ChangedIn(int release, Observed later, Row row) {
    row.changedIn = release;
    row.later = std::move(later);
    return row;
}

Row KnownFrom(int release, Row row) {
    row.knownFrom = release;
    return row;
}

Row UnmeasuredFrom(int release, Row row) {
    row.unmeasuredFrom = release;
    return row;
}

Row HostOnly(const char* reason, Row row) {
    row.hostOnly = reason;
    return row;
}

void Report(const char* behaviour, const std::string& outcome) {
    std::printf("row | %s | %s | %s\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                behaviour, outcome.c_str());
    std::fflush(stdout);
}

// Why `row` is left out over this binder, or empty when it runs.
std::string LeftOut(const Row& row) {
    if (row.hostOnly != nullptr && !OverHostBinder()) {
        return std::string("left out: host binder only (") + row.hostOnly + ")";
    }
    const int release = BinderRelease();
    if ((row.changedIn != 0 || row.knownFrom != 0 || row.unmeasuredFrom != 0) && release == 0) {
        return "left out: its outcome depends on the release, which is not known "
               "(CERULIX_PLATFORM_RELEASE unset)";
    }
    if (release < row.knownFrom) {
        return "left out: not known before Android " + std::to_string(row.knownFrom);
    }
    if (!OverHostBinder() && row.unmeasuredFrom != 0 && release >= row.unmeasuredFrom) {
        return "left out: not measured from Android " + std::to_string(row.unmeasuredFrom);
    }
    return "";
}

// Runs each row that applies and reports every one. Over the host binder, after each row
// nothing is in flight, no room is taken in the client's buffer and no name is registered.
void RunTable(const std::vector<Row>& rows) {
    std::string leftOut;
    int ran = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const std::string reason = LeftOut(row);
        if (!reason.empty()) {
            Report(row.behaviour, reason);
            leftOut += std::string("\n  ") + row.behaviour + ": " + reason;
            continue;
        }
        ran++;
        const bool later = row.changedIn != 0 && BinderRelease() >= row.changedIn;
        const Observed& expected = later ? row.later : row.expected;
        const Observed observed = row.observe();
        EXPECT_EQ(expected, observed);
        std::string outcome = expected == observed ? "held" : "FAILED";
        if (row.changedIn != 0) {
            outcome += (later ? " (as from Android " : " (as before Android ") +
                       std::to_string(row.changedIn) + ")";
        }
        Report(row.behaviour, outcome);
        if (OverHostBinder()) {
            hostcontrol::WaitForIdle();
            EXPECT_EQ(0u, hostcontrol::BufferInUse(nullptr));
            hostcontrol::ClearServices();
        }
    }
    if (ran == 0) GTEST_SKIP() << "every row left out:" << leftOut;
}

// A process of its own serving `objects`; the test cannot go on without it.
std::unique_ptr<ProbeProcess> Serve(const std::vector<Served>& objects) {
    std::unique_ptr<ProbeProcess> process = ProbeProcess::Start(objects);
    if (process == nullptr) {
        std::fprintf(stderr, "no probe process: giving up\n");
        std::abort();
    }
    return process;
}

// A process serving one probe, and the probe.
struct OneProbe {
    std::unique_ptr<ProbeProcess> process = Serve({Served::kProbe});
    Probe probe = process->ProbeAt(0);
};

// NDK functions newer than API 29, found at run time: null where the binder lacks them.
template <typename Function>
Function* Optional(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}
using ParcelCreate = AParcel*();
using ParcelDataSize = int32_t(const AParcel*);
using ParcelUnmarshal = binder_status_t(AParcel*, const uint8_t*, size_t);

// Flags the NDK headers of some releases do not name.
constexpr binder_flags_t kFlagClearBuf = 0x20;
constexpr binder_flags_t kFlagPrivateVendor = 0x10000000;

constexpr int64_t OK = STATUS_OK;
constexpr int64_t FAILED = STATUS_FAILED_TRANSACTION;
constexpr int64_t DEAD = STATUS_DEAD_OBJECT;

// Every process's buffer size for a scope.
class BufferOf {
  public:
    explicit BufferOf(size_t bytes) : mPrevious(hostcontrol::SetBufferSize(bytes)) {}
    ~BufferOf() { hostcontrol::SetBufferSize(mPrevious); }

  private:
    size_t mPrevious;
};

constexpr char kBufferControl[] = "the buffer's size is a host binder control";

TEST(BinderSpaceTest, TransactionsAndRepliesTakeRoomInTheirProcessesBuffers) {
    const size_t kKiB64 = 64 * 1024;
    RunTable({
            {"a synchronous call of 960,000 bytes passes, one of 1,044,000 fails at the sender",
             [] {
                 OneProbe one;
                 return Observed{one.probe.Call(kReplyOf, 960000, 0, 0),
                                 one.probe.Call(kReplyOf, 1044000, 0, 0), one.probe.Ran()};
             },
             {OK, FAILED, 1}},
            HostOnly(kBufferControl,
                     {"a request takes its bytes and the interface token, rounded up to 8",
                      [] {
                          BufferOf size(4096);
                          OneProbe one;
                          return Observed{one.probe.Call(kReplyOf, 4096 - kProbeToken, 0, 0),
                                          one.probe.Call(kReplyOf, 4096 - kProbeToken + 4, 0, 0)};
                      },
                      {OK, FAILED}}),
            {"oneway calls to a busy process: 7 of 12 of 64 KiB pass, the rest fail, the 7 run",
             [&] {
                 OneProbe one;
                 one.probe.Shut();
                 Observed seen;
                 for (int i = 0; i < 12; ++i) {
                     seen.push_back(one.probe.Call(kReplyOf, kKiB64, 0, FLAG_ONEWAY));
                 }
                 one.probe.Open();
                 one.probe.WaitDone();
                 seen.push_back(one.probe.Ran());
                 return seen;
             },
             {OK, OK, OK, OK, OK, OK, OK, FAILED, FAILED, FAILED, FAILED, FAILED, 7}},
            {"the oneway half is shared by every object of a process",
             [&] {
                 std::unique_ptr<ProbeProcess> process = Serve({Served::kProbe, Served::kProbe});
                 Probe first = process->ProbeAt(0);
                 Probe second = process->ProbeAt(1);
                 first.Shut();
                 second.Shut();
                 Observed seen;
                 for (int i = 0; i < 5; ++i) {
                     seen.push_back(first.Call(kReplyOf, kKiB64, 0, FLAG_ONEWAY));
                 }
                 for (int i = 0; i < 3; ++i) {
                     seen.push_back(second.Call(kReplyOf, kKiB64, 0, FLAG_ONEWAY));
                 }
                 first.Open();
                 second.Open();
                 return seen;
             },
             {OK, OK, OK, OK, OK, OK, OK, FAILED}},
            {"a synchronous call in flight takes room that a oneway call then lacks",
             [] {
                 OneProbe one;
                 one.probe.Shut();
                 Caller sync([&] { return one.probe.Call(kReplyOf, 700000, 0, 0); });
                 one.probe.WaitEntered(1);
                 Observed seen = {one.probe.Call(kReplyOf, 400000, 0, FLAG_ONEWAY),
                                  one.probe.Call(kReplyOf, 300000, 0, FLAG_ONEWAY)};
                 one.probe.Open();
                 seen.push_back(sync.Join());
                 return seen;
             },
             {FAILED, OK, OK}},
            {"a reply holds room in the caller's buffer until the caller deletes it",
             [] {
                 OneProbe one;
                 ndk::ScopedAParcel kept;
                 Observed seen = {one.probe.Call(kReplyOf, 8, 600000, 0, &kept),
                                  one.probe.Call(kReplyOf, 8, 600000, 0)};
                 kept.set(nullptr);
                 seen.push_back(one.probe.Call(kReplyOf, 8, 600000, 0));
                 return seen;
             },
             {OK, FAILED, OK}},
            {"a reply may fill the caller's whole buffer, and no more",
             [] {
                 OneProbe one;
                 const int32_t whole = static_cast<int32_t>(reference::kBinderBufferBytes);
                 return Observed{one.probe.Call(kReplyOf, 8, whole, 0),
                                 one.probe.Call(kReplyOf, 8, whole + 8, 0)};
             },
             {OK, FAILED}},
            HostOnly(kBufferControl,
                     {"the buffer's size is a control, and oneway calls get half of it",
                      [] {
                          BufferOf size(8192);
                          OneProbe one;
                          one.probe.Shut();
                          return Observed{
                                  one.probe.Call(kReplyOf, 4096 - kProbeToken, 0, FLAG_ONEWAY),
                                  one.probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY),
                                  one.probe.Call(kReplyOf, 4096, 0, 0)};
                      },
                      {OK, FAILED, FAILED}}),
    });
}

constexpr char kDeadState[] = "it reads the dead process's state and buffer";

TEST(BinderKillTest, AKillFailsTheCallsUnderWayAndAfter) {
    RunTable({
            {"killed while it runs a synchronous call: the caller gets STATUS_DEAD_OBJECT",
             [] {
                 OneProbe one;
                 one.probe.Shut();
                 Caller sync([&] { return one.probe.Call(kReplyOf, 8, 64, 0); });
                 one.probe.WaitEntered(1);
                 one.process->Kill();
                 return Observed{sync.Join()};
             },
             {DEAD}},
            {"killed with oneway calls queued: later ones fail",
             [] {
                 OneProbe one;
                 one.probe.Shut();
                 Observed seen;
                 for (int i = 0; i < 3; ++i) {
                     seen.push_back(one.probe.Call(kReplyOf, 1024, 0, FLAG_ONEWAY));
                 }
                 one.probe.WaitEntered(1);
                 one.process->Kill();
                 seen.push_back(one.probe.Call(kReplyOf, 1024, 0, FLAG_ONEWAY));
                 return seen;
             },
             {OK, OK, OK, DEAD}},
            HostOnly(kDeadState,
                     {"killed with oneway calls queued: they never run, their room comes back",
                      [] {
                          OneProbe one;
                          one.probe.Shut();
                          for (int i = 0; i < 3; ++i)
                              one.probe.Call(kReplyOf, 1024, 0, FLAG_ONEWAY);
                          one.probe.WaitEntered(1);
                          one.process->Kill();
                          return Observed{
                                  one.process->LocalState(0)->ran,
                                  static_cast<int64_t>(hostcontrol::BufferInUse(one.probe.proxy()))};
                      },
                      {1, 0}}),
            {"after the kill every call fails",
             [] {
                 OneProbe one;
                 one.process->Kill();
                 return Observed{one.probe.Call(kReplyOf, 8, 0, 0),
                                 one.probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY),
                                 AIBinder_isAlive(one.probe.proxy())};
             },
             {DEAD, DEAD, 0}},
            HostOnly(kDeadState, {"after the kill no call runs",
                                  [] {
                                      OneProbe one;
                                      one.process->Kill();
                                      one.probe.Call(kReplyOf, 8, 0, 0);
                                      one.probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY);
                                      return Observed{one.process->LocalState(0)->ran};
                                  },
                                  {0}}),
    });
}

// A probe of the client's process, reached through a proxy: over the host binder only.
class ClientProbe {
  public:
    ClientProbe()
        : mLocal(MakeServed(Served::kProbe)), mProbe(ClientProcessProxy(mLocal.binder.get())) {}
    ~ClientProbe() {
        mProbe.Open();
        hostcontrol::WaitForIdle();
        hostcontrol::Kill(mLocal.binder.get());
    }
    Probe& probe() { return mProbe; }
    // Read here: a control call would be held with the pool.
    int Ran() {
        std::lock_guard<std::mutex> lock(mLocal.state->mutex);
        return mLocal.state->ran;
    }

  private:
    ServedObject mLocal;
    Probe mProbe;
};

constexpr char kHeldPool[] = "a started pool held back is a host binder control";

TEST(BinderThreadsTest, IncomingCallsRunOnlyInAProcessThatStartedItsPool) {
    RunTable({
            HostOnly(kHeldPool,
                     {"the client's process runs no call before it starts its pool; the idle wait "
                      "does not wait for held calls",
                      [] {
                          ClientPoolHeld held;
                          ClientProbe client;
                          Observed seen = {client.probe().Call(kReplyOf, 8, 0, FLAG_ONEWAY)};
                          hostcontrol::WaitForIdle();
                          seen.push_back(client.Ran());
                          ABinderProcess_startThreadPool();
                          client.probe().WaitDone();
                          seen.push_back(client.Ran());
                          return seen;
                      },
                      {OK, 0, 1}}),
            HostOnly(kHeldPool,
                     {"a synchronous call into it returns once the pool starts",
                      [] {
                          ClientPoolHeld held;
                          ClientProbe client;
                          Observed seen = {client.probe().Call(kReplyOf, 8, 0, FLAG_ONEWAY)};
                          Caller sync([&] { return client.probe().Call(kReplyOf, 8, 0, 0); });
                          hostcontrol::SetThreadPoolStarted(true);
                          seen.push_back(sync.Join());
                          client.probe().WaitDone();
                          seen.push_back(client.Ran());
                          return seen;
                      },
                      {OK, OK, 2}}),
            {"a service's process runs calls while the client's pool is not started",
             [] {
                 ClientPoolHeld held;
                 OneProbe one;
                 return Observed{one.probe.Call(kReplyOf, 8, 0, 0), one.probe.Ran()};
             },
             {OK, 1}},
            {"the calling pid is 0 in a oneway call and the caller's in a synchronous one",
             [] {
                 OneProbe one;
                 one.probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY);
                 one.probe.WaitDone();
                 one.probe.Call(kReplyOf, 8, 0, 0);
                 const std::vector<pid_t> pids = one.probe.CallingPids();
                 return Observed(pids.begin(), pids.end());
             },
             {0, getpid()}},
            {"a maximum of 0 threads is accepted",
             [] {
                 Observed seen = {ABinderProcess_setThreadPoolMaxThreadCount(0)};
                 OneProbe one;
                 seen.push_back(one.probe.Call(kReplyOf, 8, 0, 0));
                 ABinderProcess_setThreadPoolMaxThreadCount(15);
                 return seen;
             },
             {1, OK}},
            HostOnly("the host binder's own bound on a pool's threads",
                     {"a maximum of 257 threads is not accepted",
                      [] {
                          Observed seen = {ABinderProcess_setThreadPoolMaxThreadCount(257)};
                          ABinderProcess_setThreadPoolMaxThreadCount(15);
                          return seen;
                      },
                      {0}}),
    });
}

Observed ExceptionAndStatus(AStatus* made) {
    ndk::ScopedAStatus status(made);
    return {AStatus_getExceptionCode(status.get()), AStatus_getStatus(status.get())};
}

TEST(BinderStatusTest, ValuesTheBinderDoesNotKnowBecomeItsOwn) {
    RunTable({
            {"AStatus_fromStatus of an unknown value gives STATUS_UNKNOWN_ERROR",
             [] { return ExceptionAndStatus(AStatus_fromStatus(12345)); },
             {EX_TRANSACTION_FAILED, STATUS_UNKNOWN_ERROR}},
            {"AStatus_fromStatus of a known value keeps it",
             [] { return ExceptionAndStatus(AStatus_fromStatus(STATUS_DEAD_OBJECT)); },
             {EX_TRANSACTION_FAILED, STATUS_DEAD_OBJECT}},
            {"AStatus_fromExceptionCode of an unknown value gives EX_TRANSACTION_FAILED",
             [] { return ExceptionAndStatus(AStatus_fromExceptionCode(-42)); },
             {EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION}},
            {"so does AStatus_fromExceptionCodeWithMessage",
             [] { return ExceptionAndStatus(AStatus_fromExceptionCodeWithMessage(-42, "m")); },
             {EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION}},
            {"a known exception is kept",
             [] { return ExceptionAndStatus(AStatus_fromExceptionCode(EX_ILLEGAL_STATE)); },
             {EX_ILLEGAL_STATE, STATUS_OK}},
            {"an onTransact error the binder does not know reaches the caller as "
             "STATUS_UNKNOWN_ERROR; a known one is kept",
             [] {
                 OneProbe one;
                 return Observed{one.probe.Call(kResultOf, 8, -12345, 0),
                                 one.probe.Call(kResultOf, 8, STATUS_BAD_VALUE, 0)};
             },
             {STATUS_UNKNOWN_ERROR, STATUS_BAD_VALUE}},
    });
}

TEST(BinderTransactionTest, OnlyUserCodesFlagsAndParcelsOfTheBinderAreSent) {
    RunTable({
            {"codes outside FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION are refused unsent",
             [] {
                 OneProbe one;
                 return Observed{one.probe.Call(0, 8, 0, 0),
                                 one.probe.Call(LAST_CALL_TRANSACTION + 1, 8, 0, FLAG_ONEWAY),
                                 one.probe.Ran(), one.probe.Call(LAST_CALL_TRANSACTION, 8, 0, 0),
                                 one.probe.Ran()};
             },
             {STATUS_UNKNOWN_TRANSACTION, STATUS_UNKNOWN_TRANSACTION, 0, OK, 1}},
            {"preparing a transaction on a proxy with no class: STATUS_INVALID_OPERATION",
             [] {
                 std::unique_ptr<ProbeProcess> process = Serve({Served::kProbe});
                 const ndk::SpAIBinder proxy = process->Proxy(0);
                 AParcel* in = nullptr;
                 return Observed{AIBinder_prepareTransaction(proxy.get(), &in), in == nullptr};
             },
             {STATUS_INVALID_OPERATION, 1}},
            {"a parcel prepared for another binder: STATUS_BAD_VALUE, nothing delivered",
             [] {
                 OneProbe first;
                 OneProbe second;
                 AParcel* in = nullptr;
                 AParcel* out = nullptr;
                 AIBinder_prepareTransaction(first.probe.proxy(), &in);
                 AParcel_writeInt32(in, 0);
                 return Observed{AIBinder_transact(second.probe.proxy(), kReplyOf, &in, &out, 0),
                                 first.probe.Ran() + second.probe.Ran()};
             },
             {STATUS_BAD_VALUE, 0}},
            ChangedIn(
                    12, {1, STATUS_BAD_VALUE, 0},
                    {"AParcel_create (API 31): absent before Android 12; from it, its parcel gets "
                     "STATUS_BAD_VALUE, nothing delivered",
                     [] {
                         auto* create = Optional<ParcelCreate>("AParcel_create");
                         if (create == nullptr) return Observed{0};
                         OneProbe one;
                         AParcel* in = create();
                         AParcel_writeInt32(in, 0);
                         AParcel* out = nullptr;
                         return Observed{
                                 1, AIBinder_transact(one.probe.proxy(), kReplyOf, &in, &out, 0),
                                 one.probe.Ran()};
                     },
                     {0}}),
            ChangedIn(12, {OK, OK},
                      {"FLAG_CLEAR_BUF, alone and with FLAG_ONEWAY: refused before Android 12, "
                       "accepted from it",
                       [] {
                           OneProbe one;
                           return Observed{
                                   one.probe.Call(kReplyOf, 8, 0, kFlagClearBuf),
                                   one.probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY | kFlagClearBuf)};
                       },
                       {STATUS_BAD_VALUE, STATUS_BAD_VALUE}}),
            // From 11 the NDK lets the flag through to the stability check, whose outcome
            // for this test's objects is not measured.
            UnmeasuredFrom(
                    11,
                    ChangedIn(11, {OK},
                              {"FLAG_PRIVATE_VENDOR: refused before Android 11, accepted from it",
                               [] {
                                   OneProbe one;
                                   return Observed{
                                           one.probe.Call(kReplyOf, 8, 0, kFlagPrivateVendor)};
                               },
                               {STATUS_BAD_VALUE}})),
            {"an unknown flag is refused",
             [] {
                 OneProbe one;
                 return Observed{one.probe.Call(kReplyOf, 8, 0, 0x04)};
             },
             {STATUS_BAD_VALUE}},
    });
}

binder_status_t Accept(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

const AIBinder_Class* SameDescriptorClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(kProbeDescriptor, nullptr, nullptr, Accept);
    return clazz;
}

const AIBinder_Class* OtherClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("cerulix.test.IOther", nullptr, nullptr, Accept);
    return clazz;
}

TEST(BinderAssociationTest, AProxyTakesOneClassObjectOfItsDescriptor) {
    using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
    RunTable({
            {"a dead proxy that was never associated is refused, so fromBinder gives null",
             [] {
                 std::unique_ptr<ProbeProcess> process = Serve({Served::kProbe});
                 const ndk::SpAIBinder proxy = process->Proxy(0);
                 process->Kill();
                 std::string error;
                 std::unique_ptr<reference::ServiceProcess> service =
                         reference::ServiceProcess::Start(reference::kDefaultInstance, &error);
                 EXPECT_NE(nullptr, service) << error;
                 if (service == nullptr) return Observed{};
                 const ndk::SpAIBinder serviceProxy(
                         AServiceManager_checkService(reference::ServiceInstanceName().c_str()));
                 service->Kill();
                 return Observed{AIBinder_associateClass(proxy.get(), ProbeClass()),
                                 IVxScheduling::fromBinder(serviceProxy) == nullptr};
             },
             {0, 1}},
            ChangedIn(14, {1, 0, 1, 1},
                      {"a second class object of the same descriptor: on a proxy refused before "
                       "Android 14, accepted from it; on a local object refused; the first one is "
                       "accepted again",
                       [] {
                           OneProbe one;
                           ServedObject local = MakeServed(Served::kProbe);
                           AIBinder* proxy = one.probe.proxy();
                           return Observed{
                                   AIBinder_associateClass(proxy, SameDescriptorClass()),
                                   AIBinder_associateClass(local.binder.get(),
                                                           SameDescriptorClass()),
                                   AIBinder_associateClass(proxy, ProbeClass()),
                                   AIBinder_associateClass(local.binder.get(), ProbeClass())};
                       },
                       {0, 0, 1, 1}}),
            {"a class of another descriptor is refused",
             [] {
                 OneProbe one;
                 ServedObject local = MakeServed(Served::kProbe);
                 return Observed{AIBinder_associateClass(one.probe.proxy(), OtherClass()),
                                 AIBinder_associateClass(local.binder.get(), OtherClass())};
             },
             {0, 0}},
    });
}

// A parcel as API 29 gives one: prepared for an object of this process. Its data starts
// after the interface token, which a platform's binder writes and the host binder counts.
class PreparedParcel {
  public:
    PreparedParcel() : mLocal(MakeServed(Served::kProbe)) {
        EXPECT_EQ(STATUS_OK, AIBinder_prepareTransaction(mLocal.binder.get(), &mParcel));
        mStart = AParcel_getDataPosition(mParcel);
    }
    ~PreparedParcel() { AParcel_delete(mParcel); }
    PreparedParcel(const PreparedParcel&) = delete;
    PreparedParcel& operator=(const PreparedParcel&) = delete;

    AParcel* get() const { return mParcel; }
    int32_t written() const { return AParcel_getDataPosition(mParcel) - mStart; }
    void Rewind() const { AParcel_setDataPosition(mParcel, mStart); }

  private:
    ServedObject mLocal;
    AParcel* mParcel = nullptr;
    int32_t mStart = 0;
};

// A write's result and the bytes it wrote.
Observed Written(const std::function<binder_status_t(AParcel*)>& write) {
    PreparedParcel parcel;
    const binder_status_t status = write(parcel.get());
    return {status, parcel.written()};
}

TEST(BinderParcelTest, WritesAndReadsFollowTheDocumentedRules) {
    RunTable({
            {"reading a null strong binder gives STATUS_OK and null",
             [] {
                 PreparedParcel parcel;
                 AParcel_writeStrongBinder(parcel.get(), nullptr);
                 parcel.Rewind();
                 ndk::SpAIBinder binder;
                 return Observed{AParcel_readStrongBinder(parcel.get(), binder.getR()),
                                 binder.get() == nullptr};
             },
             {OK, 1}},
            {"writeString with length -1 and a string: STATUS_BAD_VALUE",
             [] { return Written([](AParcel* p) { return AParcel_writeString(p, "ab", -1); }); },
             {STATUS_BAD_VALUE, 0}},
            {"writeString of null with a length: STATUS_BAD_VALUE",
             [] { return Written([](AParcel* p) { return AParcel_writeString(p, nullptr, 2); }); },
             {STATUS_BAD_VALUE, 0}},
            {"writeString of null with -1 writes a null string",
             [] { return Written([](AParcel* p) { return AParcel_writeString(p, nullptr, -1); }); },
             {OK, 4}},
            {"writeString of bytes whose UTF-8 lengths do not add up: STATUS_BAD_VALUE; the "
             "continuation bytes themselves are not checked",
             [] {
                 return Observed{
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xc3\x28", 2); })[0],
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xe2\x82", 2); })[0],
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xff", 1); })[0],
                         Written([](AParcel* p) {
                             return AParcel_writeString(p, "\xc3\xa9\xe2\x82\xac", 5);
                         })[0]};
             },
             {OK, STATUS_BAD_VALUE, STATUS_BAD_VALUE, OK}},
            {"writeInt32Array of an array with -1: STATUS_BAD_VALUE; of null with -1, a null array",
             [] {
                 const int32_t one = 1;
                 return Observed{Written([&](AParcel* p) {
                                     return AParcel_writeInt32Array(p, &one, -1);
                                 })[0],
                                 Written([](AParcel* p) {
                                     return AParcel_writeInt32Array(p, nullptr, -1);
                                 })[0]};
             },
             {STATUS_BAD_VALUE, OK}},
            ChangedIn(13, {1, OK, 8, 8, 1},
                      {"AParcel_unmarshal (API 33): absent before Android 13; from it, it replaces "
                       "the parcel's data and leaves the position at its end",
                       [] {
                           auto* create = Optional<ParcelCreate>("AParcel_create");
                           auto* size = Optional<ParcelDataSize>("AParcel_getDataSize");
                           auto* unmarshal = Optional<ParcelUnmarshal>("AParcel_unmarshal");
                           if (create == nullptr || size == nullptr || unmarshal == nullptr) {
                               return Observed{0};
                           }
                           ndk::ScopedAParcel parcel(create());
                           AParcel_writeInt32(parcel.get(), 7);
                           const int32_t words[] = {1, 2};
                           const binder_status_t status =
                                   unmarshal(parcel.get(), reinterpret_cast<const uint8_t*>(words),
                                             sizeof(words));
                           const int32_t position = AParcel_getDataPosition(parcel.get());
                           AParcel_setDataPosition(parcel.get(), 0);
                           int32_t first = 0;
                           AParcel_readInt32(parcel.get(), &first);
                           return Observed{1, status, size(parcel.get()), position, first};
                       },
                       {0}}),
    });
}

TEST(BinderServiceNameTest, NamesOutsideTheServiceManagersRulesAreRefused) {
    // Names of this process only: a name another process held may go when that one dies.
    const std::string pid = std::to_string(getpid());
    const std::string longest = "n" + pid + "." + std::string(127 - 2 - pid.size(), 'a');
    const std::string tooLong = longest + "a";
    // Whether the name was taken, whether a lookup finds it, and the result.
    auto registered = [](const std::string& name) {
        ServedObject object = MakeServed(Served::kConfigListener);
        const int64_t added = AServiceManager_addService(object.binder.get(), name.c_str());
        const ndk::SpAIBinder found(AServiceManager_checkService(name.c_str()));
        return Observed{added == 0, found.get() != nullptr, added};
    };
    auto taken = [&](const std::vector<std::string>& names) {
        Observed seen;
        for (const std::string& name : names) {
            const Observed one = registered(name);
            seen.insert(seen.end(), one.begin(), one.begin() + 2);
        }
        return seen;
    };
    RunTable({
            {"1 to 127 characters of [A-Za-z0-9_./-] are a name",
             [=] {
                 return taken({longest, "vendor.Z-9/default_" + pid});
             },
             {1, 1, 1, 1}},
            {"an empty name, or one of 128 characters, is not",
             [=] {
                 return taken({"", tooLong});
             },
             {0, 0, 0, 0}},
            ChangedIn(11, {0, 0, 0, 0, 0, 0},
                      {"a name with a space, a colon or a character outside ASCII: a name before "
                       "Android 11, refused from it",
                       [=] {
                           return taken({"a b" + pid, "a:b" + pid, "\xc3\xa9" + pid});
                       },
                       {1, 1, 1, 1, 1, 1}}),
            KnownFrom(13, {"a name refused gives EX_ILLEGAL_ARGUMENT (known from Android 13)",
                           [=] {
                               return Observed{registered("")[2], registered(tooLong)[2],
                                               registered("a b" + pid)[2]};
                           },
                           {EX_ILLEGAL_ARGUMENT, EX_ILLEGAL_ARGUMENT, EX_ILLEGAL_ARGUMENT}}),
    });
}

class Plain : public ndk::SharedRefBase {};

// Whether `misuse`, run in a child process (forked: it must not use the binder), aborts, and
// whether its output then holds `message`. gtest's death tests are not used: they keep the
// child's output in /tmp, which a guest may not write.
Observed AbortsSaying(const std::function<void()>& misuse, const std::string& message) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        misuse();
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof(buffer))) != 0) {
        if (n > 0) output.append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
            output.find(message) != std::string::npos};
}

void NoReferenceEverMade() {
    Plain onTheStack;
}

void OwnedTwice() {
    std::shared_ptr<Plain> owner = ndk::SharedRefBase::make<Plain>();
    std::shared_ptr<Plain> second(owner.get(), [](Plain* p) { delete p; });
}

TEST(BinderMisuseTest, SharedRefBaseMisuseAborts) {
    RunTable({
            {"an ndk::SharedRefBase destroyed with no reference ever made aborts",
             [] { return Observed{AbortsSaying(NoReferenceEverMade, "")[0]}; },
             {1}},
            HostOnly("the host binder's own message",
                     {"the host binder's abort says why",
                      [] {
                          return AbortsSaying(
                                  NoReferenceEverMade,
                                  "SharedRefBase: destroyed with no reference ever made");
                      },
                      {1, 1}}),
            HostOnly(
                    "the host binder's own check",
                    {"an ndk::SharedRefBase destroyed while the reference from ref() still owns it "
                     "aborts, saying so",
                     [] {
                         return AbortsSaying(
                                 OwnedTwice,
                                 "SharedRefBase: destroyed while a reference from ref() owns it");
                     },
                     {1, 1}}),
    });
}

}  // namespace
}  // namespace zvr::cerulix::testing
