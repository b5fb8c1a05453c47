#pragma once

// What the cross-process cases call of the library, and the instance their service process
// registers under. Each test executable links one definition:
//  - ExportedFunctions.cpp (cerulix_crossprocess_test): the library's exported functions,
//    whose process-wide client looks the service up under the device's name, so the
//    service process takes that name. For the host and a VM only: on a device the name is
//    the device's own service's.
//  - OwnInstance.cpp (cerulix_crossprocess_device_test, what a device runs): a client of
//    the test's own, which reaches a service process registered under an instance of the
//    test's own, and takes no name a device serves.

#include <cstdint>
#include <vector>

namespace zvr::cerulix::crossprocess {

// The instance the service process registers under (reference::StartServiceInstance).
const char* ServiceProcessInstance();

// A session acquired and released (reason and result 0): its effective priority, or -1
// when it was denied.
int AcquireAndRelease(int32_t uid, int32_t priority);

// As NpuSchedulingEnableLocalCache, NpuSchedulingDisableLocalCache: 0 on success.
int EnableLocalCache(const std::vector<int32_t>& uids);
int DisableLocalCache();

// As NpuSchedulingIsStrictUidTrackingEnabled: fetched from the service once.
bool StrictUidTracking();

}  // namespace zvr::cerulix::crossprocess
