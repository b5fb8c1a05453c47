/*
 * Plays a scheduling service that answers binder calls with a random mix of good replies, errors,
 * delays and its own death. Each service call passes through Arrive first, which now and then
 * pushes new configs to the registered listeners, so pushes interleave with ordinary traffic.
 * Except for notifications, which are answered ok, a call then rolls a number to pick its outcome.
 * What was answered goes into the world's ledger. Calls may run on several binder threads, so
 * mutex_ guards the listener list and the bookkeeping of delivered end notifications.
 */
#include "FaultModel.h"

#include <string>

#include "World.h"

namespace zvr::cerulix::testing {

// Names go by position. A list longer than kFaultCount does not compile, but a shorter one does
// and leaves null pointers at its end.
const char* const kFaultNames[kFaultCount] = {
        "decision allowed",   "decision denied",           "service-specific error",
        "exception status",   "transport status",          "slow answer",
        "died mid-call",      "UNKNOWN_TRANSACTION (-74)", "property list of wrong length",
        "registration error", "unregistration error",      "config list not matching the request",
        "config pushes",      "kills mid-traffic",         "kills after draining",
        "re-registrations"};

std::atomic<uint64_t> gFaults[kFaultCount];

void FaultyService::Arrive(std::mt19937_64& rng) {
    world_.NoteArrival();
    // About one call in twelve pushes, on the calling thread and before its own reply. During a
    // registration this precedes adding the new listener, so that push reaches earlier listeners
    // only.
    if (rng() % 12 == 0) Push(rng);
}

void FaultyService::Push(std::mt19937_64& rng) {
    std::vector<std::shared_ptr<IConfigChangeListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The copy lets the pushes run without mutex_, so a slow listener cannot hold up other
        // calls. A listener unregistered after the copy may still get this push.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        std::vector<SchedulingConfig> configs;
        const size_t n = rng() % 4;  // an empty push now and then
        for (size_t i = 0; i < n; ++i) {
            // The same UID can be drawn twice, so one push may carry two configs for it.
            const int32_t uid = rng() % 3 == 0 ? kProxyUid : kFirstAppUid + rng() % kAppUids;
            configs.push_back(world_.ledger.NewConfig(uid, rng));
        }
        // Oneway, from this binder thread; a full or dead queue only loses the push.
        (void)listener->onConfigChanged(configs);
        Count(kPush);
    }
}

ndk::ScopedAStatus FaultyService::getSchedulingDecision(int32_t uid, int32_t proxyUid,
                                                        int32_t priority, int32_t reason,
                                                        SchedulingDecision* out) {
    std::mt19937_64& rng = world_.ServiceRng();
    Arrive(rng);
    DecisionRecord record{uid, proxyUid, priority, false, false, 0, instance_};
    ndk::ScopedAStatus status = ndk::ScopedAStatus::ok();
    // Rolls 0 to 16 fail and 17 to 99 answer, of which 17 to 21 are slow. Roll 18, for example, is
    // slow and, being a multiple of 3, a denial; roll 20 is slow and allowed.
    const uint64_t roll = rng() % 100;
    if (roll < 8) {
        Count(kServiceSpecificError);
        status = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "soak: busy");
    } else if (roll < 12) {
        Count(kExceptionError);
        status = ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "soak");
    } else if (roll < 16) {
        Count(kTransportError);
        status = ndk::ScopedAStatus::fromStatus(roll % 2 ? STATUS_FAILED_TRANSACTION
                                                         : STATUS_UNKNOWN_TRANSACTION);
    } else if (roll < 17) {
        Count(kDiesMidCall);
        world_.HardKill(ref<FaultyService>());
        status = ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
    } else {
        if (roll < 22) world_.AnswerSlowly(rng);
        record.answeredOk = true;
        record.allowed = roll % 3 != 0;
        // The condition groups as (allowed or odd draw), so an allowed decision always gets a
        // random priority, while about half of the denials get one and the rest get 0.
        record.effectivePriority = record.allowed || rng() % 2 ? RandomPriority(rng) : 0;
        Count(record.allowed ? kAllow : kDeny);
        out->isAllowed = record.allowed;
        out->effectivePriority = record.effectivePriority;
    }
    // Failed calls are recorded too, and before the reply leaves, so the entry exists by the time
    // the caller sees the answer.
    world_.ledger.RecordDecision(reason, record);
    return status;
}

