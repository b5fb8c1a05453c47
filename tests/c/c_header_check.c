/*
 * The public header as a C caller sees it: it must compile as strict C on its own, and
 * its declarations must have the types that C callers link against.
 */
#include <cerulix_scheduling/NpuScheduling.h>

typedef int (*AcquireFn)(int, int, int, NpuSchedulingSessionHandle*);
typedef int (*GetPriorityFn)(NpuSchedulingSessionHandle, int*);
typedef int (*ReleaseFn)(NpuSchedulingSessionHandle, int);
typedef int (*EnableFn)(const int*, int);
typedef int (*DisableFn)(void);
typedef int (*StrictFn)(int*);

struct NpuSchedulingEntryPoints {
    AcquireFn acquire;
    GetPriorityFn getEffectivePriority;
    ReleaseFn release;
    EnableFn enableLocalCache;
    DisableFn disableLocalCache;
    StrictFn isStrictUidTrackingEnabled;
};

const struct NpuSchedulingEntryPoints kNpuSchedulingEntryPoints = {
        NpuSchedulingAcquireSession,    NpuSchedulingGetEffectivePriority,
        NpuSchedulingReleaseSession,    NpuSchedulingEnableLocalCache,
        NpuSchedulingDisableLocalCache, NpuSchedulingIsStrictUidTrackingEnabled,
};

/* The result codes keep the values callers were built against. */
#if __STDC_VERSION__ >= 201112L
_Static_assert(NPU_SCHEDULING_OK == 0, "NPU_SCHEDULING_OK");
_Static_assert(NPU_SCHEDULING_INVALID_ARGUMENT == -1, "NPU_SCHEDULING_INVALID_ARGUMENT");
_Static_assert(NPU_SCHEDULING_DENIED == -1, "NPU_SCHEDULING_DENIED");
_Static_assert(NPU_SCHEDULING_FAILED == -1, "NPU_SCHEDULING_FAILED");
_Static_assert(NPU_SCHEDULING_CACHE_NOT_ENABLED == -2, "NPU_SCHEDULING_CACHE_NOT_ENABLED");
#endif
