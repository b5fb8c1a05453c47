// Host implementation of the binder NDK: the process's binder thread pool.
//
// On the host the pool stands in for the binder threads of every process at once; it
// starts on the first transaction that needs it. A registered service's process runs its
// calls from the start; the client's process (every other thread) does too unless
// AHostBinder_setThreadPoolStarted(false) made it wait, as a device's process that has
// neither started nor joined its pool waits, for one of the calls below.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void ABinderProcess_startThreadPool(void);
// 0 is accepted: the pool then keeps the one thread it started.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Makes the calling thread a binder thread; does not return.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif
