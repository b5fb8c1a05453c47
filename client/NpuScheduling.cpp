#define LOG_TAG "VxScheduling_Client"

#include <cerulix_scheduling/NpuScheduling.h>

#include <cstdint>
#include <new>
#include <vector>

#include "SchedulingClient.h"
#include "Tracing.h"

using zvr::cerulix::scheduling::SchedulingClient;

// The record behind a session handle: filled once at acquire, never modified, freed at
// release. It carries the handle type's tag, so handles need no casts.
struct NpuSchedulingSession {
    int32_t uid;                // as passed to acquire; -1 stays -1
    int32_t priority;           // the requested priority
    int32_t effectivePriority;  // the priority the decision granted
};

namespace {
using SessionContext = NpuSchedulingSession;
}  // namespace

extern "C" {

int NpuSchedulingAcquireSession(int uid, int priority, int reason,
                                NpuSchedulingSessionHandle* outHandle) {
    vxscheduling::TraceScope trace(
            "int NpuSchedulingAcquireSession(int, int, int, NpuSchedulingSessionHandle *)");
    int result = -1;
    if (outHandle != nullptr) {
        const std::pair<SchedulingClient::AllowFlag, SchedulingClient::Priority> decision =
                SchedulingClient::GetInstance().GetSchedulingDecision(uid, priority, reason);
        SessionContext* session = nullptr;
        if (decision.first == 0) {
            LOG(WARNING) << "Scheduling denied for uid: " << uid;
        } else {
            // The one allocation that may fail without ending the process. A granted
            // decision is not withdrawn when it does.
            session = new (std::nothrow) SessionContext{uid, priority, decision.second};
            if (session == nullptr) {
                LOG(ERROR) << "Failed to allocate SessionContext for uid: " << uid;
            } else {
                VX_DLOG(INFO) << "Session acquired for uid: " << uid << ", priority: " << priority
                              << ", reason: " << reason
                              << ", effective priority: " << session->effectivePriority;
                result = 0;
            }
        }
        *outHandle = session;
    }
    return result;
}

int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle handle, int* outPriority) {
    vxscheduling::TraceScope trace(
            "int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle, int *)");
    int result = -1;
    if (handle != nullptr && outPriority != nullptr) {
        *outPriority = handle->effectivePriority;
        result = 0;
    }
    return result;
}

int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle handle, int inferenceResult) {
    vxscheduling::TraceScope trace("int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle, int)");
    int result = -1;
    if (handle != nullptr) {
        SessionContext* session = handle;
        VX_DLOG(INFO) << "Releasing session for uid: " << session->uid
                      << ", inferenceResult: " << inferenceResult;
        // Reports nothing back; its failures are logged by the client.
        SchedulingClient::GetInstance().TriggerInferenceCallback(
                SchedulingClient::INFERENCE_END, session->uid, session->priority,
                session->effectivePriority, inferenceResult);
        delete session;
        result = 0;
    }
    return result;
}

int NpuSchedulingEnableLocalCache(const int* uids, int count) {
    vxscheduling::TraceScope trace("int NpuSchedulingEnableLocalCache(const int *, int)");
    int result = -1;
    if (uids == nullptr || count <= 0) {
        LOG(ERROR) << "Invalid arguments for NpuSchedulingEnableLocalCache";
    } else {
        // The copy comes from the ordinary allocator. Built without exception support,
        // the library cannot turn a failure to get that memory into a result code: as for
        // every ordinary allocation here (all but the session record), the allocator's
        // failure handling ends the process, before the client has been touched. The list
        // lives only until the end of this block, inside the trace section.
        const std::vector<int32_t> list(uids, uids + count);
        if (SchedulingClient::GetInstance().EnableLocalCache(list)) {
            result = 0;
        } else {
            LOG(ERROR) << "Failed to enable local cache for NPU Scheduling";
            result = -2;
        }
    }
    return result;
}

int NpuSchedulingDisableLocalCache(void) {
    vxscheduling::TraceScope trace("int NpuSchedulingDisableLocalCache()");
    int result = 0;
    if (!SchedulingClient::GetInstance().DisableLocalCache()) {
        LOG(WARNING) << "Local cache was not enabled or failed to disable.";
        result = -1;
    }
    return result;
}

int NpuSchedulingIsStrictUidTrackingEnabled(int* outEnabled) {
    vxscheduling::TraceScope trace("int NpuSchedulingIsStrictUidTrackingEnabled(int *)");
    int result = -1;
    if (outEnabled != nullptr) {
        *outEnabled = SchedulingClient::GetInstance().GetGlobalProperties().strictUidTracking ? 1 : 0;
        result = 0;
    }
    return result;
}

}  // extern "C"
