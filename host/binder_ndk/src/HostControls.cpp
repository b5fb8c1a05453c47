// The host-only controls of hostbinder/HostBinder.h, for tests and tools.

#include <hostbinder/HostBinder.h>

#include <algorithm>
#include <cstdint>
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
    bool counted = false;
    {
        zvr::cerulix::hostbinder::Lock lock(local->mutex);
        local->dead.store(true);
        dropped.swap(local->oneway);
        counted = !local->onewayHeld;
    }
    for (OnewayCall& call : dropped) {
        AParcel_delete(call.in);
        call.chargedTo->space.Give(call.bytes, true);
    }
    if (counted && !dropped.empty()) Pool().RemovePending(dropped.size());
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

size_t AHostBinder_setBufferSize(size_t bytes) {
    // A buffer's counts are 32-bit.
    return zvr::cerulix::hostbinder::BufferSize().exchange(std::min<size_t>(bytes, UINT32_MAX));
}

size_t AHostBinder_bufferInUse(AIBinder* binder, size_t* oneway) {
    zvr::cerulix::hostbinder::Process& process =
            binder == nullptr
                    ? zvr::cerulix::hostbinder::ClientProcess()
                    : zvr::cerulix::hostbinder::ProcessOf(zvr::cerulix::hostbinder::LocalOf(binder));
    if (oneway != nullptr) *oneway = process.space.OnewayUsed();
    return process.space.Used();
}

bool AHostBinder_setThreadPoolStarted(bool started) {
    zvr::cerulix::hostbinder::Process& client = zvr::cerulix::hostbinder::ClientProcess();
    if (started) {
        const bool previous = client.started.load();
        zvr::cerulix::hostbinder::ReleaseHeld(client);
        return previous;
    }
    zvr::cerulix::hostbinder::Lock lock(client.mutex);
    return client.started.exchange(false);
}

void AHostBinder_clearServices(void) {
    std::map<std::string, AIBinder*> services;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        services.swap(zvr::cerulix::hostbinder::Services().services);
    }
    for (auto& entry : services) AIBinder_decStrong(entry.second);
}
