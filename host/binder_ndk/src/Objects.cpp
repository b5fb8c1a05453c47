// Binder objects: classes, local objects and their proxies, strong and weak
// references.

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <memory>
#include <mutex>

#include "Internal.h"

AIBinder::AIBinder(bool isRemote) : weak(std::make_shared<WeakSlot>()), remote(isRemote) {
    weak->binder = this;
}

namespace {

void Destroy(AIBinder* binder) {
    {
        std::lock_guard<std::mutex> lock(binder->weak->mutex);
        binder->weak->binder = nullptr;
    }
    if (binder->remote) {
        AIBinder* local = binder->target;
        delete binder;
        AIBinder_decStrong(local);
        return;
    }
    const AIBinder_Class* clazz = binder->clazz.load();
    if (clazz != nullptr && clazz->onDestroy != nullptr) clazz->onDestroy(binder->userData);
    for (OnewayCall& call : binder->oneway) AParcel_delete(call.in);
    delete binder;
}

}  // namespace

namespace hostbinder {

bool TryIncStrong(AIBinder* binder) {
    int32_t count = binder->strong.load();
    while (count > 0) {
        if (binder->strong.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

AIBinder* LocalOf(AIBinder* binder) {
    return binder->remote ? binder->target : binder;
}

AIBinder* ProxyFor(AIBinder* local) {
    std::lock_guard<std::mutex> lock(local->mutex);
    if (local->proxySlot != nullptr) {
        std::lock_guard<std::mutex> slotLock(local->proxySlot->mutex);
        AIBinder* proxy = local->proxySlot->binder;
        if (proxy != nullptr && TryIncStrong(proxy)) return proxy;
    }
    AIBinder* proxy = new AIBinder(true);
    AIBinder_incStrong(local);
    proxy->target = local;
    local->proxySlot = proxy->weak;
    return proxy;
}

}  // namespace hostbinder

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onTransact == nullptr) return nullptr;
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz->descriptor.c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    AIBinder* binder = new AIBinder(false);
    binder->clazz.store(clazz);
    binder->userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->remote;
}

bool AIBinder_isAlive(const AIBinder* binder) {
    return binder != nullptr && !hostbinder::LocalOf(const_cast<AIBinder*>(binder))->dead.load();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return AIBinder_isAlive(binder) ? STATUS_OK : STATUS_DEAD_OBJECT;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->strong.fetch_add(1);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr && binder->strong.fetch_sub(1) == 1) Destroy(binder);
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder == nullptr ? -1 : binder->strong.load();
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    const AIBinder_Class* own = hostbinder::LocalOf(binder)->clazz.load();
    if (own == nullptr || own->descriptor != clazz->descriptor) return false;
    if (binder->remote) binder->clazz.store(clazz);
    return true;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder == nullptr ? nullptr : binder->clazz.load();
}

void* AIBinder_getUserData(AIBinder* binder) {
    return binder == nullptr || binder->remote ? nullptr : binder->userData;
}

uid_t AIBinder_getCallingUid(void) {
    return getuid();
}

pid_t AIBinder_getCallingPid(void) {
    return getpid();
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    return new AIBinder_Weak{binder->weak};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(weakBinder->slot->mutex);
    AIBinder* binder = weakBinder->slot->binder;
    return binder != nullptr && hostbinder::TryIncStrong(binder) ? binder : nullptr;
}
