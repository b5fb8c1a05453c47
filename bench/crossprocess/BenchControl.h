#pragma once

// The benchmark service as the cross-process benchmark runs it: the in-bench service
// (BenchService.h) and its control (IBenchControl), registered together, in a process of
// their own over a platform's binder (BenchServiceProcess.h).

#include <aidl/zvr/cerulix/bench/BnBenchControl.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "BenchService.h"
#include "Mutex.h"

namespace zvr::cerulix::bench {

using ::aidl::zvr::cerulix::bench::BnBenchControl;
using ::aidl::zvr::cerulix::bench::IBenchControl;

class BenchControl : public BnBenchControl {
  public:
    // Create through ndk::SharedRefBase::make<BenchControl>(service).
    explicit BenchControl(std::shared_ptr<BenchService> service);

    ndk::ScopedAStatus getPid(int32_t* out) override;
    ndk::ScopedAStatus getNotifications(int64_t* out) override;
    ndk::ScopedAStatus waitForNotifications(int64_t count, int32_t patienceMs, bool* out) override;
    ndk::ScopedAStatus setCountingListener(
            const std::shared_ptr<IConfigChangeListener>& listener) override;
    ndk::ScopedAStatus setRegistrationAnswer(const std::vector<SchedulingConfig>& records) override;
    ndk::ScopedAStatus pushRecords(const std::vector<SchedulingConfig>& records, bool* out) override;
    ndk::ScopedAStatus push(bool toCounting, int32_t firstUid, int32_t count, int64_t* out) override;

  private:
    const std::shared_ptr<BenchService> service_;
    scheduling::Mutex mutex_;
    std::shared_ptr<IConfigChangeListener> counting_ GUARDED_BY(mutex_);
};

// The service and its control, both registered once StartBenchService returns true.
struct BenchServiceInstance {
    std::shared_ptr<BenchService> service;
    std::shared_ptr<BenchControl> control;
};
bool StartBenchService(BenchServiceInstance* instance, std::string* error);

// The registered control if it answers and runs in process `pid`; null otherwise.
std::shared_ptr<IBenchControl> LookUpBenchControl(pid_t pid);

// The control as the benchmark's pacing reads it and fills the cache through it: every call
// one transaction.
class ControlNotifications final : public NotificationSource, public CacheSource {
  public:
    explicit ControlNotifications(std::shared_ptr<IBenchControl> control)
        : control_(std::move(control)) {}
    uint64_t Notifications() const override;
    bool WaitForNotifications(uint64_t count, std::chrono::milliseconds patience) override;
    bool SetRegistrationAnswer(const std::vector<SchedulingConfig>& records) override;
    bool Push(const std::vector<SchedulingConfig>& records) override;

  private:
    const std::shared_ptr<IBenchControl> control_;
};

}  // namespace zvr::cerulix::bench
