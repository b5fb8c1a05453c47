// The cross-process cases through the library's exported functions and their process-wide
// client, with the service process under the device's name.

#include <gtest/gtest.h>

#include "LibraryUnderTest.h"
#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_scheduling/NpuScheduling.h"

namespace zvr::cerulix::crossprocess {

const char* ServiceProcessInstance() {
    return reference::kDefaultInstance;
}

int AcquireAndRelease(int32_t uid, int32_t priority) {
    NpuSchedulingSessionHandle handle = nullptr;
    if (NpuSchedulingAcquireSession(uid, priority, 0, &handle) != 0) return -1;
    int effective = 0;
    EXPECT_EQ(NpuSchedulingGetEffectivePriority(handle, &effective), 0);
    EXPECT_EQ(NpuSchedulingReleaseSession(handle, 0), 0);
    return effective;
}

int EnableLocalCache(const std::vector<int32_t>& uids) {
    return NpuSchedulingEnableLocalCache(uids.data(), static_cast<int>(uids.size()));
}

int DisableLocalCache() {
    return NpuSchedulingDisableLocalCache();
}

bool StrictUidTracking() {
    int strict = 0;
    EXPECT_EQ(NpuSchedulingIsStrictUidTrackingEnabled(&strict), 0);
    return strict == 1;
}

}  // namespace zvr::cerulix::crossprocess
