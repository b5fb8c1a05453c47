// The in-bench service over the host binder: a modelled process of its own, so that its
// thread bound is its pool's alone.

#include <android/binder_process.h>
#include <hostbinder/HostBinder.h>

#include <memory>

#include "BenchService.h"

namespace zvr::cerulix::bench {

std::shared_ptr<BenchService> StartService(uint32_t threads) {
    struct Start {
        uint32_t threads;
        std::shared_ptr<BenchService> service;
    } start{threads, nullptr};
    AHostBinder_runInProcess(
            AHostBinder_newProcess(),
            [](void* cookie) {
                Start* start = static_cast<Start*>(cookie);
                auto service = ndk::SharedRefBase::make<BenchService>();
                if (ABinderProcess_setThreadPoolMaxThreadCount(start->threads) &&
                    RegisterService(service)) {
                    start->service = std::move(service);
                }
            },
            &start);
    return start.service;
}

}  // namespace zvr::cerulix::bench
