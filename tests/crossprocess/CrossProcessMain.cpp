// The cross-process tests' main: the service process they start is this executable
// again. The library's listener gets its pushes on this process's binder threads.

#include <android/binder_process.h>
#include <gtest/gtest.h>

#include "cerulix_reference/ServiceInstance.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    if (zvr::cerulix::reference::RunServiceProcessIfAsked(argc, argv, &exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no binder: a build machine may have none.
    if (!GTEST_FLAG_GET(list_tests)) {
        ABinderProcess_setThreadPoolMaxThreadCount(4);
        ABinderProcess_startThreadPool();
    }
    return RUN_ALL_TESTS();
}
