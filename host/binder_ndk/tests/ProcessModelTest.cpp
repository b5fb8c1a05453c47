// The host binder's processes: each has its own thread pool, maximum thread count and
// buffer; a kill is the death of the whole process (the calls into it, the calls it made,
// the references it held); a call into a process waiting on its own call runs on the
// waiting thread; and room is counted as the driver counts it.

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Probe.h"

namespace zvr::cerulix::testing {
namespace {

enum NodeCode : transaction_code_t {
    kRecord = FIRST_CALL_TRANSACTION,  // waits while the node is shut, then records its thread
    kKeep,                             // keeps the binder it is given
    kRelay,  // records its thread; given a binder and a depth above 0, calls the binder with
             // kRelay, itself and the depth less one, and records that call's status
};

// What a node saw; it outlives the node.
struct NodeState {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    std::vector<std::thread::id> threads;
    std::vector<binder_status_t> statuses;
    ndk::SpAIBinder kept;
    bool destroyed = false;

    void Shut() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void WaitEntered(int calls) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered >= calls; });
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    std::vector<binder_status_t> Statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

using Writer = std::function<binder_status_t(AParcel*)>;

const AIBinder_Class* NodeClass();

binder_status_t Send(AIBinder* binder, transaction_code_t code, binder_flags_t flags,
                     const Writer& write = nullptr) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    if (write != nullptr && (status = write(in)) != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, code, &in, &out, flags);
    AParcel_delete(out);
    return status;
}

binder_status_t NodeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                             AParcel*) {
    NodeState* state = static_cast<NodeState*>(AIBinder_getUserData(binder));
    ndk::SpAIBinder given;
    if (code == kKeep || code == kRelay) {
        binder_status_t status = AParcel_readStrongBinder(in, given.getR());
        if (status != STATUS_OK) return status;
        if (given.get() != nullptr) AIBinder_associateClass(given.get(), NodeClass());
    }
    if (code == kKeep) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->kept = given;
        return STATUS_OK;
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->entered++;
        state->cv.notify_all();
        state->cv.wait(lock, [state] { return state->open; });
        state->threads.push_back(std::this_thread::get_id());
    }
    int32_t depth = 0;
    if (code == kRelay && AParcel_readInt32(in, &depth) == STATUS_OK && depth > 0) {
        const binder_status_t status = Send(given.get(), kRelay, 0, [&](AParcel* out) {
            binder_status_t written = AParcel_writeStrongBinder(out, binder);
            return written == STATUS_OK ? AParcel_writeInt32(out, depth - 1) : written;
        });
        std::lock_guard<std::mutex> lock(state->mutex);
        state->statuses.push_back(status);
    }
    return STATUS_OK;
}

const AIBinder_Class* NodeClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "cerulix.test.INode", [](void* args) { return args; },
            [](void* state) { static_cast<NodeState*>(state)->destroyed = true; }, NodeTransact);
    return clazz;
}

// The room a device's interface token for "cerulix.test.INode" takes: three words, then
// the length word, 18 UTF-16 units and a terminator.
constexpr size_t kNodeToken = 3 * 4 + 4 + 2 * 19;

ndk::SpAIBinder NewNode(NodeState* state) {
    return ndk::SpAIBinder(AIBinder_new(NodeClass(), state));
}

// The proxy the calling thread's process holds of `binder`, as a parcel gives it.
ndk::SpAIBinder ProxyOf(AIBinder* binder) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ndk::SpAIBinder proxy;
    EXPECT_EQ(STATUS_OK, AParcel_writeStrongBinder(parcel.get(), binder));
    EXPECT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
    EXPECT_EQ(STATUS_OK, AParcel_readStrongBinder(parcel.get(), proxy.getR()));
    EXPECT_TRUE(AIBinder_associateClass(proxy.get(), NodeClass()));
    return proxy;
}

void RunIn(AHostBinder_Process* process, const std::function<void()>& function) {
    AHostBinder_runInProcess(
            process, [](void* cookie) { (*static_cast<const std::function<void()>*>(cookie))(); },
            const_cast<std::function<void()>*>(&function));
}

// A node in a new process, and the client's proxy of it.
struct RemoteNode {
    AHostBinder_Process* process = AHostBinder_newProcess();
    NodeState state;
    ndk::SpAIBinder local;
    ndk::SpAIBinder proxy;

    // `setUp` runs on the process's thread before the node is made.
    explicit RemoteNode(const std::function<void()>& setUp = [] {}) {
        RunIn(process, [&] {
            setUp();
            local = NewNode(&state);
        });
        proxy = ProxyOf(local.get());
    }
    ~RemoteNode() {
        state.Open();
        AHostBinder_waitForIdle();
        AHostBinder_killProcess(process);
    }
};

