// The host binder behaves as the device's does for a client in one process
// and a service in another: calls are marshalled and run on binder threads,
// objects keep their identity across parcels, statuses travel intact, dead
// objects fail, and malformed parcels are rejected.

#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <thread>

#include "Gate.h"
#include "Mocks.h"
#include "RegisteredServiceTest.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::ByMove;
using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

using HostBinderTest = RegisteredServiceTest;

TEST_F(HostBinderTest, LookupHandsOutOneRemoteProxy) {
    EXPECT_TRUE(mProxy->isRemote());
    EXPECT_TRUE(AIBinder_isRemote(mProxy->asBinder().get()));
    EXPECT_EQ(mProxy->asBinder(), LookUpService()->asBinder());
    EXPECT_EQ(nullptr, AServiceManager_checkService("no.such.Service/default"));
}

TEST_F(HostBinderTest, EveryOperationRoundTripsThroughTheGeneratedProxyAndStub) {
    EXPECT_CALL(*mService, getSchedulingDecision(10001, 1000, -7, 3, _))
            .WillOnce(Invoke([](int32_t, int32_t, int32_t, int32_t, SchedulingDecision* out) {
                *out = Decision(true, -2147483647 - 1);
                return ndk::ScopedAStatus::ok();
            }));
    EXPECT_CALL(*mService, triggerInferenceCallback(1, -1, 2, 3, 2147483647))
            .WillOnce(Return(ByMove(ndk::ScopedAStatus::ok())));
    const std::vector<SchedulingConfig> configs = {Config(5, -3, true, false),
                                                   Config(6, 7, false, true)};
    std::shared_ptr<IConfigChangeListener> seen;
    EXPECT_CALL(*mService, registerConfigListener(_, ElementsAre(5, 6, 5, -1), _))
            .WillOnce(Invoke(SaveListenerAndReturn(&seen, configs)));
    EXPECT_CALL(*mService, unregisterConfigListener(_))
            .WillOnce(Return(ByMove(ndk::ScopedAStatus::ok())));
    EXPECT_CALL(*mService, getGlobalSchedulingProperties(ElementsAre(1, 2), ElementsAre(0, 9), _))
            .WillOnce(Invoke([](const std::vector<int32_t>&, const std::vector<int32_t>&,
                                std::vector<int32_t>* out) {
                *out = {7, 0};
                return ndk::ScopedAStatus::ok();
            }));

    SchedulingDecision decision;
    ASSERT_TRUE(mProxy->getSchedulingDecision(10001, 1000, -7, 3, &decision).isOk());
    EXPECT_TRUE(decision.isAllowed);
    EXPECT_EQ(-2147483647 - 1, decision.effectivePriority);
    EXPECT_TRUE(mProxy->triggerInferenceCallback(1, -1, 2, 3, 2147483647).isOk());

    auto listener = ndk::SharedRefBase::make<StrictMock<MockConfigChangeListener>>();
    std::vector<SchedulingConfig> returned;
    ASSERT_TRUE(mProxy->registerConfigListener(listener, {5, 6, 5, -1}, &returned).isOk());
    EXPECT_EQ(configs, returned);
    ASSERT_NE(nullptr, seen);
    EXPECT_TRUE(seen->isRemote());

    EXPECT_CALL(*listener, onConfigChanged(ElementsAre(Config(9, 1, true, true))))
            .WillOnce(Return(ByMove(ndk::ScopedAStatus::ok())));
    PushConfigs(seen, {Config(9, 1, true, true)});

    EXPECT_TRUE(mProxy->unregisterConfigListener(listener).isOk());
    std::vector<int32_t> values;
    ASSERT_TRUE(mProxy->getGlobalSchedulingProperties({1, 2}, {0, 9}, &values).isOk());
    EXPECT_EQ((std::vector<int32_t>{7, 0}), values);
    int32_t version = 0;
    ASSERT_TRUE(mProxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(1, version);
}

TEST_F(HostBinderTest, CallsRunOnABinderThreadNotTheCallers) {
    std::thread::id ranOn;
    bool onBinderThread = false;
    EXPECT_CALL(*mService, getSchedulingDecision(_, _, _, _, _))
            .WillOnce(Invoke([&](int32_t, int32_t, int32_t, int32_t, SchedulingDecision*) {
                ranOn = std::this_thread::get_id();
                onBinderThread = AHostBinder_isBinderThread();
                return ndk::ScopedAStatus::ok();
            }));
    SchedulingDecision decision;
    ASSERT_TRUE(mProxy->getSchedulingDecision(1, 2, 3, 4, &decision).isOk());
    EXPECT_NE(std::this_thread::get_id(), ranOn);
    EXPECT_TRUE(onBinderThread);
    EXPECT_FALSE(AHostBinder_isBinderThread());
}

TEST_F(HostBinderTest, OnewayCallReturnsBeforeTheTargetFinishes) {
    Gate gate;
    bool finished = false;
    EXPECT_CALL(*mService, triggerInferenceCallback(0, 1, 2, 3, 4))
            .WillOnce(Invoke([&](int32_t, int32_t, int32_t, int32_t, int32_t) {
                gate.Wait();
                finished = true;
                return ndk::ScopedAStatus::ok();
            }));
    EXPECT_TRUE(mProxy->triggerInferenceCallback(0, 1, 2, 3, 4).isOk());
    gate.Open();  // the call returned while its target was still blocked
    AHostBinder_waitForIdle();
    EXPECT_TRUE(finished);
}

TEST_F(HostBinderTest, OnewayCallsToOneObjectRunInSubmissionOrder) {
    constexpr int kCalls = 500;
    std::vector<int32_t> order;
    EXPECT_CALL(*mService, triggerInferenceCallback(_, _, _, _, _))
            .Times(kCalls)
            .WillRepeatedly(Invoke([&](int32_t, int32_t, int32_t, int32_t, int32_t extra) {
                order.push_back(extra);  // oneway calls to one object never overlap
                return ndk::ScopedAStatus::ok();
            }));
    for (int i = 0; i < kCalls; i++) {
        ASSERT_TRUE(mProxy->triggerInferenceCallback(0, 0, 0, 0, i).isOk());
    }
    AHostBinder_waitForIdle();
    ASSERT_EQ(static_cast<size_t>(kCalls), order.size());
    for (int i = 0; i < kCalls; i++) EXPECT_EQ(i, order[static_cast<size_t>(i)]);
}

TEST_F(HostBinderTest, APassedObjectArrivesAsTheSameProxyEveryTime) {
    // The service keeps what it was given, as a real one keeps its listeners.
    std::vector<std::shared_ptr<IConfigChangeListener>> registered;
    std::vector<std::shared_ptr<IConfigChangeListener>> unregistered;
    EXPECT_CALL(*mService, registerConfigListener(_, _, _))
            .Times(2)
            .WillRepeatedly(Invoke([&](const std::shared_ptr<IConfigChangeListener>& l,
                                       const std::vector<int32_t>&, std::vector<SchedulingConfig>*) {
                registered.push_back(l);
                return ndk::ScopedAStatus::ok();
            }));
    EXPECT_CALL(*mService, unregisterConfigListener(_))
            .WillOnce(Invoke([&](const std::shared_ptr<IConfigChangeListener>& l) {
                unregistered.push_back(l);
                return ndk::ScopedAStatus::ok();
            }));
    auto listener = ndk::SharedRefBase::make<StrictMock<MockConfigChangeListener>>();
    std::vector<SchedulingConfig> out;
    ASSERT_TRUE(mProxy->registerConfigListener(listener, {1}, &out).isOk());
    ASSERT_TRUE(mProxy->registerConfigListener(listener, {2}, &out).isOk());
    ASSERT_TRUE(mProxy->unregisterConfigListener(listener).isOk());
    ASSERT_EQ(2u, registered.size());
    ASSERT_EQ(1u, unregistered.size());
    EXPECT_EQ(registered[0]->asBinder(), registered[1]->asBinder());
    EXPECT_EQ(registered[0]->asBinder(), unregistered[0]->asBinder());
    EXPECT_NE(listener->asBinder(), registered[0]->asBinder());
}

// A listener that reports its destruction.
class TrackedListener : public BnConfigChangeListener {
  public:
    TrackedListener(bool* destroyed, int* calls) : mDestroyed(destroyed), mCalls(calls) {}
    ~TrackedListener() override { *mDestroyed = true; }
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>&) override {
        (*mCalls)++;
        return ndk::ScopedAStatus::ok();
    }

  private:
    bool* mDestroyed;
    int* mCalls;
};

