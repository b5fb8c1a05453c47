// The process calls: the thread pool's size and joining it.

#include <android/binder_process.h>

#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Pool;

void ABinderProcess_startThreadPool(void) {}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Pool().SetMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
    Pool().Join();
}
