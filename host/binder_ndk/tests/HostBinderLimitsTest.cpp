// The host binder keeps the device's limits and is loud where the device would be: a
// parcel never grows past 1 MB (a transaction's room in a buffer is the space tables'), null
// arguments give STATUS_UNEXPECTED_NULL, a strong reference released too often aborts
// with a message, and long chains of objects that own each other are released without
// recursion. Many callers at once each get their own reply through the handoff.

#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <thread>

#include "Mocks.h"
#include "RegisteredServiceTest.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::Invoke;

constexpr size_t kKiB = 1024;

// Ints whose array, with its length word, takes `bytes` of a parcel.
std::vector<int32_t> ArrayOfBytes(size_t bytes) {
    return std::vector<int32_t>(bytes / sizeof(int32_t) - 1, 7);
}

using HostBinderLimitsTest = RegisteredServiceTest;

TEST_F(HostBinderLimitsTest, TransactionsAndRepliesHoldUpTo1MB) {
    struct Case {
        const char* name;
        size_t requestBytes;
        size_t replyBytes;
        bool reachesService;
        binder_status_t status;
    };
    // The request also carries an empty array and the interface's header: a few words.
    const Case cases[] = {
            {"900 KB request", 900 * kKiB, 0, true, STATUS_OK},
            {"900 KB reply", 0, 900 * kKiB, true, STATUS_OK},
            {"request over 1 MB", 1024 * kKiB + 4, 0, false, STATUS_FAILED_TRANSACTION},
            {"reply over 1 MB", 0, 1024 * kKiB + 4, true, STATUS_FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> keys =
                c.requestBytes == 0 ? std::vector<int32_t>{1} : ArrayOfBytes(c.requestBytes);
        if (c.reachesService) {
            EXPECT_CALL(*mService, getGlobalSchedulingProperties(_, _, _))
                    .WillOnce(Invoke([&](const std::vector<int32_t>& received,
                                         const std::vector<int32_t>&, std::vector<int32_t>* out) {
                        EXPECT_EQ(keys.size(), received.size());
                        if (c.replyBytes > 0) *out = ArrayOfBytes(c.replyBytes);
                        return ndk::ScopedAStatus::ok();
                    }));
        }
        std::vector<int32_t> values;
        ndk::ScopedAStatus status = mProxy->getGlobalSchedulingProperties(keys, {}, &values);
        EXPECT_EQ(c.status, status.getStatus());
        if (c.status == STATUS_OK) {
            EXPECT_TRUE(status.isOk());
            EXPECT_EQ(c.replyBytes == 0 ? 0u : ArrayOfBytes(c.replyBytes).size(), values.size());
        }
        ::testing::Mock::VerifyAndClearExpectations(mService.get());
    }
}

TEST(ParcelLimitsTest, APositionPastTheBoundFailsToWriteAndAllocatesNothing) {
    struct Case {
        const char* name;
        int32_t position;
        binder_status_t write;
        int32_t sizeAfter;
    };
    const Case cases[] = {
            {"at the last word", 1024 * 1024 - 4, STATUS_OK, 1024 * 1024},
            {"one word further", 1024 * 1024, STATUS_FAILED_TRANSACTION, 0},
            {"1 GiB in", 1 << 30, STATUS_FAILED_TRANSACTION, 0},
            {"the largest position", INT32_MAX, STATUS_FAILED_TRANSACTION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        // The position itself is kept, as the device keeps it; what fails is growing there.
        ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), c.position));
        EXPECT_EQ(c.write, AParcel_writeInt32(parcel.get(), 1));
        EXPECT_EQ(c.sizeAfter, AParcel_getDataSize(parcel.get()));
        int32_t value = 0;
        EXPECT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), c.position));
        EXPECT_EQ(c.write == STATUS_OK ? STATUS_OK : STATUS_NOT_ENOUGH_DATA,
                  AParcel_readInt32(parcel.get(), &value));
    }
    ndk::ScopedAParcel parcel(AParcel_create());
    const std::vector<uint8_t> bytes(1024 * 1024 + 4, 0);
    EXPECT_EQ(STATUS_FAILED_TRANSACTION,
              AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()));
    EXPECT_EQ(0, AParcel_getDataSize(parcel.get()));
    // 2^30 + 1 elements: their byte count wraps to 4 in a 32-bit size_t. Only the length
    // word may be written, and nothing read past the one element there is.
    const int32_t one = 1;
    EXPECT_EQ(STATUS_FAILED_TRANSACTION,
              AParcel_writeInt32Array(parcel.get(), &one, (int32_t{1} << 30) + 1));
    EXPECT_EQ(4, AParcel_getDataSize(parcel.get()));
}

