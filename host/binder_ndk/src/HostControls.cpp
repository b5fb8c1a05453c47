// The host-only controls of hostbinder/HostBinder.h, for tests and tools.

#include <hostbinder/HostBinder.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Pool;

void AHostBinder_kill(AIBinder* binder) {
    if (binder == nullptr) return;
    AIBinder* local = zvr::cerulix::hostbinder::LocalOf(binder);
    std::deque<OnewayCall> dropped;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        local->dead.store(true);
        dropped.swap(local->oneway);
    }
    for (OnewayCall& call : dropped) AParcel_delete(call.in);
    if (!dropped.empty()) Pool().RemovePending(dropped.size());
    std::vector<AIBinder*> released;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        for (auto it = zvr::cerulix::hostbinder::Services().services.begin();
             it != zvr::cerulix::hostbinder::Services().services.end();) {
            if (it->second == local) {
                released.push_back(it->second);
                it = zvr::cerulix::hostbinder::Services().services.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (AIBinder* b : released) AIBinder_decStrong(b);
}

void AHostBinder_waitForIdle(void) {
    Pool().WaitForIdle();
}

bool AHostBinder_isBinderThread(void) {
    return zvr::cerulix::hostbinder::IsBinderThread();
}

uint32_t AHostBinder_setTransactionLatencyUs(uint32_t microseconds) {
    const int64_t previous = zvr::cerulix::hostbinder::SyncLatencyNs().exchange(
            static_cast<int64_t>(microseconds) * 1000);
    return static_cast<uint32_t>(previous / 1000);
}

size_t AHostBinder_setOnewayQueueLimit(size_t limit) {
    return zvr::cerulix::hostbinder::OnewayLimit().exchange(limit == 0 ? 1 : limit);
}

void AHostBinder_clearServices(void) {
    std::map<std::string, AIBinder*> services;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        services.swap(zvr::cerulix::hostbinder::Services().services);
    }
    for (auto& entry : services) AIBinder_decStrong(entry.second);
}