TEST_F(HostBinderTest, ALocalObjectLivesWhileTheOtherSideHoldsAProxy) {
    bool destroyed = false;
    int calls = 0;
    std::shared_ptr<IConfigChangeListener> held;
    EXPECT_CALL(*mService, registerConfigListener(_, _, _))
            .WillOnce(Invoke(SaveListenerAndReturn(&held, {})));
    {
        auto listener = ndk::SharedRefBase::make<TrackedListener>(&destroyed, &calls);
        std::vector<SchedulingConfig> out;
        ASSERT_TRUE(mProxy->registerConfigListener(listener, {1}, &out).isOk());
    }
    EXPECT_FALSE(destroyed);
    PushConfigs(held, {Config(1, 0, true, true)});
    EXPECT_EQ(1, calls);
    held.reset();
    AHostBinder_waitForIdle();
    EXPECT_TRUE(destroyed);
}

TEST_F(HostBinderTest, AKilledServiceFailsWithDeadObjectAndIsNoLongerFound) {
    KillService(mService);
    SchedulingDecision decision;
    ndk::ScopedAStatus status = mProxy->getSchedulingDecision(1, 2, 3, 4, &decision);
    EXPECT_EQ(EX_TRANSACTION_FAILED, status.getExceptionCode());
    EXPECT_EQ(STATUS_DEAD_OBJECT, status.getStatus());
    EXPECT_EQ(-32, status.getStatus());
    EXPECT_EQ(STATUS_DEAD_OBJECT, mProxy->triggerInferenceCallback(0, 0, 0, 0, 0).getStatus());
    EXPECT_FALSE(AIBinder_isAlive(mProxy->asBinder().get()));
    EXPECT_EQ(nullptr, LookUpService());

    auto replacement = ndk::SharedRefBase::make<StrictMock<MockVxScheduling>>();
    RegisterService(replacement);
    EXPECT_CALL(*replacement, getSchedulingDecision(1, 2, 3, 4, _))
            .WillOnce(Return(ByMove(ndk::ScopedAStatus::ok())));
    std::shared_ptr<IVxScheduling> fresh = LookUpService();
    ASSERT_NE(nullptr, fresh);
    EXPECT_TRUE(fresh->getSchedulingDecision(1, 2, 3, 4, &decision).isOk());
    EXPECT_EQ(STATUS_DEAD_OBJECT, mProxy->getSchedulingDecision(1, 2, 3, 4, &decision).getStatus());
}