binder_status_t EchoTransact(AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
    int32_t value = 0;
    binder_status_t status = AParcel_readInt32(in, &value);
    return status == STATUS_OK ? AParcel_writeInt32(out, value) : status;
}

// A class whose user data is the object it owns a strong reference to (or null), and
// that counts the objects destroyed.
std::atomic<int> gDestroyed{0};

void* TakeArgs(void* args) {
    return args;
}

void ReleaseOwned(void* owned) {
    AIBinder_decStrong(static_cast<AIBinder*>(owned));
    gDestroyed.fetch_add(1);
}

const AIBinder_Class* OwnerClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("cerulix.test.IOwner", TakeArgs, ReleaseOwned, EchoTransact);
    return clazz;
}

TEST(HostBinderMisuseTest, NullArgumentsGiveUnexpectedNull) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ndk::SpAIBinder binder(AIBinder_new(OwnerClass(), nullptr));
    int32_t value = 0;
    uint8_t byte = 0;
    AParcel* out = nullptr;
    AParcel* in = nullptr;
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    auto noStrings = [](void*, int32_t, char**) { return false; };
    auto noInts = [](void*, int32_t, int32_t**) { return false; };
    const std::pair<const char*, std::function<binder_status_t()>> cases[] = {
            {"write to a null parcel", [] { return AParcel_writeInt32(nullptr, 1); }},
            {"read from a null parcel", [&] { return AParcel_readInt32(nullptr, &value); }},
            {"read into null", [&] { return AParcel_readInt32(parcel.get(), nullptr); }},
            {"read a bool into null", [&] { return AParcel_readBool(parcel.get(), nullptr); }},
            {"position of a null parcel", [] { return AParcel_setDataPosition(nullptr, 0); }},
            {"string to a null parcel", [] { return AParcel_writeString(nullptr, "a", 1); }},
            {"string without allocator",
             [&] { return AParcel_readString(parcel.get(), nullptr, nullptr); }},
            {"string from a null parcel",
             [&] { return AParcel_readString(nullptr, nullptr, noStrings); }},
            {"array to a null parcel", [&] { return AParcel_writeInt32Array(nullptr, &value, 1); }},
            {"array without allocator",
             [&] { return AParcel_readInt32Array(parcel.get(), nullptr, nullptr); }},
            {"array from a null parcel",
             [&] { return AParcel_readInt32Array(nullptr, nullptr, noInts); }},
            {"binder to a null parcel",
             [&] { return AParcel_writeStrongBinder(nullptr, binder.get()); }},
            {"binder read into null",
             [&] { return AParcel_readStrongBinder(parcel.get(), nullptr); }},
            {"status to a null parcel",
             [&] { return AParcel_writeStatusHeader(nullptr, ok.get()); }},
            {"status read into null",
             [&] { return AParcel_readStatusHeader(parcel.get(), nullptr); }},
            {"marshal a null parcel", [&] { return AParcel_marshal(nullptr, &byte, 0, 1); }},
            {"marshal into null", [&] { return AParcel_marshal(parcel.get(), nullptr, 0, 1); }},
            {"unmarshal into a null parcel", [&] { return AParcel_unmarshal(nullptr, &byte, 1); }},
            {"unmarshal from null", [&] { return AParcel_unmarshal(parcel.get(), nullptr, 1); }},
            {"prepare on a null binder", [&] { return AIBinder_prepareTransaction(nullptr, &in); }},
            {"transact on a null binder",
             [&] { return AIBinder_transact(nullptr, FIRST_CALL_TRANSACTION, &in, &out, 0); }},
            {"ping a null binder", [] { return AIBinder_ping(nullptr); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(STATUS_UNEXPECTED_NULL, call());
    }
    EXPECT_EQ(0, AParcel_getDataSize(parcel.get()));
}

// The host binder's message, or, under AddressSanitizer (which frees a destroyed object
// at once), the sanitizer's report of the use of freed memory.
std::string Loudly(const std::string& message) {
#if defined(__SANITIZE_ADDRESS__)
    return message + "|heap-use-after-free";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return message + "|heap-use-after-free";
#endif
#endif
    return message;
}

using HostBinderMisuseDeathTest = ::testing::Test;

TEST_F(HostBinderMisuseDeathTest, AStrongReferenceReleasedTooOftenAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                AIBinder* binder = AIBinder_new(OwnerClass(), nullptr);
                AIBinder_decStrong(binder);
                AIBinder_decStrong(binder);
            },
            Loudly("AIBinder_decStrong\\(0x[0-9a-f]+\\): strong count underflow"));
    // The registry's reference is the one taken away: the lookup says so, instead of
    // handing out a proxy of freed memory.
    EXPECT_DEATH(
            {
                AIBinder* binder = AIBinder_new(OwnerClass(), nullptr);
                AServiceManager_addService(binder, "cerulix.test.Overreleased");
                AIBinder_decStrong(binder);
                AIBinder_decStrong(binder);
                AServiceManager_checkService("cerulix.test.Overreleased");
            },
            Loudly("AServiceManager_checkService\\(0x[0-9a-f]+\\): the registered object was "
                   "destroyed"));
    EXPECT_DEATH(
            {
                AIBinder* binder = AIBinder_new(OwnerClass(), nullptr);
                AIBinder_decStrong(binder);
                AIBinder_incStrong(binder);
            },
            Loudly("AIBinder_incStrong\\(0x[0-9a-f]+\\): the object was already destroyed"));
}

