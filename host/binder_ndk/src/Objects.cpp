// Binder objects: classes, local objects and their proxies, strong and weak
// references.

#include <android/binder_ibinder.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Internal.h"
#include "Process.h"

using zvr::cerulix::hostbinder::Process;

AIBinder::AIBinder(bool isRemote, Process* owner)
    : weak(std::make_shared<WeakSlot>()), remote(isRemote), process(owner) {
    weak->binder = this;
}

namespace {

// Destroyed objects are kept this long before their memory is freed, so that a strong
// reference released once too often finds a count of zero and aborts instead of
// corrupting whatever took the memory (AddressSanitizer builds report the use instead).
constexpr size_t kQuarantine = 1024;

struct Quarantine {
    std::mutex mutex;
    AIBinder* objects[kQuarantine] = {};
    size_t next = 0;
};

void Free(AIBinder* binder) {
    if (zvr::cerulix::hostbinder::kExactLifetimes) {
        delete binder;
        return;
    }
    static Quarantine* quarantine = new Quarantine();
    AIBinder* evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(quarantine->mutex);
        evicted = quarantine->objects[quarantine->next];
        quarantine->objects[quarantine->next] = binder;
        quarantine->next = (quarantine->next + 1) % kQuarantine;
    }
    delete evicted;
}

void Unhold(AIBinder* binder) {
    if (binder->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(binder);
}

void Teardown(AIBinder* binder) {
    {
        std::lock_guard<std::mutex> lock(binder->weak->mutex);
        binder->weak->binder = nullptr;
    }
    Process& process = *binder->process.load();
    if (binder->remote) {
        {
            zvr::cerulix::hostbinder::Lock lock(process.mutex);
            auto it = process.proxies.find(binder->target);
            if (it != process.proxies.end() && it->second == binder->weak) {
                process.proxies.erase(it);
            }
        }
        if (binder->holdsTarget.exchange(false)) AIBinder_decStrong(binder->target);
        Unhold(binder->target);
    } else {
        {
            zvr::cerulix::hostbinder::Lock lock(process.mutex);
            process.locals.erase(binder);
        }
        const AIBinder_Class* clazz = binder->clazz.load();
        if (clazz != nullptr && clazz->onDestroy != nullptr) clazz->onDestroy(binder->userData);
        zvr::cerulix::hostbinder::DropOneway(binder);
    }
    Unhold(binder);
}

// Objects whose last reference went while this thread was destroying another: a chain of
// objects that own each other is released one after the other, not by recursion.
thread_local AIBinder* tToDestroy = nullptr;
thread_local bool tDestroying = false;

void Destroy(AIBinder* binder) {
    binder->nextToDestroy = tToDestroy;
    tToDestroy = binder;
    if (tDestroying) return;
    tDestroying = true;
    while (AIBinder* next = tToDestroy) {
        tToDestroy = next->nextToDestroy;
        Teardown(next);
    }
    tDestroying = false;
}

}  // namespace

namespace zvr::cerulix::hostbinder {

void Fatal(const char* call, const void* object, const char* what) {
    std::fprintf(stderr, "hostbinder: %s(%p): %s\n", call, object, what);
    std::fflush(stderr);
    std::abort();
}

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

AIBinder* ProxyFor(Process& owner, AIBinder* local) {
    Lock lock(owner.mutex);
    if (owner.severed) return nullptr;
    std::shared_ptr<WeakSlot>& slot = owner.proxies[local];
    if (slot != nullptr) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        AIBinder* proxy = slot->binder;
        if (proxy != nullptr && TryIncStrong(proxy)) return proxy;
    }
    if (!TryIncStrong(local)) {
        if (slot == nullptr) owner.proxies.erase(local);
        return nullptr;
    }
    AIBinder* proxy = new AIBinder(true, &owner);
    local->holds.fetch_add(1, std::memory_order_relaxed);
    proxy->target = local;
    proxy->holdsTarget.store(true, std::memory_order_relaxed);
    slot = proxy->weak;
    return proxy;
}

void DropOneway(AIBinder* local) {
    std::deque<OnewayCall> dropped;
    bool counted = false;
    {
        Lock lock(local->mutex);
        dropped.swap(local->oneway);
        counted = !local->onewayHeld;
    }
    Process& process = ProcessOf(local);
    for (OnewayCall& call : dropped) {
        AParcel_delete(call.in);
        process.space.Give(call.bytes, true);
    }
    if (counted && !dropped.empty()) Work().Remove(dropped.size());
}

}  // namespace zvr::cerulix::hostbinder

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
    Process& process = zvr::cerulix::hostbinder::CurrentProcess();
    AIBinder* binder = new AIBinder(false, &process);
    binder->clazz.store(clazz);
    binder->userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    zvr::cerulix::hostbinder::Lock lock(process.mutex);
    process.locals.insert(binder);
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->remote;
}

bool AIBinder_isAlive(const AIBinder* binder) {
    return binder != nullptr &&
           !zvr::cerulix::hostbinder::ProcessOf(
                    zvr::cerulix::hostbinder::LocalOf(const_cast<AIBinder*>(binder)))
                    .dead.load();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return AIBinder_isAlive(binder) ? STATUS_OK : STATUS_DEAD_OBJECT;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    if (binder->strong.fetch_add(1, std::memory_order_relaxed) <= 0) {
        zvr::cerulix::hostbinder::Fatal(
                "AIBinder_incStrong", binder,
                "the object was already destroyed: a strong reference was released "
                "more often than it was taken");
    }
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    const int32_t before = binder->strong.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1) return;
    if (before <= 0) {
        zvr::cerulix::hostbinder::Fatal(
                "AIBinder_decStrong", binder,
                "strong count underflow: released more often than it was taken");
    }
    Destroy(binder);
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder == nullptr ? -1 : binder->strong.load();
}

// A local object has one class object; a proxy takes the first class whose descriptor the
// remote object answers to (a dead one answers nothing), and only that class object after.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    if (!binder->remote) return binder->clazz.load() == clazz;
    const AIBinder_Class* expected = nullptr;
    if (binder->clazz.load() == nullptr) {
        const AIBinder* local = binder->target;
        if (zvr::cerulix::hostbinder::ProcessOf(local).dead.load() ||
            local->clazz.load()->descriptor != clazz->descriptor) {
            return false;
        }
        if (binder->clazz.compare_exchange_strong(expected, clazz)) return true;
    }
    return binder->clazz.load() == clazz;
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
    return binder != nullptr && zvr::cerulix::hostbinder::TryIncStrong(binder) ? binder : nullptr;
}
