#pragma once

#include <string>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>

namespace zvr::cerulix::scheduling {

// The name the scheduling service is registered and looked up under: the interface
// descriptor + "/default". Built anew for every lookup.
inline std::string ServiceInstanceName() {
    return std::string(
                   ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling::descriptor) +
           "/default";
}

}  // namespace zvr::cerulix::scheduling
