// What the host binder does where a device's binder is documented or measured to behave in
// a particular way: one table per area, each row one behaviour and what shows it.

#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Mocks.h"
#include "Probe.h"

namespace zvr::cerulix::testing {
namespace {

using Observed = std::vector<int64_t>;

struct Row {
    const char* behaviour;
    std::function<Observed()> observe;
    Observed expected;
};

// Runs each row; afterwards nothing is in flight and no room is taken in the client's buffer.
void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        EXPECT_EQ(row.expected, row.observe());
        AHostBinder_waitForIdle();
        EXPECT_EQ(0u, AHostBinder_bufferInUse(nullptr, nullptr));
        AHostBinder_clearServices();
    }
}

// Sets every process's buffer size for a scope.
class BufferOf {
  public:
    explicit BufferOf(size_t bytes) : mPrevious(AHostBinder_setBufferSize(bytes)) {}
    ~BufferOf() { AHostBinder_setBufferSize(mPrevious); }

  private:
    size_t mPrevious;
};

// The client's process has not started its thread pool, for a scope.
class PoolNotStarted {
  public:
    PoolNotStarted() { AHostBinder_setThreadPoolStarted(false); }
    ~PoolNotStarted() { AHostBinder_setThreadPoolStarted(true); }
};

constexpr int64_t OK = STATUS_OK;
constexpr int64_t FAILED = STATUS_FAILED_TRANSACTION;
constexpr int64_t DEAD = STATUS_DEAD_OBJECT;

TEST(HostBinderSpaceTest, TransactionsAndRepliesTakeRoomInTheirProcessesBuffers) {
    const size_t kKiB64 = 64 * 1024;
    RunTable({
            {"a synchronous call of 960,000 bytes passes, one of 1,044,000 fails at the sender",
             [] {
                 Probe probe;
                 return Observed{probe.Call(kReplyOf, 960000, 0, 0),
                                 probe.Call(kReplyOf, 1044000, 0, 0), probe.Ran()};
             },
             {OK, FAILED, 1}},
            {"a request takes its bytes and the interface token, rounded up to 8",
             [] {
                 BufferOf size(4096);
                 Probe probe;
                 return Observed{probe.Call(kReplyOf, 4096 - kProbeToken, 0, 0),
                                 probe.Call(kReplyOf, 4096 - kProbeToken + 4, 0, 0)};
             },
             {OK, FAILED}},
            {"oneway calls to a busy process: 7 of 12 of 64 KiB pass, the rest fail, the 7 run",
             [&] {
                 Probe probe;
                 probe.Shut();
                 Observed seen;
                 for (int i = 0; i < 12; ++i) {
                     seen.push_back(probe.Call(kReplyOf, kKiB64, 0, FLAG_ONEWAY));
                 }
                 probe.Open();
                 AHostBinder_waitForIdle();
                 seen.push_back(probe.Ran());
                 return seen;
             },
             {OK, OK, OK, OK, OK, OK, OK, FAILED, FAILED, FAILED, FAILED, FAILED, 7}},
            {"the oneway half is shared by every object of a process",
             [&] {
                 Probe first(false);
                 Probe second(false);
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
                 Probe probe;
                 probe.Shut();
                 Caller sync([&] { return probe.Call(kReplyOf, 700000, 0, 0); });
                 probe.WaitEntered(1);
                 Observed seen = {probe.Call(kReplyOf, 400000, 0, FLAG_ONEWAY),
                                  probe.Call(kReplyOf, 300000, 0, FLAG_ONEWAY)};
                 probe.Open();
                 seen.push_back(sync.Join());
                 return seen;
             },
             {FAILED, OK, OK}},
            {"a reply holds room in the caller's buffer until the caller deletes it",
             [] {
                 Probe probe;
                 ndk::ScopedAParcel kept;
                 Observed seen = {probe.Call(kReplyOf, 8, 600000, 0, &kept),
                                  probe.Call(kReplyOf, 8, 600000, 0)};
                 kept.set(nullptr);
                 seen.push_back(probe.Call(kReplyOf, 8, 600000, 0));
                 return seen;
             },
             {OK, FAILED, OK}},
            {"a reply may fill the caller's whole buffer, and no more",
             [] {
                 Probe probe;
                 const int32_t whole = AHOSTBINDER_DEFAULT_BUFFER_SIZE;
                 return Observed{probe.Call(kReplyOf, 8, whole, 0),
                                 probe.Call(kReplyOf, 8, whole + 8, 0)};
             },
             {OK, FAILED}},
            {"the buffer's size is a control, and oneway calls get half of it",
             [] {
                 BufferOf size(8192);
                 Probe probe;
                 probe.Shut();
                 return Observed{probe.Call(kReplyOf, 4096 - kProbeToken, 0, FLAG_ONEWAY),
                                 probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY),
                                 probe.Call(kReplyOf, 4096, 0, 0)};
             },
             {OK, FAILED, FAILED}},
    });
}

