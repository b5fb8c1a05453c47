#pragma once

// The world the callers and the service instances share: the ledger of everything the
// service side sent and received across instances, the instance alive now, its kills and
// restarts, and the gates that order releases and cache changes against them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FaultModel.h"
#include "Mocks.h"
#include "Soak.h"

namespace zvr::cerulix::testing {

// The service side's record of everything it sent and received, across instances.

struct DecisionRecord {
    int32_t uid, proxyUid, priority;
    bool answeredOk;  // an OK status went back
    bool allowed;
    int32_t effectivePriority;
    int instance;  // a kill of it during the call loses the answer
};

struct NotificationRecord {
    int32_t uid, priority, effectivePriority;
    int instance;
};

class Ledger {
  public:
    // A fresh configuration for `uid`; its offset is unique over the run, so a cached
    // answer names the one configuration it came from.
    SchedulingConfig NewConfig(int32_t uid, std::mt19937_64& rng) {
        std::lock_guard<std::mutex> lock(mutex);
        const int32_t n = ++configSeq;
        const SchedulingConfig config =
                Config(uid, n % 2 ? 1000 + n : -(1000 + n), rng() % 4 != 0, rng() % 4 != 0);
        sentConfigs[config.priorityOffset] = config;
        return config;
    }

    void RecordDecision(int32_t reason, const DecisionRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!decisions.emplace(reason, record).second) {
            violations.push_back("two decision requests carried reason " + std::to_string(reason));
        }
    }

    void RecordStart(int32_t reason, const NotificationRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        starts[reason].push_back(record);
    }

    void RecordEnd(int32_t sessionId, const NotificationRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        ends[sessionId].push_back(record);
    }

    void RecordPropertyCall(bool nonZeroSent) {
        std::lock_guard<std::mutex> lock(mutex);
        ++propertyCalls;
        nonZeroPropertySent = nonZeroPropertySent || nonZeroSent;
    }

    void Violation(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        violations.push_back(std::move(text));
    }

    // The checks run after all threads finished and the binder went idle.
    std::mutex mutex;
    int32_t configSeq = 0;
    std::unordered_map<int32_t, SchedulingConfig> sentConfigs;            // by offset
    std::unordered_map<int32_t, DecisionRecord> decisions;                // by reason
    std::unordered_map<int32_t, std::vector<NotificationRecord>> starts;  // by reason
    std::unordered_map<int32_t, std::vector<NotificationRecord>> ends;    // by session id
    int propertyCalls = 0;
    bool nonZeroPropertySent = false;
    std::vector<std::string> violations;
};

class World {
  public:
    explicit World(uint64_t seed) : seed_(seed) {}

    // A random generator per binder thread, seeded from the run's seed.
    std::mt19937_64& ServiceRng() {
        thread_local std::mt19937_64 rng(seed_ * 7919 + binderThreads_.fetch_add(1));
        return rng;
    }

    struct Life {
        uint64_t events;
        std::shared_ptr<FaultyService> current;
    };
    Life Snapshot() {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        return Life{lifeEvents_, current_};
    }

    std::shared_ptr<FaultyService> Current() { return Snapshot().current; }

    // Registers a new instance unless one is alive.
    void Restart() {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        if (current_ != nullptr) return;
        current_ = ndk::SharedRefBase::make<FaultyService>(*this, static_cast<int>(all_.size()));
        all_.push_back(current_);
        RegisterService(current_);
        ++lifeEvents_;
        Count(kRestart);
    }

    // Kills `service` at whatever moment it is in: calls queued on it are lost.
    void HardKill(const std::shared_ptr<FaultyService>& service) {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        if (service == nullptr || service->killed()) return;
        ++lifeEvents_;
        service->MarkKilled(true);
        if (current_ == service) current_ = nullptr;
        KillService(service);
        Count(kHardKill);
    }

    // Kills the current instance once no release is under way and every end
    // notification it accepted has arrived, so none of them may go missing.
    void CleanKill() {
        std::unique_lock<std::shared_mutex> gate(releaseGate);
        const std::shared_ptr<FaultyService> service = Current();
        if (service == nullptr) return;
        if (!service->WaitUntilDrained()) {
            ledger.Violation("instance " + std::to_string(service->instance()) +
                             " did not receive every accepted end notification in time");
        }
        std::lock_guard<std::mutex> lock(lifeMutex_);
        if (current_ != service || service->killed()) return;
        ++lifeEvents_;
        service->MarkKilled(false);
        current_ = nullptr;
        KillService(service);
        Count(kCleanKill);
    }

    // Slow answers wait until a few further calls have arrived anywhere.
    void NoteArrival() {
        std::lock_guard<std::mutex> lock(slowMutex_);
        ++arrivals_;
        if (slowWaiters_ > 0) slowCv_.notify_all();
    }
    void AnswerSlowly(std::mt19937_64& rng) {
        Count(kSlowAnswer);
        std::unique_lock<std::mutex> lock(slowMutex_);
        const uint64_t target = arrivals_ + 1 + rng() % 3;
        ++slowWaiters_;
        slowCv_.wait_for(lock, kSlowBound, [&] { return arrivals_ >= target; });
        --slowWaiters_;
    }

    std::vector<std::shared_ptr<FaultyService>> All() {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        return all_;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        for (const auto& service : all_) service->DropListeners();
        current_ = nullptr;
        all_.clear();
    }

    Ledger ledger;
    // Releases hold it shared; a clean kill holds it exclusively.
    std::shared_mutex releaseGate;
    // Enables and disables hold it shared, so they race each other; a disable whose
    // effect is then checked holds it exclusively.
    std::shared_mutex cacheGate;

  private:
    const uint64_t seed_;
    std::atomic<uint64_t> binderThreads_{0};
    std::mutex lifeMutex_;
    uint64_t lifeEvents_ = 0;
    std::shared_ptr<FaultyService> current_;
    std::vector<std::shared_ptr<FaultyService>> all_;
    std::mutex slowMutex_;
    std::condition_variable slowCv_;
    uint64_t arrivals_ = 0;
    int slowWaiters_ = 0;
};

}  // namespace zvr::cerulix::testing
