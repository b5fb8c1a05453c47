// The service manager: services registered by name, as local objects; a
// lookup returns the object's proxy.

#include <android/binder_manager.h>

#include <mutex>

#include "Internal.h"
#include "Process.h"

namespace zvr::cerulix::hostbinder {

// Built on first use and never freed, so a lookup made while static destructors run still finds
// the map and its mutex.
ServiceManager& Services() {
    static ServiceManager* manager = new ServiceManager();
    return *manager;
}

}  // namespace zvr::cerulix::hostbinder

namespace {

// A name the service manager accepts: 1 to 127 characters of [A-Za-z0-9_./-].
bool IsServiceName(const char* name) {
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '-';
        // An allowed character at index 127 would be the 128th, so it is refused here; a name of
        // exactly 127 ends the loop at its terminator and passes.
        if (!allowed || length == 127) return false;
    }
    return length > 0;
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr || !IsServiceName(instance)) {
        return EX_ILLEGAL_ARGUMENT;
    }
    AIBinder* local = zvr::cerulix::hostbinder::LocalOf(binder);
    if (zvr::cerulix::hostbinder::ProcessOf(local).dead.load()) return EX_ILLEGAL_STATE;
    // The client registering one of its own objects stands for a service that runs in a
    // process of its own (what tests and tools do); an object made in a modelled process
    // (AHostBinder_runInProcess) stays in it.
    if (&zvr::cerulix::hostbinder::CurrentProcess() == &zvr::cerulix::hostbinder::ClientProcess()) {
        zvr::cerulix::hostbinder::LeaveClientProcess(local);
    }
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
    if (instance == nullptr || !IsServiceName(instance)) return nullptr;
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
    AIBinder* proxy =
            zvr::cerulix::hostbinder::ProxyFor(zvr::cerulix::hostbinder::CurrentProcess(), local);
    AIBinder_decStrong(local);
    return proxy;
}

AIBinder* AServiceManager_getService(const char* instance) {
    // There is no waiting for a service to appear: a name not yet registered gives null at once.
    return AServiceManager_checkService(instance);
}