TEST(HostBinderKillTest, AKillFailsTheCallsUnderWayAndAfter) {
    RunTable({
            {"killed while it runs a synchronous call: the caller gets STATUS_DEAD_OBJECT",
             [] {
                 Probe probe;
                 probe.Shut();
                 Caller sync([&] { return probe.Call(kReplyOf, 8, 64, 0); });
                 probe.WaitEntered(1);
                 AHostBinder_kill(probe.proxy());
                 probe.Open();
                 return Observed{sync.Join()};
             },
             {DEAD}},
            {"killed with oneway calls queued: they never run, later ones fail, room comes back",
             [] {
                 Probe probe;
                 probe.Shut();
                 Observed seen;
                 for (int i = 0; i < 3; ++i) {
                     seen.push_back(probe.Call(kReplyOf, 1024, 0, FLAG_ONEWAY));
                 }
                 probe.WaitEntered(1);
                 AHostBinder_kill(probe.proxy());
                 seen.push_back(probe.Call(kReplyOf, 1024, 0, FLAG_ONEWAY));
                 probe.Open();
                 AHostBinder_waitForIdle();
                 seen.push_back(probe.Ran());
                 seen.push_back(
                         static_cast<int64_t>(AHostBinder_bufferInUse(probe.proxy(), nullptr)));
                 return seen;
             },
             {OK, OK, OK, DEAD, 1, 0}},
            {"after the kill every call fails and none runs",
             [] {
                 Probe probe;
                 AHostBinder_kill(probe.proxy());
                 return Observed{probe.Call(kReplyOf, 8, 0, 0),
                                 probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY), probe.Ran(),
                                 AIBinder_isAlive(probe.proxy())};
             },
             {DEAD, DEAD, 0, 0}},
    });
}

TEST(HostBinderThreadsTest, IncomingCallsRunOnlyInAProcessThatStartedItsPool) {
    RunTable({
            {"the client's process runs no call before it starts its pool; the idle wait does "
             "not wait for held calls",
             [] {
                 PoolNotStarted notStarted;
                 Probe probe(false);
                 Observed seen = {probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY)};
                 AHostBinder_waitForIdle();
                 seen.push_back(probe.Ran());
                 ABinderProcess_startThreadPool();
                 AHostBinder_waitForIdle();
                 seen.push_back(probe.Ran());
                 return seen;
             },
             {OK, 0, 1}},
            {"a synchronous call into it returns once the pool starts",
             [] {
                 PoolNotStarted notStarted;
                 Probe probe(false);
                 Observed seen = {probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY)};
                 Caller sync([&] { return probe.Call(kReplyOf, 8, 0, 0); });
                 AHostBinder_setThreadPoolStarted(true);
                 seen.push_back(sync.Join());
                 AHostBinder_waitForIdle();
                 seen.push_back(probe.Ran());
                 return seen;
             },
             {OK, OK, 2}},
            {"a registered service's process runs calls while the client's pool is not started",
             [] {
                 PoolNotStarted notStarted;
                 Probe probe;
                 return Observed{probe.Call(kReplyOf, 8, 0, 0), probe.Ran()};
             },
             {OK, 1}},
            {"the calling pid is 0 in a oneway call and the caller's in a synchronous one",
             [] {
                 Probe probe;
                 probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY);
                 AHostBinder_waitForIdle();
                 probe.Call(kReplyOf, 8, 0, 0);
                 const std::vector<pid_t> pids = probe.CallingPids();
                 return Observed(pids.begin(), pids.end());
             },
             {0, getpid()}},
            {"a maximum of 0 threads is accepted, 257 is not",
             [] {
                 Observed seen = {ABinderProcess_setThreadPoolMaxThreadCount(0),
                                  ABinderProcess_setThreadPoolMaxThreadCount(257)};
                 Probe probe;
                 seen.push_back(probe.Call(kReplyOf, 8, 0, 0));
                 ABinderProcess_setThreadPoolMaxThreadCount(15);
                 return seen;
             },
             {1, 0, OK}},
    });
}

Observed ExceptionAndStatus(AStatus* made) {
    ndk::ScopedAStatus status(made);
    return {status.getExceptionCode(), status.getStatus()};
}

TEST(HostBinderStatusTest, ValuesTheBinderDoesNotKnowBecomeItsOwn) {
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
            {"an onTransact result the binder does not know reaches the caller as "
             "STATUS_UNKNOWN_ERROR; a known one is kept",
             [] {
                 Probe probe;
                 return Observed{probe.Call(kResultOf, 8, 1, 0),
                                 probe.Call(kResultOf, 8, STATUS_BAD_VALUE, 0)};
             },
             {STATUS_UNKNOWN_ERROR, STATUS_BAD_VALUE}},
    });
}

