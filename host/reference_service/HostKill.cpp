// What only the host binder can do to a service.

#include <hostbinder/HostBinder.h>

#include "cerulix_reference/ReferenceSchedulingService.h"

namespace zvr::cerulix::reference {

void KillService(const std::shared_ptr<ReferenceSchedulingService>& service) {
    const ndk::SpAIBinder binder = service->asBinder();
    AHostBinder_kill(binder.get());
}

}  // namespace zvr::cerulix::reference