// Waits until `ready` holds: for room that a call held for a pool takes as it is sent.
template <typename Ready>
void WaitUntil(Ready ready) {
    while (!ready()) std::this_thread::yield();
}

size_t InUse(AIBinder* binder, size_t* oneway = nullptr) {
    return AHostBinder_bufferInUse(binder, oneway);
}

class ProcessModelTest : public ::testing::Test {
  protected:
    void TearDown() override { AHostBinder_waitForIdle(); }
};

TEST_F(ProcessModelTest, AKillFailsTheCallsHeldForItsPoolAndDropsItsQueuedOnewayCalls) {
    RemoteNode service([] { AHostBinder_setThreadPoolStarted(false); });
    Caller sync([&] { return Send(service.proxy.get(), kRecord, 0); });
    ASSERT_EQ(STATUS_OK, Send(service.proxy.get(), kRecord, FLAG_ONEWAY));
    size_t oneway = 0;
    WaitUntil([&] { return InUse(service.proxy.get(), &oneway) > oneway && oneway > 0; });

    AHostBinder_killProcess(service.process);
    EXPECT_EQ(STATUS_DEAD_OBJECT, sync.Join());
    AHostBinder_waitForIdle();
    EXPECT_EQ(0u, InUse(service.proxy.get()));
    EXPECT_TRUE(service.state.Threads().empty());
    EXPECT_FALSE(AIBinder_isAlive(service.proxy.get()));
    EXPECT_EQ(STATUS_DEAD_OBJECT, Send(service.proxy.get(), kRecord, FLAG_ONEWAY));
}

// The service's call back into a client that has not started its pool is held; the
// service's death abandons it and releases the client object the service held.
TEST_F(ProcessModelTest, AKillReleasesTheCallsTheProcessMadeAndTheReferencesItHeld) {
    const bool started = AHostBinder_setThreadPoolStarted(false);
    NodeState clientState;
    AIBinder* client = NewNode(&clientState).release();
    AIBinder_Weak* weak = AIBinder_Weak_new(client);
    {
        RemoteNode service;
        const Writer withClient = [&](AParcel* in) { return AParcel_writeStrongBinder(in, client); };
        ASSERT_EQ(STATUS_OK, Send(service.proxy.get(), kKeep, 0, withClient));
        ASSERT_EQ(STATUS_OK, Send(service.proxy.get(), kRelay, FLAG_ONEWAY, [&](AParcel* in) {
                      binder_status_t status = withClient(in);
                      return status == STATUS_OK ? AParcel_writeInt32(in, 1) : status;
                  }));
        WaitUntil([&] { return InUse(nullptr) > 0; });
        AIBinder_decStrong(client);
        ndk::SpAIBinder held(AIBinder_Weak_promote(weak));
        EXPECT_NE(nullptr, held.get());  // the service's reference
        held.set(nullptr);

        AHostBinder_killProcess(service.process);
        AHostBinder_waitForIdle();
        EXPECT_EQ((std::vector<binder_status_t>{STATUS_DEAD_OBJECT}), service.state.Statuses());
        EXPECT_TRUE(clientState.destroyed);
        EXPECT_EQ(nullptr, AIBinder_Weak_promote(weak));
        EXPECT_EQ(0u, InUse(nullptr));
    }
    AIBinder_Weak_delete(weak);
    ABinderProcess_startThreadPool();
    AHostBinder_waitForIdle();
    EXPECT_TRUE(clientState.Threads().empty());
    AHostBinder_setThreadPoolStarted(started);
}

// Two blocked calls at once: a pool of one thread runs them one after the other on that
// thread, a pool of two runs them together; the client's own bound limits neither.
TEST_F(ProcessModelTest, EachProcessHasItsOwnPoolAndMaximumThreadCount) {
    ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(1));
    RemoteNode single([] { ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(1)); });
    RemoteNode pair([] { ASSERT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(2)); });
    for (RemoteNode* node : {&single, &pair}) node->state.Shut();
    std::vector<std::unique_ptr<Caller>> callers;
    for (RemoteNode* node : {&single, &pair}) {
        for (int i = 0; i < 2; ++i) {
            callers.push_back(std::make_unique<Caller>(
                    [node] { return Send(node->proxy.get(), kRecord, 0); }));
        }
    }
    pair.state.WaitEntered(2);
    single.state.WaitEntered(1);
    single.state.Open();
    pair.state.Open();
    for (auto& caller : callers) EXPECT_EQ(STATUS_OK, caller->Join());
    const std::vector<std::thread::id> threads = single.state.Threads();
    ASSERT_EQ(2u, threads.size());
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_TRUE(ABinderProcess_setThreadPoolMaxThreadCount(15));
}

