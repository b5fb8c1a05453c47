// What the demo has over a platform's binder: no instance in its own process (nothing
// can kill it there), no added latency, no idle wait.

#include "DemoService.h"

namespace zvr::cerulix::demo {

std::unique_ptr<DemoService> MakeInProcessService() {
    return nullptr;
}

bool SetBinderLatencyUs(uint32_t) {
    return false;
}

void WaitForBinderIdle() {}

}  // namespace zvr::cerulix::demo
