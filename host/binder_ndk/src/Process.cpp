// The process calls: starting, sizing and joining the thread pool.

#include <android/binder_process.h>

#include "Internal.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Pool;

// Releasing the client process's held calls also marks it started, so later calls skip the hold;
// pool threads themselves are created as jobs are submitted.
void ABinderProcess_startThreadPool(void) {
    zvr::cerulix::hostbinder::ReleaseHeld(zvr::cerulix::hostbinder::ClientProcess());
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Pool().SetMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
    // This comes first because Join never returns.
    zvr::cerulix::hostbinder::ReleaseHeld(zvr::cerulix::hostbinder::ClientProcess());
    Pool().Join();
}