struct StatusCase {
    const char* name;
    std::function<ndk::ScopedAStatus()> make;
    binder_exception_t exception;
    binder_status_t status;
    int32_t serviceSpecific;
    std::string message;
};

TEST_F(HostBinderTest, StatusesTravelThroughTheReplyIntact) {
    const std::vector<StatusCase> cases = {
            {"unknown transaction",
             [] { return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); },
             EX_TRANSACTION_FAILED, -74, 0, ""},
            {"failed transaction", [] { return ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE); },
             EX_TRANSACTION_FAILED, STATUS_BAD_VALUE, 0, ""},
            {"service specific",
             [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(5, "boom"); },
             EX_SERVICE_SPECIFIC, STATUS_OK, 5, "boom"},
            {"exception",
             [] {
                 return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                         "bad uid");
             },
             EX_ILLEGAL_ARGUMENT, STATUS_OK, 0, "bad uid"},
            {"ok", [] { return ndk::ScopedAStatus::ok(); }, EX_NONE, STATUS_OK, 0, ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CALL(*mService, getGlobalSchedulingProperties(_, _, _))
                .WillOnce(Invoke([&](const std::vector<int32_t>&, const std::vector<int32_t>&,
                                     std::vector<int32_t>*) { return c.make(); }));
        std::vector<int32_t> values;
        ndk::ScopedAStatus status = mProxy->getGlobalSchedulingProperties({1}, {0}, &values);
        ASSERT_NE(nullptr, status.get());
        EXPECT_EQ(c.exception, status.getExceptionCode());
        EXPECT_EQ(c.status, status.getStatus());
        EXPECT_EQ(c.serviceSpecific, status.getServiceSpecificError());
        EXPECT_EQ(c.message, status.getMessage());
    }
}

TEST_F(HostBinderTest, ATransactionCodeTheTargetDoesNotKnowGivesUnknownTransaction) {
    ndk::SpAIBinder binder = mProxy->asBinder();
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder.get(), &in));
    AParcel* out = nullptr;
    EXPECT_EQ(STATUS_UNKNOWN_TRANSACTION,
              AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION + 77, &in, &out, 0));
    EXPECT_EQ(nullptr, in);
    EXPECT_EQ(nullptr, out);
}

