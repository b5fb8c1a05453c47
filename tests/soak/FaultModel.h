#pragma once

// The soak's fault model: the faults a service instance injects, counted for the report,
// and the service that injects them (FaultModel.cpp), one instance per registration.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "Mocks.h"
#include "Soak.h"

namespace zvr::cerulix::testing {

enum Fault {
    kAllow,
    kDeny,
    kServiceSpecificError,
    kExceptionError,
    kTransportError,
    kSlowAnswer,
    kDiesMidCall,
    kUnknownTransaction,
    kWrongLength,
    kRegisterError,
    kUnregisterError,
    kOddConfigList,
    kPush,
    kHardKill,
    kCleanKill,
    kRestart,
    kFaultCount
};
extern const char* const kFaultNames[kFaultCount];

extern std::atomic<uint64_t> gFaults[kFaultCount];

inline void Count(Fault fault) {
    gFaults[fault].fetch_add(1, std::memory_order_relaxed);
}

class World;

class FaultyService : public BnVxScheduling {
  public:
    FaultyService(World& world, int instance) : world_(world), instance_(instance) {}

    ndk::ScopedAStatus getSchedulingDecision(int32_t uid, int32_t proxyUid, int32_t priority,
                                             int32_t reason, SchedulingDecision* out) override;
    ndk::ScopedAStatus triggerInferenceCallback(int32_t type, int32_t uid, int32_t priority,
                                                int32_t effectivePriority, int32_t extra) override;
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>& listener,
                                              const std::vector<int32_t>& uids,
                                              std::vector<SchedulingConfig>* out) override;
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>& listener) override;
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>& keys,
                                                     const std::vector<int32_t>& defaultValues,
                                                     std::vector<int32_t>* out) override;

    int instance() const { return instance_; }

    // A caller's release whose end notification this instance accepted.
    void Accept(int32_t sessionId) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.insert(sessionId);
        if (received_.count(sessionId) == 0) ++undelivered_;
    }

    // Waits until every accepted end notification has arrived, or until the instance died
    // mid-traffic after all (its queue is then lost); false on timeout.
    bool WaitUntilDrained() {
        std::unique_lock<std::mutex> lock(mutex_);
        return drained_.wait_for(lock, kDrainBound,
                                 [this] { return undelivered_ == 0 || hardKilled_; });
    }

    // Called with the world's life lock held.
    bool killed() const { return killed_; }
    void MarkKilled(bool hard) {
        killed_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        hardKilled_ = hard;
        drained_.notify_all();
    }
    bool hardKilled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hardKilled_;
    }

    std::set<int32_t> Accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }

    void DropListeners() {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.clear();
    }

  private:
    // Every incoming call: counts the arrival, and may push a change to the listeners.
    void Arrive(std::mt19937_64& rng);
    void Push(std::mt19937_64& rng);

    World& world_;
    const int instance_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::vector<std::shared_ptr<IConfigChangeListener>> listeners_;
    std::set<int32_t> accepted_, received_;
    size_t undelivered_ = 0;
    bool hardKilled_ = false;
    bool killed_ = false;  // guarded by the world's life lock
};

}  // namespace zvr::cerulix::testing