TEST(HostBinderTransactionTest, OnlyUserCodesFlagsAndParcelsOfTheBinderAreSent) {
    RunTable({
            {"codes outside FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION are refused unsent",
             [] {
                 Probe probe;
                 return Observed{probe.Call(0, 8, 0, 0),
                                 probe.Call(LAST_CALL_TRANSACTION + 1, 8, 0, FLAG_ONEWAY),
                                 probe.Ran(), probe.Call(LAST_CALL_TRANSACTION, 8, 0, 0),
                                 probe.Ran()};
             },
             {STATUS_UNKNOWN_TRANSACTION, STATUS_UNKNOWN_TRANSACTION, 0, OK, 1}},
            {"preparing a transaction on a proxy with no class: STATUS_INVALID_OPERATION",
             [] {
                 ProbeState state;
                 ndk::SpAIBinder local(AIBinder_new(Probe::Class(), &state));
                 AServiceManager_addService(local.get(), "cerulix.test.NoClass");
                 ndk::SpAIBinder proxy(AServiceManager_checkService("cerulix.test.NoClass"));
                 AParcel* in = nullptr;
                 return Observed{AIBinder_prepareTransaction(proxy.get(), &in), in == nullptr};
             },
             {STATUS_INVALID_OPERATION, 1}},
            {"a parcel prepared for another binder, or made with AParcel_create: "
             "STATUS_BAD_VALUE, nothing delivered",
             [] {
                 Probe first(true, "cerulix.test.First");
                 Probe second(true, "cerulix.test.Second");
                 AParcel* in = nullptr;
                 AParcel* out = nullptr;
                 AIBinder_prepareTransaction(first.proxy(), &in);
                 AParcel_writeInt32(in, 0);
                 Observed seen = {AIBinder_transact(second.proxy(), kReplyOf, &in, &out, 0)};
                 in = AParcel_create();
                 AParcel_writeInt32(in, 0);
                 seen.push_back(AIBinder_transact(first.proxy(), kReplyOf, &in, &out, 0));
                 seen.push_back(first.Ran() + second.Ran());
                 return seen;
             },
             {STATUS_BAD_VALUE, STATUS_BAD_VALUE, 0}},
            {"FLAG_CLEAR_BUF and FLAG_PRIVATE_VENDOR are accepted, an unknown flag is not",
             [] {
                 Probe probe;
                 return Observed{probe.Call(kReplyOf, 8, 0, FLAG_CLEAR_BUF),
                                 probe.Call(kReplyOf, 8, 0, FLAG_PRIVATE_VENDOR),
                                 probe.Call(kReplyOf, 8, 0, FLAG_ONEWAY | FLAG_CLEAR_BUF),
                                 probe.Call(kReplyOf, 8, 0, 0x04)};
             },
             {OK, OK, OK, STATUS_BAD_VALUE}},
    });
}

