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
 * own state. They never throw and never start threads. They return the result codes
 * below: NPU_SCHEDULING_OK (0) on success, -1 for an invalid argument, a denial or a
 * failure, and -2 only from NpuSchedulingEnableLocalCache.
 *
 * Waiting for the service: the calls that reach the scheduling service make blocking
 * binder calls to it, on the caller's thread, and return when it answers or the call
 * fails; none of them has a timeout.
 * - NpuSchedulingAcquireSession of a UID that the local cache does not hold asks the
 *   service for the decision (a blocking call). For a UID the cache holds it makes no
 *   decision call: a denial waits for nothing; an allowance sends the service a oneway
 *   start notification, which does not wait for the service itself but may wait for the
 *   library's connection lock (below).
 * - NpuSchedulingReleaseSession sends a oneway end notification, likewise.
 * - NpuSchedulingEnableLocalCache and NpuSchedulingDisableLocalCache make a blocking
 *   registration or unregistration call.
 * - NpuSchedulingIsStrictUidTrackingEnabled makes a blocking call, and waits for other
 *   threads' attempts, only until the property is settled; then it waits for nothing.
 * - NpuSchedulingGetEffectivePriority never waits.
 * Every call that talks to the service first takes the library's connection lock, which
 * is held across the service manager's lookup (when the library holds no connection, for
 * instance after a failed call) and across the unregistration that an enable overtaken by
 * a disable sends; such a call waits that long as well. Decision calls, notifications and
 * registrations run with no lock of the library held, so they hold up no other thread.
 *
 * Service restarts: the library notices that the service went away only when a decision
 * or notification call fails, and then looks it up again at the next call. The local
 * cache is not told: it stays enabled and keeps its records, and cached UIDs are still
 * decided from them, but the library does not register its listener with the restarted
 * service, so the records are no longer updated until NpuSchedulingEnableLocalCache is
 * called again (which registers it with the running service and merges its answer).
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

/*
 * Result codes. The values are fixed; several names share -1, so the value alone does not
 * tell which condition occurred. Each function below says which codes it returns.
 */
#define NPU_SCHEDULING_OK 0
/* A required pointer is null, or a count is not positive. */
#define NPU_SCHEDULING_INVALID_ARGUMENT (-1)
/* The UID may not run now; also when no decision could be obtained from the service. */
#define NPU_SCHEDULING_DENIED (-1)
/* The call could not do its work (see the function). */
#define NPU_SCHEDULING_FAILED (-1)
/* NpuSchedulingEnableLocalCache only: the cache could not be enabled. */
#define NPU_SCHEDULING_CACHE_NOT_ENABLED (-2)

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
 * Returns NPU_SCHEDULING_OK and stores a new handle in *outHandle when allowed. Returns
 * NPU_SCHEDULING_DENIED when denied or when the decision could not be obtained, and
 * NPU_SCHEDULING_FAILED when the session record could not be allocated; *outHandle is
 * then set to null (overwriting whatever it held). Returns NPU_SCHEDULING_INVALID_ARGUMENT
 * without writing anything when outHandle is null.
 *
 * The caller must release every handle it receives exactly once.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingAcquireSession(int uid, int priority, int reason,
                                                      NpuSchedulingSessionHandle* outHandle);

/*
 * Stores the priority granted at acquire in *outPriority and returns NPU_SCHEDULING_OK.
 * The value never changes during the session. Returns NPU_SCHEDULING_INVALID_ARGUMENT
 * without writing when either argument is null.
 *
 * `handle` must be an open session; a released or foreign handle is not detected.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle handle,
                                                            int* outPriority);

/*
 * Tells the scheduling service that the session's inference ended with `inferenceResult`
 * and frees the session. Returns NPU_SCHEDULING_OK whether or not the service could be
 * told; returns NPU_SCHEDULING_INVALID_ARGUMENT for a null handle.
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
 * Returns NPU_SCHEDULING_OK on success, NPU_SCHEDULING_INVALID_ARGUMENT when `uids` is
 * null or `count` is not positive (the cache is left as it was), and
 * NPU_SCHEDULING_CACHE_NOT_ENABLED when the cache could not be enabled (the service could
 * not be reached or refused the registration, or a disable overtook the call). `uids` is
 * only read, and only during the call; it must hold `count` values.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingEnableLocalCache(const int* uids, int count);

/*
 * Switches the local decision cache off and empties it. Returns NPU_SCHEDULING_OK when it
 * was switched off (also when the service refused the unregistration), and
 * NPU_SCHEDULING_FAILED when it was not enabled or the service could not be reached.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingDisableLocalCache(void);

/*
 * Stores 1 in *outEnabled if the scheduling service tracks UIDs strictly, else 0, and
 * returns NPU_SCHEDULING_OK. The property is fetched from the service once per process
 * (with a bounded number of retries on later calls); until then, and if the service never
 * supplies it, the answer is 0. Until settled, the call may block on the service. Returns
 * NPU_SCHEDULING_INVALID_ARGUMENT without contacting anyone when outEnabled is null.
 */
NPU_SCHEDULING_EXPORT int NpuSchedulingIsStrictUidTrackingEnabled(int* outEnabled);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CERULIX_SCHEDULING_NPU_SCHEDULING_H */
