// The service manager: services registered by name, as local objects; a
// lookup returns the object's proxy.

#include <android/binder_manager.h>

#include <mutex>

#include "Internal.h"

namespace zvr::cerulix::hostbinder {

ServiceManager& Services() {
    static ServiceManager* manager = new ServiceManager();
    return *manager;
}

}  // namespace zvr::cerulix::hostbinder

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    AIBinder* local = zvr::cerulix::hostbinder::LocalOf(binder);
    if (local->dead.load()) return EX_ILLEGAL_STATE;
    AIBinder_incStrong(local);
    AIBinder* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        AIBinder*& slot = zvr::cerulix::hostbinder::Services().services[instance];
        old = slot;
        slot = local;
    }
    AIBinder_decStrong(old);
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) return nullptr;
    AIBinder* local = nullptr;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        auto it = zvr::cerulix::hostbinder::Services().services.find(instance);
        if (it == zvr::cerulix::hostbinder::Services().services.end()) return nullptr;
        local = it->second;
        if (!zvr::cerulix::hostbinder::TryIncStrong(local)) {
            zvr::cerulix::hostbinder::Fatal(
                    "AServiceManager_checkService", local,
                    "the registered object was destroyed: a strong reference to it was "
                    "released more often than it was taken");
        }
    }
    AIBinder* proxy = zvr::cerulix::hostbinder::ProxyFor(local);
    AIBinder_decStrong(local);
    return proxy;
}

AIBinder* AServiceManager_getService(const char* instance) {
    return AServiceManager_checkService(instance);
}
