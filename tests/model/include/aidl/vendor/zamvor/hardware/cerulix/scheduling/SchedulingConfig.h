// Stands in for the interface's generated parcelable, whose header brings the binder's
// parcel code along: the same fields, copied one by one, as the checker follows
// typed copies only (a trivially copyable record would be copied as raw bytes).
#pragma once

#include <cstdint>

namespace aidl::vendor::zamvor::hardware::cerulix::scheduling {

class SchedulingConfig {
  public:
    SchedulingConfig() = default;
    SchedulingConfig(const SchedulingConfig& other) { *this = other; }
    SchedulingConfig& operator=(const SchedulingConfig& other) {
        uid = other.uid;
        priorityOffset = other.priorityOffset;
        isAllowedSelf = other.isAllowedSelf;
        isAllowedProxied = other.isAllowedProxied;
        return *this;
    }

    int32_t uid = 0;
    int32_t priorityOffset = 0;
    bool isAllowedSelf = false;
    bool isAllowedProxied = false;
};

}  // namespace aidl::vendor::zamvor::hardware::cerulix::scheduling
