#ifndef CERULIX_SCHEDULING_NPU_SCHEDULING_H
#define CERULIX_SCHEDULING_NPU_SCHEDULING_H

/*
 * NPU scheduling client.
 *
 * A process that runs NPU inferences on behalf of apps brackets each inference with a
 * session: acquire before the inference (the scheduling service, or the local decision
 * cache, decides whether the app's UID may run now and at which priority), optionally
 * read the granted priority, and release after the inference with its result.
 *
 * All functions may be called from any thread at any time; the library serialises its
 * own state. They never throw and never start threads. Result codes: 0 success, -1
 * invalid argument, denial or failure, -2 only from NpuSchedulingEnableLocalCache.
 *
 * Lifetime: the library's process-wide state is made at first use and never destroyed,
 * and nothing of it runs at exit, so calls made while the process exits (from other
 * threads, or from exit handlers) behave as at any other time. The library is never
 * unloaded once loaded: dlclose leaves it, and its state, in place.
 */

#if defined(__GNUC__) || defined(__clang__)
#define NPU_SCHEDULING_EXPORT __attribute__((visibility("default")))
#else
#define NPU_SCHEDULING_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An open session. Opaque: callers never see or touch what it points at. A null handle
 * stands for no session. A handle is valid from a successful NpuSchedulingAcquireSession
 * until it is passed to NpuSchedulingReleaseSession; it belongs to the caller meanwhile.
 */
typedef struct NpuSchedulingSession* NpuSchedulingSessionHandle;

/*
 * Asks whether `uid` may run an inference now at `priority`, for `reason`. A uid of -1
 * stands for the calling process's own UID; the session keeps -1 as passed.
 *
 * Returns 0 and stores a new handle in *outHandle when allowed. Returns -1 when denied,
 * when the decision could not be obtained, or when the session record could not be
 * allocated; *outHandle is then set to null (overwriting whatever it held). Returns -1
 * without writing anything when outHandle is null.
 *
 * The caller must release every handle it receives exactly once.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingAcquireSession(int uid, int priority, int reason,
                                                      NpuSchedulingSessionHandle* outHandle);

/*
 * Stores the priority granted at acquire in *outPriority and returns 0. The value never
 * changes during the session. Returns -1 without writing when either argument is null.
 *
 * `handle` must be an open session; a released or foreign handle is not detected.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle handle,
                                                            int* outPriority);

/*
 * Tells the scheduling service that the session's inference ended with `inferenceResult`
 * and frees the session. Returns 0 whether or not the service could be told; returns -1
 * for a null handle.
 *
 * The handle is invalid afterwards. Do not release a handle twice, and do not release it
 * while another thread still uses it: release frees the record without synchronisation.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle handle,
                                                      int inferenceResult);

/*
 * Switches the local decision cache on for the `count` UIDs in `uids` (duplicates and -1
 * are passed on as given): the library registers with the service, keeps the per-UID
 * configuration it returns and later pushes, and answers decisions for those UIDs without
 * asking the service. May be called again to add UIDs. The service's updates arrive on
 * the process's binder threads: a process that enables the cache must run a binder thread
 * pool (ABinderProcess_startThreadPool), or the cached configuration is never updated.
 *
 * Returns 0 on success, -1 when `uids` is null or `count` is not positive (the cache is
 * left as it was), -2 when the cache could not be enabled. `uids` is only read, and only
 * during the call; it must hold `count` values.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingEnableLocalCache(const int* uids, int count);

/*
 * Switches the local decision cache off and empties it. Returns 0 when it was switched
 * off (also when the service refused the unregistration), -1 when it was not enabled or
 * the service could not be reached.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingDisableLocalCache(void);

/*
 * Stores 1 in *outEnabled if the scheduling service tracks UIDs strictly, else 0, and
 * returns 0. The property is fetched from the service once per process (with a bounded
 * number of retries on later calls); until then, and if the service never supplies it,
 * the answer is 0. Until settled, the call may block on the service. Returns -1 without
 * contacting anyone when outEnabled is null.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingIsStrictUidTrackingEnabled(int* outEnabled);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* CERULIX_SCHEDULING_NPU_SCHEDULING_H */
