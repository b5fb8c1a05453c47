#pragma once

// The names of the library's trace sections: each is the traced function's full signature
// text, angle brackets included. Arrays of static storage, so that a TraceScope can be given
// one as the literal it keeps.

namespace zvr::cerulix::scheduling {

// The exported functions.
inline constexpr char kNpuSchedulingAcquireSessionSection[] =
        "int NpuSchedulingAcquireSession(int, int, int, NpuSchedulingSessionHandle *)";
inline constexpr char kNpuSchedulingGetEffectivePrioritySection[] =
        "int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle, int *)";
inline constexpr char kNpuSchedulingReleaseSessionSection[] =
        "int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle, int)";
inline constexpr char kNpuSchedulingEnableLocalCacheSection[] =
        "int NpuSchedulingEnableLocalCache(const int *, int)";
inline constexpr char kNpuSchedulingDisableLocalCacheSection[] =
        "int NpuSchedulingDisableLocalCache()";
inline constexpr char kNpuSchedulingIsStrictUidTrackingEnabledSection[] =
        "int NpuSchedulingIsStrictUidTrackingEnabled(int *)";

// The client's operations that connect to or call the service.
inline constexpr char kEnsureConnectionSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::EnsureConnection()";
inline constexpr char kGetSchedulingDecisionSection[] =
        "std::pair<AllowFlag, Priority> "
        "zvr::cerulix::scheduling::SchedulingClient::GetSchedulingDecision(int32_t, int32_t, "
        "int32_t)";
inline constexpr char kTriggerInferenceCallbackSection[] =
        "void zvr::cerulix::scheduling::SchedulingClient::TriggerInferenceCallback("
        "InferenceCallbackType, int32_t, int32_t, int32_t, int32_t)";
inline constexpr char kEnableLocalCacheSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::EnableLocalCache(const "
        "std::vector<int32_t> &)";
inline constexpr char kDisableLocalCacheSection[] =
        "bool zvr::cerulix::scheduling::SchedulingClient::DisableLocalCache()";
inline constexpr char kGetGlobalSchedulingPropertiesSection[] =
        "std::vector<int32_t> "
        "zvr::cerulix::scheduling::SchedulingClient::GetGlobalSchedulingProperties(const "
        "std::vector<int32_t> &, const std::vector<int32_t> &)";

}  // namespace zvr::cerulix::scheduling
