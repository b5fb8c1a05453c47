// Host implementation of the binder NDK: the process's binder thread pool.
//
// On the host the pool stands in for the binder threads of every process at
// once; it starts on the first transaction that needs it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void ABinderProcess_startThreadPool(void);
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Makes the calling thread a binder thread; does not return.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif
