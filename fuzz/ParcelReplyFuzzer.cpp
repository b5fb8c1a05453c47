// Feeds arbitrary bytes to the host binder's parcel reading as if they were the
// service's reply. The first byte chooses the path, the rest is the reply:
//   - read directly: the parcel holds the bytes (and one binder object, so that a strong
//     binder in them can resolve) and the readers a reply goes through run on it;
//   - as a reply: an in-process object registered as the service answers every call with
//     the bytes, and the generated proxy, or the library through its C functions, reads
//     them.
// Nothing is checked beyond the documented result codes: the sanitizers are the oracle.

#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <cerulix_scheduling/NpuScheduling.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"

namespace zvr::cerulix::fuzzing {
namespace {

// The reply the registered object gives; set by the fuzzing thread before each call,
// read on a binder thread while that call is under way.
struct Reply {
    const uint8_t* data = nullptr;
    size_t size = 0;
    binder_status_t transactionStatus = STATUS_OK;
};
Reply gReply;

binder_status_t AnswerWithReply(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
    if (gReply.transactionStatus != STATUS_OK) return gReply.transactionStatus;
    return AParcel_unmarshal(out, gReply.data, gReply.size);
}

void* NoData(void*) {
    return nullptr;
}
void NoDestroy(void*) {}

// An object of the service's interface that answers with raw bytes.
AIBinder* RawService() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define(IVxScheduling::descriptor, NoData, NoDestroy, AnswerWithReply);
    static AIBinder* binder = AIBinder_new(clazz, nullptr);
    return binder;
}

// A parcel that holds one binder object, then the bytes (as words, the last one padded with
// zeros), read from the bytes' start.
ndk::ScopedAParcel ParcelOf(const uint8_t* data, size_t size) {
    ndk::ScopedAParcel parcel(AParcel_create());
    AParcel_writeStrongBinder(parcel.get(), RawService());
    const int32_t start = AParcel_getDataPosition(parcel.get());
    for (size_t i = 0; i < size; i += 4) {
        int32_t word = 0;
        std::memcpy(&word, data + i, std::min<size_t>(4, size - i));
        if (AParcel_writeInt32(parcel.get(), word) != STATUS_OK) break;
    }
    AParcel_setDataPosition(parcel.get(), start);
    return parcel;
}

// Each reader from the start, then a reply's readers one after another.
void ReadDirectly(const uint8_t* data, size_t size) {
    for (int reader = 0; reader < 7; ++reader) {
        ndk::ScopedAParcel parcel = ParcelOf(data, size);
        switch (reader) {
            case 0: {
                ndk::ScopedAStatus status;
                if (AParcel_readStatusHeader(parcel.get(), status.getR()) == STATUS_OK) {
                    (void)AStatus_getMessage(status.get());
                    (void)AStatus_getStatus(status.get());
                    (void)AStatus_getServiceSpecificError(status.get());
                }
                break;
            }
            case 1: {
                SchedulingDecision decision;
                (void)decision.readFromParcel(parcel.get());
                break;
            }
            case 2: {
                std::vector<int32_t> values;
                (void)ndk::AParcel_readVector(parcel.get(), &values);
                break;
            }
            case 3: {
                std::vector<SchedulingConfig> configs;
                (void)ndk::AParcel_readVector(parcel.get(), &configs);
                break;
            }
            case 4: {
                ndk::SpAIBinder binder;
                (void)AParcel_readStrongBinder(parcel.get(), binder.getR());
                ndk::SpAIBinder nullable;
                (void)AParcel_readNullableStrongBinder(parcel.get(), nullable.getR());
                break;
            }
            case 5: {
                std::shared_ptr<IConfigChangeListener> listener;
                (void)IConfigChangeListener::readFromParcel(parcel.get(), &listener);
                std::string text;
                (void)ndk::AParcel_readString(parcel.get(), &text);
                break;
            }
            default: {
                ndk::ScopedAStatus status;
                if (AParcel_readStatusHeader(parcel.get(), status.getR()) != STATUS_OK) break;
                SchedulingDecision decision;
                (void)decision.readFromParcel(parcel.get());
                std::vector<SchedulingConfig> configs;
                (void)ndk::AParcel_readVector(parcel.get(), &configs);
                std::vector<int32_t> values;
                (void)ndk::AParcel_readVector(parcel.get(), &values);
                break;
            }
        }
    }
}

// A listener the proxy can pass along; never called.
class SilentListener
    : public aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener {
  public:
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>&) override {
        return ndk::ScopedAStatus::ok();
    }
};

// The bytes as the reply to one operation, read by the generated proxy.
void ReadThroughProxy(int operation) {
    const std::shared_ptr<IVxScheduling> service = IVxScheduling::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(ServiceInstanceName().c_str())));
    FUZZ_CHECK(service != nullptr);
    switch (operation) {
        case 0: {
            SchedulingDecision decision;
            (void)service->getSchedulingDecision(10001, 0, 5, 1, &decision);
            break;
        }
        case 1:
            (void)service->triggerInferenceCallback(1, 10001, 5, 6, 0);
            break;
        case 2: {
            std::vector<SchedulingConfig> configs;
            (void)service->registerConfigListener(ndk::SharedRefBase::make<SilentListener>(),
                                                  {10001, 10002}, &configs);
            break;
        }
        case 3:
            (void)service->unregisterConfigListener(ndk::SharedRefBase::make<SilentListener>());
            break;
        case 4: {
            std::vector<int32_t> values;
            (void)service->getGlobalSchedulingProperties({1}, {0}, &values);
            break;
        }
        default: {
            int32_t version = 0;
            (void)service->getInterfaceVersion(&version);
            break;
        }
    }
}

// The bytes as the reply the library gets for what one C function asks.
void ReadThroughLibrary(int function) {
    switch (function) {
        case 0: {
            NpuSchedulingSessionHandle handle = nullptr;
            const int rc = NpuSchedulingAcquireSession(10001, 5, 1, &handle);
            FUZZ_CHECK(rc == 0 || rc == -1);
            if (rc == 0) FUZZ_CHECK(NpuSchedulingReleaseSession(handle, 0) == 0);
            break;
        }
        case 1: {
            const int uids[] = {10001, -1, 10001};
            const int rc = NpuSchedulingEnableLocalCache(uids, 3);
            FUZZ_CHECK(rc == 0 || rc == -2);
            const int disabled = NpuSchedulingDisableLocalCache();
            FUZZ_CHECK(disabled == 0 || disabled == -1);
            break;
        }
        default: {
            int enabled = -1;
            FUZZ_CHECK(NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0);
            FUZZ_CHECK(enabled == 0 || enabled == 1);
            ResetGlobalProperties();
            break;
        }
    }
}

}  // namespace
}  // namespace zvr::cerulix::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvr::cerulix::fuzzing::QuietLogWithDebugLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zvr::cerulix::fuzzing;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data, --size;
    if (selector < 64) {
        ReadDirectly(data, size);
        return 0;
    }
    // A transport failure now and then, instead of a reply.
    gReply = Reply{data, size, selector == 0xff ? STATUS_FAILED_TRANSACTION : STATUS_OK};
    AServiceManager_addService(RawService(), ServiceInstanceName().c_str());
    if (selector < 160) {
        ReadThroughProxy(selector % 6);
    } else {
        ReadThroughLibrary(selector % 3);
    }
    // The library path may have enabled the cache or stored a proxy: start afresh.
    ResetClient();
    gReply = Reply{};
    return 0;
}
