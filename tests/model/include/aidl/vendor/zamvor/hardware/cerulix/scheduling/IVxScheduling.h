// Stands in for the interface's generated header: the cache's state names the service
// only through a pointer, which the model never sets.
#pragma once

namespace aidl::vendor::zamvor::hardware::cerulix::scheduling {

class IVxScheduling;

}  // namespace aidl::vendor::zamvor::hardware::cerulix::scheduling
