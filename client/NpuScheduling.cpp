#include <cerulix_scheduling/NpuScheduling.h>

#include <cstdint>
#include <new>
#include <vector>

#include "SchedulingClient.h"
#include "TraceSections.h"
#include "Tracing.h"

namespace scheduling = zvr::cerulix::scheduling;
using scheduling::SchedulingClient;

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

// Each function opens its trace section first; the section closes as the function
// returns, on every path, after all its other work.
extern "C" {

int NpuSchedulingAcquireSession(int uid, int priority, int reason,
                                NpuSchedulingSessionHandle* outHandle) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingAcquireSessionSection);
    if (outHandle == nullptr) {
        return NPU_SCHEDULING_INVALID_ARGUMENT;
    }
    const std::pair<SchedulingClient::AllowFlag, SchedulingClient::Priority> decision =
            SchedulingClient::GetInstance().GetSchedulingDecision(uid, priority, reason);
    if (decision.first == 0) {
        LOG(WARNING) << "Scheduling denied for uid: " << uid;
        *outHandle = nullptr;
        return NPU_SCHEDULING_DENIED;
    }
    // The one allocation that may fail without ending the process. A granted decision is
    // not withdrawn when it does.
    SessionContext* session = new (std::nothrow) SessionContext{uid, priority, decision.second};
    *outHandle = session;
    if (session == nullptr) {
        LOG(ERROR) << "Failed to allocate SessionContext for uid: " << uid;
        return NPU_SCHEDULING_FAILED;
    }
    VX_DLOG(INFO) << "Session acquired for uid: " << uid << ", priority: " << priority
                  << ", reason: " << reason
                  << ", effective priority: " << session->effectivePriority;
    return NPU_SCHEDULING_OK;
}

int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle handle, int* outPriority) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingGetEffectivePrioritySection);
    if (handle == nullptr || outPriority == nullptr) {
        return NPU_SCHEDULING_INVALID_ARGUMENT;
    }
    *outPriority = handle->effectivePriority;
    return NPU_SCHEDULING_OK;
}

int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle handle, int inferenceResult) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingReleaseSessionSection);
    if (handle == nullptr) {
        return NPU_SCHEDULING_INVALID_ARGUMENT;
    }
    SessionContext* session = handle;
    VX_DLOG(INFO) << "Releasing session for uid: " << session->uid
                  << ", inferenceResult: " << inferenceResult;
    // Reports nothing back; its failures are logged by the client.
    SchedulingClient::GetInstance().TriggerInferenceCallback(
            SchedulingClient::INFERENCE_END, session->uid, session->priority,
            session->effectivePriority, inferenceResult);
    delete session;
    return NPU_SCHEDULING_OK;
}

int NpuSchedulingEnableLocalCache(const int* uids, int count) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingEnableLocalCacheSection);
    if (uids == nullptr || count <= 0) {
        LOG(ERROR) << "Invalid arguments for NpuSchedulingEnableLocalCache";
        return NPU_SCHEDULING_INVALID_ARGUMENT;
    }
    // The copy comes from the ordinary allocator. Built without exception support, the
    // library cannot turn a failure to get that memory into a result code: as for every
    // ordinary allocation here (all but the session record), the allocator's failure
    // handling ends the process, before the client has been touched. The list is freed
    // before the trace section closes.
    const std::vector<int32_t> list(uids, uids + count);
    if (!SchedulingClient::GetInstance().EnableLocalCache(list)) {
        LOG(ERROR) << "Failed to enable local cache for NPU Scheduling";
        return NPU_SCHEDULING_CACHE_NOT_ENABLED;
    }
    return NPU_SCHEDULING_OK;
}

int NpuSchedulingDisableLocalCache(void) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingDisableLocalCacheSection);
    if (!SchedulingClient::GetInstance().DisableLocalCache()) {
        LOG(WARNING) << "Local cache was not enabled or failed to disable.";
        return NPU_SCHEDULING_FAILED;
    }
    return NPU_SCHEDULING_OK;
}

int NpuSchedulingIsStrictUidTrackingEnabled(int* outEnabled) {
    vxscheduling::TraceScope trace(scheduling::kNpuSchedulingIsStrictUidTrackingEnabledSection);
    if (outEnabled == nullptr) {
        return NPU_SCHEDULING_INVALID_ARGUMENT;
    }
    *outEnabled = SchedulingClient::GetInstance().GetGlobalProperties().strictUidTracking ? 1 : 0;
    return NPU_SCHEDULING_OK;
}

}  // extern "C"