// Runs `release` on a thread with a small stack, where a release that recursed once per
// object would overflow long before the end of the chain.
void ReleaseOnASmallStack(AIBinder* head) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * kKiB));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(
                         &thread, &attr,
                         [](void* binder) -> void* {
                             AIBinder_decStrong(static_cast<AIBinder*>(binder));
                             return nullptr;
                         },
                         head));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attr);
}

TEST(HostBinderMisuseTest, ALongChainOfOwnersIsReleasedWithoutRecursion) {
    // Each object owns the proxy of the next one, as a service that holds a listener that
    // holds a callback does.
    constexpr int kLinks = 20000;
    gDestroyed.store(0);
    AIBinder* head = nullptr;
    for (int i = 0; i < kLinks; ++i) {
        AIBinder* local = AIBinder_new(OwnerClass(), head);
        ASSERT_EQ(EX_NONE, AServiceManager_addService(local, "cerulix.test.Link"));
        AIBinder_decStrong(local);
        head = AServiceManager_checkService("cerulix.test.Link");
        ASSERT_TRUE(AIBinder_isRemote(head));
    }
    AHostBinder_clearServices();
    ReleaseOnASmallStack(head);
    EXPECT_EQ(kLinks, gDestroyed.load());
}

TEST(HostBinderHandoffTest, ConcurrentCallersEachGetTheirOwnReply) {
    AIBinder* local = AIBinder_new(OwnerClass(), nullptr);
    ASSERT_EQ(EX_NONE, AServiceManager_addService(local, "cerulix.test.Echo"));
    AIBinder_decStrong(local);
    ndk::SpAIBinder proxy(AServiceManager_checkService("cerulix.test.Echo"));
    ASSERT_TRUE(AIBinder_associateClass(proxy.get(), OwnerClass()));
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int32_t sent = t * kCalls + i;
                AParcel* in = nullptr;
                AParcel* out = nullptr;
                int32_t answer = -1;
                if (AIBinder_prepareTransaction(proxy.get(), &in) != STATUS_OK ||
                    AParcel_writeInt32(in, sent) != STATUS_OK ||
                    AIBinder_transact(proxy.get(), FIRST_CALL_TRANSACTION, &in, &out, 0) !=
                            STATUS_OK ||
                    AParcel_readInt32(out, &answer) != STATUS_OK || answer != sent) {
                    wrong.fetch_add(1);
                }
                AParcel_delete(in);
                AParcel_delete(out);
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(0, wrong.load());
    AHostBinder_waitForIdle();
    AHostBinder_clearServices();
}

TEST(HostBinderLatencyTest, EverySyncTransactionTakesAtLeastTheSetLatency) {
    AIBinder* local = AIBinder_new(OwnerClass(), nullptr);
    ASSERT_EQ(EX_NONE, AServiceManager_addService(local, "cerulix.test.Slow"));
    ndk::SpAIBinder proxy(AServiceManager_checkService("cerulix.test.Slow"));
    ASSERT_TRUE(AIBinder_associateClass(proxy.get(), OwnerClass()));
    EXPECT_EQ(0u, AHostBinder_setTransactionLatencyUs(3000));
    auto call = [&](AIBinder* binder) {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        EXPECT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder, &in));
        EXPECT_EQ(STATUS_OK, AParcel_writeInt32(in, 1));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(STATUS_OK, AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &in, &out, 0));
        AParcel_delete(out);
        return std::chrono::steady_clock::now() - start;
    };
    // A lower bound only: how much longer a call takes depends on the machine.
    EXPECT_GE(call(proxy.get()), std::chrono::milliseconds(3));
    EXPECT_EQ(3000u, AHostBinder_setTransactionLatencyUs(0));
    AIBinder_decStrong(local);
    AHostBinder_clearServices();
}

}  // namespace
}  // namespace zvr::cerulix::testing
