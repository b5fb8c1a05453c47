// The main of the binder behaviour tables: the processes they start (probe processes and
// the reference service) are this executable again. Over a platform's binder this process
// never starts its thread pool.

#include <gtest/gtest.h>

#include "ProbeProcess.h"
#include "cerulix_reference/ServiceInstance.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    if (zvr::cerulix::reference::RunServiceProcessIfAsked(argc, argv, &exitCode)) return exitCode;
    if (zvr::cerulix::testing::RunProbeProcessIfAsked(argc, argv, &exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