ndk::ScopedAStatus FaultyService::triggerInferenceCallback(int32_t type, int32_t uid,
                                                           int32_t priority,
                                                           int32_t effectivePriority,
                                                           int32_t extra) {
    Arrive(world_.ServiceRng());
    const NotificationRecord record{uid, priority, effectivePriority, instance_};
    if (type == 0) {
        world_.ledger.RecordStart(extra, record);
    } else if (type == 1) {
        // Recorded before the count drops, so a thread woken by drained_ finds this end in the
        // ledger.
        world_.ledger.RecordEnd(extra, record);
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(extra);
        // An end not yet in accepted_ is only remembered in received_; the count drops for
        // accepted ones alone, and reaching 0 wakes the waiters.
        if (accepted_.count(extra) != 0 && --undelivered_ == 0) drained_.notify_all();
    } else {
        world_.ledger.Violation("notification of type " + std::to_string(type));
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus FaultyService::registerConfigListener(
        const std::shared_ptr<IConfigChangeListener>& listener, const std::vector<int32_t>& uids,
        std::vector<SchedulingConfig>* out) {
    std::mt19937_64& rng = world_.ServiceRng();
    Arrive(rng);
    const uint64_t roll = rng() % 100;
    if (roll < 12) {
        Count(kRegisterError);
        return ndk::ScopedAStatus::fromServiceSpecificError(3);
    }
    if (roll < 14) {
        Count(kDiesMidCall);
        world_.HardKill(ref<FaultyService>());
        return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
    }
    if (roll < 18) world_.AnswerSlowly(rng);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Added before the reply is built, so a push from another call can reach the listener
        // ahead of its initial configs. The two failures above return without storing it.
        listeners_.push_back(listener);
    }
    for (int32_t uid : uids) {
        out->push_back(world_.ledger.NewConfig(uid, rng));
    }
    if (roll < 30) {
        // Fewer, more or repeated records than asked for.
        Count(kOddConfigList);
        // For two requested UIDs this gives either two records, the last one replaced, or three.
        if (!out->empty() && rng() % 2) out->pop_back();
        out->push_back(world_.ledger.NewConfig(kFirstAppUid + rng() % kAppUids, rng));
    }
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus FaultyService::unregisterConfigListener(
        const std::shared_ptr<IConfigChangeListener>& listener) {
    std::mt19937_64& rng = world_.ServiceRng();
    Arrive(rng);
    if (rng() % 8 == 0) {
        // The listener stays registered and goes on receiving pushes.
        Count(kUnregisterError);
        return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [&](const std::shared_ptr<IConfigChangeListener>& l) {
                                        // Compares the underlying binders, since separate calls
                                        // may wrap one remote listener in different proxy objects.
                                        // Every matching entry goes, and an unknown listener still
                                        // gets ok.
                                        return l->asBinder() == listener->asBinder();
                                    }),
                     listeners_.end());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus FaultyService::getGlobalSchedulingProperties(
        const std::vector<int32_t>& keys, const std::vector<int32_t>& defaultValues,
        std::vector<int32_t>* out) {
    std::mt19937_64& rng = world_.ServiceRng();
    Arrive(rng);
    if (keys != std::vector<int32_t>{1} || defaultValues != std::vector<int32_t>{0}) {
        world_.ledger.Violation("property keys or defaults not [1] and [0]");
    }
    const uint64_t roll = rng() % 100;
    if (roll < 10) {
        Count(kUnknownTransaction);
        world_.ledger.RecordPropertyCall(false);
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
    if (roll < 50) {
        Count(kWrongLength);
        // The status is ok but the list is empty or holds two ones, so only a check of its length
        // reveals the fault.
        out->assign(rng() % 2 ? 0 : 2, 1);
        world_.ledger.RecordPropertyCall(false);
        return ndk::ScopedAStatus::ok();
    }
    if (roll < 70) {
        Count(kServiceSpecificError);
        world_.ledger.RecordPropertyCall(false);
        return ndk::ScopedAStatus::fromServiceSpecificError(5);
    }
    if (roll < 80) world_.AnswerSlowly(rng);
    const int32_t value = static_cast<int32_t>(rng() % 3) * 7;  // 0, 7 or 14
    // A valid answer of 0 is recorded like a failed call; only 7 and 14 count as true.
    world_.ledger.RecordPropertyCall(value != 0);
    out->assign(1, value);
    return ndk::ScopedAStatus::ok();
}

}  // namespace zvr::cerulix::testing