const AIBinder_Class* SameDescriptorClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(AIBinder_Class_getDescriptor(Probe::Class()), nullptr, nullptr,
                                  [](AIBinder*, transaction_code_t, const AParcel*,
                                     AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

const AIBinder_Class* OtherClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("cerulix.test.IOther", nullptr, nullptr,
                                  [](AIBinder*, transaction_code_t, const AParcel*,
                                     AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

TEST(HostBinderAssociationTest, AProxyTakesOneClassObjectOfItsDescriptor) {
    RunTable({
            {"a dead proxy that was never associated is refused, so fromBinder gives null",
             [] {
                 ProbeState state;
                 ndk::SpAIBinder local(AIBinder_new(Probe::Class(), &state));
                 AServiceManager_addService(local.get(), "cerulix.test.Dead");
                 ndk::SpAIBinder proxy(AServiceManager_checkService("cerulix.test.Dead"));
                 AHostBinder_kill(local.get());
                 auto service = ndk::SharedRefBase::make<MockVxScheduling>();
                 RegisterService(service);
                 ndk::SpAIBinder serviceProxy(
                         AServiceManager_checkService(ServiceInstanceName().c_str()));
                 KillService(service);
                 return Observed{AIBinder_associateClass(proxy.get(), Probe::Class()),
                                 IVxScheduling::fromBinder(serviceProxy) == nullptr};
             },
             {0, 1}},
            {"a second class object of the same descriptor is refused, on a proxy and on a local "
             "object; the first one is accepted again",
             [] {
                 Probe probe;
                 return Observed{AIBinder_associateClass(probe.proxy(), SameDescriptorClass()),
                                 AIBinder_associateClass(probe.local(), SameDescriptorClass()),
                                 AIBinder_associateClass(probe.proxy(), Probe::Class()),
                                 AIBinder_associateClass(probe.local(), Probe::Class())};
             },
             {0, 0, 1, 1}},
            {"a class of another descriptor is refused",
             [] {
                 Probe probe;
                 return Observed{AIBinder_associateClass(probe.proxy(), OtherClass()),
                                 AIBinder_associateClass(probe.local(), OtherClass())};
             },
             {0, 0}},
    });
}

// A write's result and the parcel's size after it.
Observed Written(const std::function<binder_status_t(AParcel*)>& write) {
    ndk::ScopedAParcel parcel(AParcel_create());
    const binder_status_t status = write(parcel.get());
    return {status, AParcel_getDataSize(parcel.get())};
}

TEST(HostBinderParcelTest, WritesAndReadsFollowTheDocumentedRules) {
    RunTable({
            {"reading a null strong binder gives STATUS_OK and null",
             [] {
                 ndk::ScopedAParcel parcel(AParcel_create());
                 AParcel_writeStrongBinder(parcel.get(), nullptr);
                 AParcel_setDataPosition(parcel.get(), 0);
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
            {"writeString of bytes that are not UTF-8: STATUS_BAD_VALUE",
             [] {
                 return Observed{
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xc3\x28", 2); })[0],
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xe2\x82", 2); })[0],
                         Written([](AParcel* p) { return AParcel_writeString(p, "\xff", 1); })[0],
                         Written([](AParcel* p) {
                             return AParcel_writeString(p, "\xc3\xa9\xe2\x82\xac", 5);
                         })[0]};
             },
             {STATUS_BAD_VALUE, STATUS_BAD_VALUE, STATUS_BAD_VALUE, OK}},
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
            {"AParcel_unmarshal replaces the parcel's data",
             [] {
                 ndk::ScopedAParcel parcel(AParcel_create());
                 AParcel_writeInt32(parcel.get(), 7);
                 const int32_t words[] = {1, 2};
                 const binder_status_t status = AParcel_unmarshal(
                         parcel.get(), reinterpret_cast<const uint8_t*>(words), sizeof(words));
                 int32_t first = 0;
                 AParcel_readInt32(parcel.get(), &first);
                 return Observed{status, AParcel_getDataSize(parcel.get()), first};
             },
             {OK, 8, 1}},
    });
}

TEST(HostBinderMisuseTest, ServiceNamesOutsideTheServiceManagersRulesAreRefused) {
    const std::string longest(127, 'a');
    const std::string tooLong(128, 'a');
    auto registered = [](const std::string& name) {
        ProbeState state;
        ndk::SpAIBinder local(AIBinder_new(Probe::Class(), &state));
        const binder_exception_t added = AServiceManager_addService(local.get(), name.c_str());
        ndk::SpAIBinder found(AServiceManager_checkService(name.c_str()));
        AHostBinder_kill(local.get());
        return Observed{added, found.get() != nullptr};
    };
    RunTable({
            {"1 to 127 characters of [A-Za-z0-9_./-] are a name",
             [&] {
                 Observed seen = registered(longest);
                 const Observed other = registered("vendor.Z-9/default_1");
                 seen.insert(seen.end(), other.begin(), other.end());
                 return seen;
             },
             {EX_NONE, 1, EX_NONE, 1}},
            {"an empty name, 128 characters, or another character are not",
             [&] {
                 Observed seen;
                 for (const std::string& name : {std::string(), tooLong, std::string("a b"),
                                                 std::string("a:b"), std::string("\xc3\xa9")}) {
                     const Observed one = registered(name);
                     seen.insert(seen.end(), one.begin(), one.end());
                 }
                 return seen;
             },
             {EX_ILLEGAL_ARGUMENT, 0, EX_ILLEGAL_ARGUMENT, 0, EX_ILLEGAL_ARGUMENT, 0,
              EX_ILLEGAL_ARGUMENT, 0, EX_ILLEGAL_ARGUMENT, 0}},
    });
}

class Plain : public ndk::SharedRefBase {};

using HostBinderMisuseDeathTest = ::testing::Test;

TEST_F(HostBinderMisuseDeathTest, SharedRefBaseMisuseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* behaviour;
        std::function<void()> misuse;
        const char* message;
    } rows[] = {
            {"destroyed with no reference ever made", [] { Plain onTheStack; },
             "SharedRefBase: destroyed with no reference ever made"},
            {"destroyed while the reference from ref() still owns it",
             [] {
                 std::shared_ptr<Plain> owner = ndk::SharedRefBase::make<Plain>();
                 std::shared_ptr<Plain> second(owner.get(), [](Plain* p) { delete p; });
             },
             "SharedRefBase: destroyed while a reference from ref\\(\\) owns it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        EXPECT_DEATH(row.misuse(), row.message);
    }
}

}  // namespace
}  // namespace zvr::cerulix::testing
