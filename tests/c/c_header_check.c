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
    NpuSchedulingAcquireSession,     NpuSchedulingGetEffectivePriority,
    NpuSchedulingReleaseSession,     NpuSchedulingEnableLocalCache,
    NpuSchedulingDisableLocalCache,  NpuSchedulingIsStrictUidTrackingEnabled,
};
