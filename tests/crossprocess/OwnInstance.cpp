// The cross-process cases through a client of the test's own, as a device runs them: the
// device's service holds the library's name, so the service process registers only its
// control, under an instance of the test's own, and the client's lookup asks that control
// for the scheduling service. The exported functions' client would look up the device's
// service: this executable never calls them.

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <memory>

#include "LibraryUnderTest.h"
#include "SchedulingClient.h"
#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_scheduling/NpuScheduling.h"

namespace zvr::cerulix::crossprocess {
namespace {

using scheduling::SchedulingClient;

constexpr char kInstance[] = "crossprocess_device_test";

// Answers every lookup, whatever name the client asks for, with the scheduling service of
// the control registered under kInstance; null when there is none.
AIBinder* FindThroughControl(const char* /*name*/) {
    const ndk::SpAIBinder binder(
            AServiceManager_checkService(reference::ControlInstanceName(kInstance).c_str()));
    const std::shared_ptr<reference::IReferenceControl> control =
            reference::IReferenceControl::fromBinder(binder);
    ndk::SpAIBinder service;
    if (control == nullptr || !control->getSchedulingService(&service).isOk()) return nullptr;
    // The caller adopts a reference of its own; `service` drops the one it holds.
    AIBinder_incStrong(service.get());
    return service.get();
}

// One for the whole run, made at first use and never destroyed, as the exported functions'
// client is.
SchedulingClient& Client() {
    static SchedulingClient* const client = new SchedulingClient(FindThroughControl);
    return *client;
}

}  // namespace

const char* ServiceProcessInstance() {
    return kInstance;
}

int AcquireAndRelease(int32_t uid, int32_t priority) {
    const auto [allowed, effective] = Client().GetSchedulingDecision(uid, priority, 0);
    if (allowed == 0) return NPU_SCHEDULING_DENIED;
    Client().TriggerInferenceCallback(SchedulingClient::INFERENCE_END, uid, priority, effective, 0);
    return effective;
}

int EnableLocalCache(const std::vector<int32_t>& uids) {
    return Client().EnableLocalCache(uids) ? NPU_SCHEDULING_OK : NPU_SCHEDULING_CACHE_NOT_ENABLED;
}

int DisableLocalCache() {
    return Client().DisableLocalCache() ? NPU_SCHEDULING_OK : NPU_SCHEDULING_FAILED;
}

bool StrictUidTracking() {
    return Client().GetGlobalProperties().strictUidTracking;
}

}  // namespace zvr::cerulix::crossprocess