TEST_F(HostBinderTest, AMalformedRequestIsRejectedByTheStub) {
    // getGlobalSchedulingProperties with a key array that claims more
    // elements than the parcel holds.
    ndk::SpAIBinder binder = mProxy->asBinder();
    AParcel* in = nullptr;
    ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder.get(), &in));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(in, 1000000));
    AParcel* out = nullptr;
    EXPECT_EQ(STATUS_BAD_VALUE,
              AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION + 4, &in, &out, 0));
}

ndk::ScopedAParcel ParcelOf(const std::vector<int32_t>& words) {
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_OK,
              AParcel_unmarshal(parcel.get(), reinterpret_cast<const uint8_t*>(words.data()),
                                words.size() * sizeof(int32_t)));
    EXPECT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
    return parcel;
}

TEST(ParcelTest, MalformedInputGivesAnErrorStatus) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
        std::function<binder_status_t(const AParcel*)> read;
    };
    auto readInts = [](const AParcel* p) {
        std::vector<int32_t> v;
        return ndk::AParcel_readVector(p, &v);
    };
    auto readConfigs = [](const AParcel* p) {
        std::vector<SchedulingConfig> v;
        return ndk::AParcel_readVector(p, &v);
    };
    auto readStatus = [](const AParcel* p) {
        ndk::ScopedAStatus status;
        return AParcel_readStatusHeader(p, status.getR());
    };
    auto readBinder = [](const AParcel* p) {
        ndk::SpAIBinder binder;
        return AParcel_readStrongBinder(p, binder.getR());
    };
    auto readDecision = [](const AParcel* p) {
        SchedulingDecision d;
        return d.readFromParcel(p);
    };
    const std::vector<Case> cases = {
            {"empty int",
             {},
             [](const AParcel* p) {
                 int32_t v;
                 return AParcel_readInt32(p, &v);
             }},
            {"truncated int64",
             {1},
             [](const AParcel* p) {
                 int64_t v;
                 return AParcel_readInt64(p, &v);
             }},
            {"negative array length", {-5}, readInts},
            {"oversized array length", {0x7fffffff, 1, 2}, readInts},
            {"array longer than the parcel", {3, 1, 2}, readInts},
            {"null array where one is required", {-1}, readInts},
            {"parcelable count beyond the parcel", {1000000, 1}, readConfigs},
            {"negative parcelable count", {-2}, readConfigs},
            {"truncated parcelable", {1, 1, 20, 7}, readConfigs},
            {"null parcelable", {0, 8}, readDecision},
            {"negative parcelable size", {1, -8}, readDecision},
            {"status header without message", {EX_SERVICE_SPECIFIC}, readStatus},
            {"status message longer than the parcel", {EX_ILLEGAL_STATE, 1000}, readStatus},
            {"service-specific status without code", {EX_SERVICE_SPECIFIC, 0, 0}, readStatus},
            {"binder without object", {1, 0}, readBinder},
            {"binder of unknown kind", {7, 0}, readBinder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel = ParcelOf(c.words);
        EXPECT_NE(STATUS_OK, c.read(parcel.get()));
    }
}

TEST(ParcelTest, ValuesRoundTripAndReadsPastTheEndFail) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), -3));
    ASSERT_EQ(STATUS_OK, AParcel_writeBool(parcel.get(), true));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt64(parcel.get(), 1LL << 40));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeString(parcel.get(), std::string("abcd")));
    ASSERT_EQ(STATUS_OK, ndk::AParcel_writeVector(parcel.get(), std::vector<int32_t>{}));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
    int32_t i = 0;
    bool b = false;
    int64_t l = 0;
    std::string s;
    std::vector<int32_t> v = {9};
    EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &i));
    EXPECT_EQ(STATUS_OK, AParcel_readBool(parcel.get(), &b));
    EXPECT_EQ(STATUS_OK, AParcel_readInt64(parcel.get(), &l));
    EXPECT_EQ(STATUS_OK, ndk::AParcel_readString(parcel.get(), &s));
    EXPECT_EQ(STATUS_OK, ndk::AParcel_readVector(parcel.get(), &v));
    EXPECT_EQ(-3, i);
    EXPECT_TRUE(b);
    EXPECT_EQ(1LL << 40, l);
    EXPECT_EQ("abcd", s);
    EXPECT_TRUE(v.empty());
    EXPECT_NE(STATUS_OK, AParcel_readInt32(parcel.get(), &i));
    EXPECT_EQ(STATUS_BAD_VALUE, AParcel_setDataPosition(parcel.get(), -1));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 1 << 20));
    EXPECT_NE(STATUS_OK, AParcel_readInt32(parcel.get(), &i));
}

}  // namespace
}  // namespace zvr::cerulix::testing
