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
#include "Process.h"
#include "ThreadPool.h"

using zvr::cerulix::hostbinder::Process;

namespace {

Process* ProcessFrom(AHostBinder_Process* process) {
    return reinterpret_cast<Process*>(process);
}

}  // namespace

AHostBinder_Process* AHostBinder_newProcess(void) {
    return reinterpret_cast<AHostBinder_Process*>(zvr::cerulix::hostbinder::NewProcess());
}

void AHostBinder_runInProcess(AHostBinder_Process* process, void (*function)(void* cookie),
                              void* cookie) {
    Process* outer = &zvr::cerulix::hostbinder::CurrentProcess();
    zvr::cerulix::hostbinder::BecomeThreadOf(ProcessFrom(process));
    function(cookie);
    zvr::cerulix::hostbinder::BecomeThreadOf(
            outer == &zvr::cerulix::hostbinder::ClientProcess() ? nullptr : outer);
}

void AHostBinder_killProcess(AHostBinder_Process* process) {
    ProcessFrom(process)->Kill();
}

void AHostBinder_kill(AIBinder* binder) {
    if (binder == nullptr) return;
    AIBinder* local = zvr::cerulix::hostbinder::LocalOf(binder);
    zvr::cerulix::hostbinder::LeaveClientProcess(local);
    zvr::cerulix::hostbinder::ProcessOf(local).Kill();
}

void AHostBinder_waitForIdle(void) {
    zvr::cerulix::hostbinder::Work().WaitForIdle();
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

size_t AHostBinder_setOnewayBufferHeader(size_t bytes) {
    return zvr::cerulix::hostbinder::OnewayBufferHeader().exchange(bytes);
}

size_t AHostBinder_bufferInUse(AIBinder* binder, size_t* oneway) {
    Process& process = binder == nullptr ? zvr::cerulix::hostbinder::ClientProcess()
                                         : zvr::cerulix::hostbinder::ProcessOf(
                                                   zvr::cerulix::hostbinder::LocalOf(binder));
    if (oneway != nullptr) *oneway = process.space.OnewayUsed();
    return process.space.Used();
}

bool AHostBinder_setThreadPoolStarted(bool started) {
    Process& process = zvr::cerulix::hostbinder::CurrentProcess();
    if (started) {
        const bool previous = process.started.load();
        process.StartPool();
        return previous;
    }
    zvr::cerulix::hostbinder::Lock lock(process.mutex);
    return process.started.exchange(false);
}

void AHostBinder_clearServices(void) {
    std::map<std::string, AIBinder*> services;
    {
        std::lock_guard<std::mutex> lock(zvr::cerulix::hostbinder::Services().mutex);
        services.swap(zvr::cerulix::hostbinder::Services().services);
    }
    for (auto& entry : services) AIBinder_decStrong(entry.second);
}
