/*
 * Calls every function of the installed library from plain C, in a process with no
 * scheduling service: each call must come back with the answer the header promises for
 * that case. Exits 0 when all of them do.
 */
#include <cerulix_scheduling/NpuScheduling.h>

#include <stdio.h>

static int failures = 0;

static void expect(const char* what, int got, int want) {
    printf("%-56s %3d  %s\n", what, got, got == want ? "ok" : "UNEXPECTED");
    fflush(stdout); /* keep the order with the library's log lines on stderr */
    if (got != want) failures++;
}

int main(void) {
    NpuSchedulingSessionHandle handle = NULL;
    int priority = 0;
    int enabled = 7;
    const int uids[] = {10001, 10002};

    printf("no scheduling service is registered; the library logs why it cannot reach one\n");
    fflush(stdout);
    expect("NpuSchedulingAcquireSession (no service)",
           NpuSchedulingAcquireSession(10001, 50, 0, &handle), -1);
    expect("  handle left null", handle == NULL, 1);
    expect("NpuSchedulingAcquireSession (null out-handle)",
           NpuSchedulingAcquireSession(10001, 50, 0, NULL), -1);
    expect("NpuSchedulingGetEffectivePriority (null handle)",
           NpuSchedulingGetEffectivePriority(NULL, &priority), -1);
    expect("NpuSchedulingReleaseSession (null handle)", NpuSchedulingReleaseSession(NULL, 0), -1);
    expect("NpuSchedulingEnableLocalCache (no service)", NpuSchedulingEnableLocalCache(uids, 2), -2);
    expect("NpuSchedulingEnableLocalCache (no UIDs)", NpuSchedulingEnableLocalCache(uids, 0), -1);
    expect("NpuSchedulingDisableLocalCache (not enabled)", NpuSchedulingDisableLocalCache(), -1);
    expect("NpuSchedulingIsStrictUidTrackingEnabled",
           NpuSchedulingIsStrictUidTrackingEnabled(&enabled), 0);
    expect("  strict UID tracking reported off", enabled, 0);

    printf("%s\n",
           failures == 0 ? "consumer: all calls answered as documented" : "consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