// The client calls the service, which calls the client back, which calls the service
// again: each call back runs on the thread that waits for its process's own call, the
// client's even before its pool started.
TEST_F(ProcessModelTest, ACallIntoAProcessWaitingOnItsOwnCallRunsOnTheWaitingThread) {
    const bool started = AHostBinder_setThreadPoolStarted(false);
    NodeState clientState;
    const ndk::SpAIBinder client = NewNode(&clientState);
    RemoteNode service;
    EXPECT_EQ(STATUS_OK, Send(service.proxy.get(), kRelay, 0, [&](AParcel* in) {
                  binder_status_t status = AParcel_writeStrongBinder(in, client.get());
                  return status == STATUS_OK ? AParcel_writeInt32(in, 2) : status;
              }));
    EXPECT_EQ((std::vector<std::thread::id>{std::this_thread::get_id()}), clientState.Threads());
    EXPECT_EQ((std::vector<binder_status_t>{STATUS_OK}), clientState.Statuses());
    const std::vector<std::thread::id> serviceThreads = service.state.Threads();
    ASSERT_EQ(2u, serviceThreads.size());
    EXPECT_EQ(serviceThreads[0], serviceThreads[1]);
    EXPECT_NE(std::this_thread::get_id(), serviceThreads[0]);
    AHostBinder_setThreadPoolStarted(started);
}

struct RoomCase {
    const char* name;
    Writer write;
    size_t room;  // as the driver counts it
    size_t onewayHeader = 0;
};

class ProcessRoomTest : public ProcessModelTest, public ::testing::WithParamInterface<RoomCase> {};

// Oneway calls held for a pool that has not started keep their room, as counted.
TEST_P(ProcessRoomTest, ARequestTakesTheRoomTheDriverCounts) {
    const RoomCase& c = GetParam();
    const size_t previous = AHostBinder_setOnewayBufferHeader(c.onewayHeader);
    NodeState keptState;
    const ndk::SpAIBinder kept = NewNode(&keptState);
    RemoteNode service([] { AHostBinder_setThreadPoolStarted(false); });
    ASSERT_EQ(STATUS_OK, Send(service.proxy.get(), kKeep, FLAG_ONEWAY, [&](AParcel* in) {
                  return c.write != nullptr ? c.write(in) : STATUS_OK;
              }));
    size_t oneway = 0;
    EXPECT_EQ(c.room + c.onewayHeader, InUse(service.proxy.get(), &oneway));
    EXPECT_EQ(c.room + c.onewayHeader, oneway);
    AHostBinder_setOnewayBufferHeader(previous);
}

// The driver's count: the data rounded up to 8, and an 8-byte offset entry per object.
constexpr size_t Room(size_t data, size_t objects = 0) {
    return (data + 7) / 8 * 8 + 8 * objects;
}

binder_status_t WriteString(AParcel* in, const char* string) {
    return AParcel_writeString(in, string, static_cast<int32_t>(std::strlen(string)));
}

// An object is a 24-byte flat object and a stability word, a non-null one has an offset
// entry; a string is a length word and its UTF-16 units with a terminator, padded to 4.
INSTANTIATE_TEST_SUITE_P(
        , ProcessRoomTest,
        ::testing::Values(
                RoomCase{"TheTokenAlone", nullptr, Room(kNodeToken)},
                RoomCase{"ANullObject",
                         [](AParcel* in) { return AParcel_writeStrongBinder(in, nullptr); },
                         Room(kNodeToken + 28)},
                RoomCase{"AnObject",
                         [](AParcel* in) {
                             static NodeState state;
                             static AIBinder* object = AIBinder_new(NodeClass(), &state);
                             return AParcel_writeStrongBinder(in, object);
                         },
                         Room(kNodeToken + 28, 1)},
                RoomCase{"AnAsciiString", [](AParcel* in) { return WriteString(in, "abcdefg"); },
                         Room(kNodeToken + 4 + 16)},
                RoomCase{"TwoByteCharacters",
                         [](AParcel* in) { return WriteString(in, "h\xc3\xa9llo"); },
                         Room(kNodeToken + 4 + 12)},
                RoomCase{"AFourByteCharacterIsTwoUnits",
                         [](AParcel* in) { return WriteString(in, "\xf0\x9f\x98\x80"); },
                         Room(kNodeToken + 4 + 8)},
                RoomCase{"TheOnewayHeaderOfAnOlderKernel", nullptr, Room(kNodeToken), 104}),
        [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zvr::cerulix::testing
