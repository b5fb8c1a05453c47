// Turns an input into a sequence of calls of the six C functions against services whose
// answers, failures, deaths, restarts and pushes also come from the input, and checks each
// result against a model of what the services sent: decisions (from the cache or the
// service), the cache's records after every change, the enable and disable results, the
// settled property. The sanitizers check the rest.
//
// Small inputs can ask for large lists: a list is either written out (a few UIDs, each
// from a byte or two) or generated from a mode, a count and a seed, so that three to
// seven bytes give an enable list or a push of any size up to a little past what a device's
// binder carries, spread over the cache's index, colliding in it, or homed at its end.
//
// Each input leaves the client as it found it (FuzzSupport.h, ResetClient), and the
// model starts afresh: no input depends on the ones before it.

#include <android/binder_status.h>
#include <cerulix_scheduling/NpuScheduling.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "CacheRecords.h"
#include "FuzzSupport.h"
#include "LocalCache.h"
#include "ReferenceCache.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::fuzzing {
namespace {

using zvr::cerulix::scheduling::CacheRecords;
using zvr::cerulix::scheduling::ReaderLock;
using zvr::cerulix::scheduling::WrappingAdd;
using zvr::cerulix::testing::ReferenceCache;

// A device's binder buffer holds a request of about 260,000 UIDs (4 bytes each) and a reply
// of kLargestAnswerRecords; a push holds at most kLargestPushRecords (TransactionBounds.h).
// The generators go a little beyond each.
constexpr std::size_t kMaxUids = 270000;
constexpr std::size_t kMaxRecords = 45000;
constexpr std::size_t kLargestPush = reference::kLargestPushRecords;
// Replies of up to this many records fit for certain: beside pushes in flight into the
// client, which take at most half of its buffer.
constexpr std::size_t kRecordsThatFit =
        (reference::kBinderBufferBytes - reference::kOnewaySpaceBytes -
         reference::kAnswerOverheadBytes) /
        reference::kRecordBytes;
// Lists whose UIDs share their home slot cost a probe per record already there: kept to
// lengths that stay cheap.
constexpr std::size_t kMaxChain = 1024;

// The loops over a generated list or the cached records: no coverage instrumentation,
// which would cost a hook per element and tell libFuzzer nothing the library's does not.
#if defined(__clang__)
#define BULK __attribute__((no_sanitize("coverage")))
#else
#define BULK
#endif

// The inverse of the index's hash factor modulo 2^32: the UID whose hash is `hash`.
constexpr uint32_t Inverse(uint32_t odd) {
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;  // Newton's step doubles the bits right
    return x;
}
constexpr uint32_t kUnhash = Inverse(ClientInternals::kHashFactor);
static_assert(kUnhash * ClientInternals::kHashFactor == 1u, "kUnhash inverts the hash");

int32_t UidWithHash(uint32_t hash) {
    return static_cast<int32_t>(hash * kUnhash);
}

// CERULIX_FUZZ_RECORD_BUDGET=N: the services send at most N records in all in an input. At
// 4, no merge reserves room for more than the scan limit (the records held and those
// received, a kept push counted twice), so the index stays out of reach: the coverage
// check's self-test runs the corpus so.
std::size_t gRecordBudget = SIZE_MAX;

BULK uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

BULK uint32_t Mix(uint32_t seed, std::size_t i) {
    return static_cast<uint32_t>(Mix((uint64_t{seed} << 32) ^ i));
}

// The input, read from the front; past its end every read gives 0. Consumed by the
// calling thread between calls and by a service's binder thread during a synchronous
// call; never by both at once, but the lock makes that independent of the binder.
class Script {
  public:
    Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint8_t Byte() {
        std::lock_guard<std::mutex> lock(mutex_);
        return position_ < size_ ? data_[position_++] : 0;
    }
    bool Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return position_ >= size_;
    }
    bool Bool() { return (Byte() & 1) != 0; }
    // 1 in `n`.
    bool OneIn(unsigned n) { return Byte() % n == 0; }
    uint32_t U32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    // In [0, n), n > 0, from as few bytes as n needs.
    uint32_t Below(uint32_t n) {
        uint32_t value = Byte();
        if (n > 0x100) value = value << 8 | Byte();
        if (n > 0x10000) value = value << 16 | (U32() & 0xFFFF);
        return value % n;
    }

  private:
    std::mutex mutex_;
    const uint8_t* const data_;
    const std::size_t size_;
    std::size_t position_ = 0;
};

// What the client must show, kept from what the services sent. Written by the calling
// thread and by service threads (during the calling thread's synchronous calls).
class Model {
  public:
    const int32_t proxyUid = static_cast<int32_t>(getuid());

    // What the service did with the last call of each kind, cleared before the call.
    struct Observed {
        bool decisionAnswered = false;  // returned OK, with decision
        SchedulingDecision decision;
        bool registrationAnswered = false;  // returned OK, with registered
        std::vector<SchedulingConfig> registered;
        // The pushes the listener took while a registration was in flight.
        std::vector<SchedulingConfig> pushedDuringRegistration;
        // The result of a disable that overtook an enable; kNotRun if none ran.
        static constexpr int kNotRun = 1;
        int overtakingDisable = kNotRun;
        enum class Property { kNone, kValue, kDefaults, kFailed } property = Property::kNone;
        int32_t propertyValue = 0;
    };

    Observed Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Observed taken = std::move(observed_);
        observed_ = Observed{};
        return taken;
    }
    template <typename Change>
    void Observe(Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(observed_);
    }

    // A push the client's listener took, outside a registration call.
    void Delivered(const std::vector<SchedulingConfig>& configs) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enabled_) cache_.Merge(configs);
    }
    // One taken during the registration call: kept by the client if it arrives while the
    // enable is under way, merged as any other otherwise.
    void DeliveredDuringRegistration(const std::vector<SchedulingConfig>& configs) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SchedulingConfig>& kept = observed_.pushedDuringRegistration;
        kept.insert(kept.end(), configs.begin(), configs.end());
    }

    // After an enable whose pushes have all arrived. Whether a push came before the
    // enable's end or after changes only the order in which new UIDs were appended.
    void Registered(bool enabled, const Observed& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enabled) {
            enabled_ = true;
            cache_.Merge(call.registered);
        }
        if (enabled_) cache_.Merge(call.pushedDuringRegistration);
    }
    void Disabled() {
        std::lock_guard<std::mutex> lock(mutex_);
        enabled_ = false;
        cache_.Clear();
    }
    // A disable run where another thread's could overtake an enable: in the service's
    // registration call.
    void OvertakingDisable() {
        const int rc = NpuSchedulingDisableLocalCache();
        Observe([&](Observed& observed) { observed.overtakingDisable = rc; });
        if (rc == 0) Disabled();
    }
    // Whether the next registration call is to run one (once).
    std::atomic<bool> overtakeInRegistration{false};

    // The record a decision for `uid` must come from, or null when the service decides.
    const SchedulingConfig* Cached(int32_t uid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return enabled_ ? cache_.Find(uid) : nullptr;
    }
    // One of the cached UIDs, or `otherwise` when there is none.
    int32_t CachedUid(uint32_t pick, int32_t otherwise) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CachedUidLocked(pick, otherwise);
    }
    // Each UID one of the cached ones, picked by `pick(i)`, or `pick(i)` itself when none
    // is cached; under one lock for the whole list.
    template <typename Pick>
    BULK void CachedUids(std::vector<int32_t>& uids, Pick pick) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < uids.size(); ++i) {
            const uint32_t bits = pick(i);
            uids[i] = CachedUidLocked(bits, static_cast<int32_t>(bits));
        }
    }

    // The client's switch and records against the model's: in the same order, or else by
    // UID, as the order of new UIDs depends on when a kept push arrived (see Registered).
    BULK void CheckCache(ClientContext& context) {
        std::lock_guard<std::mutex> lock(mutex_);
        ReaderLock reader(context.cacheMutex);
        FUZZ_CHECK(context.cacheEnabled == enabled_);
        const std::vector<SchedulingConfig>& records = ClientInternals::Records(*context.localCache);
        if (records == cache_.Records()) return;
        FUZZ_CHECK(records.size() == cache_.Records().size());
        std::unordered_set<int32_t> seen;
        for (const SchedulingConfig& record : records) {
            const SchedulingConfig* expected = cache_.Find(record.uid);
            if (expected == nullptr || !(*expected == record) || !seen.insert(record.uid).second) {
                std::fprintf(stderr, "cached record for uid %d differs from the model's\n",
                             record.uid);
                std::abort();
            }
        }
    }

    // How many of `wanted` records the services may still send.
    std::size_t Budget(std::size_t wanted) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t granted = std::min(wanted, budget_);
        budget_ -= granted;
        return granted;
    }

    // The property as the model has it settled; false while unsettled.
    struct Property {
        bool settled = false;
        bool strict = false;
        unsigned attempts = 0;
    } property;

  private:
    int32_t CachedUidLocked(uint32_t pick, int32_t otherwise) {
        const std::vector<SchedulingConfig>& records = cache_.Records();
        return records.empty() ? otherwise : records[pick % records.size()].uid;
    }

    std::mutex mutex_;
    Observed observed_;
    bool enabled_ = false;
    ReferenceCache cache_;
    std::size_t budget_ = gRecordBudget;
};

// A list of UIDs: written out, or generated.
class Lists {
  public:
    Lists(Script& script, Model& model) : script_(script), model_(model) {}

    // UIDs worth colliding: unspecified, this process, a few apps, extremes, anything,
    // and the cached ones, so that decisions hit a cache of any size.
    int32_t Uid() {
        switch (script_.Below(6)) {
            case 0:
                return -1;
            case 1:
                return model_.proxyUid;
            case 2:
                return 10000 + static_cast<int32_t>(script_.Below(4));
            case 3:
                return script_.Bool() ? INT32_MIN : INT32_MAX;
            case 4:
                return model_.CachedUid(script_.U32(), 10000);
            default:
                return script_.I32();
        }
    }

    // Up to 11 UIDs written out, or up to `max` generated.
    BULK std::vector<int32_t> Uids(std::size_t max) {
        std::vector<int32_t> uids;
        if (script_.Bool()) {
            uids.resize(script_.Below(12));
            for (int32_t& uid : uids) uid = Uid();
            return uids;
        }
        const uint8_t mode = script_.Byte() % 5;
        std::size_t count = Count(max);
        if (mode == 2 || mode == 3) count = std::min(count, kMaxChain);
        const uint32_t seed = script_.U32();
        uids.resize(count);
        if (mode == 4) {  // cached already: replaced, not appended
            model_.CachedUids(uids, [seed](std::size_t i) { return Mix(seed, i); });
        } else {
            for (std::size_t i = 0; i < count; ++i) uids[i] = Generated(mode, seed, i);
        }
        if (count > 0 && (seed & 0x10) != 0) uids[seed % count] = Uid();
        return uids;
    }

    // Records: written out, generated, or for `requested`.
    BULK std::vector<SchedulingConfig> Configs(const std::vector<int32_t>& requested) {
        const uint8_t form = script_.Byte() % 4;
        std::vector<SchedulingConfig> configs;
        if (form == 0) {
            configs.resize(model_.Budget(script_.Below(9)));
            for (SchedulingConfig& config : configs) {
                config.uid = Uid();
                config.priorityOffset = script_.I32();
                const uint8_t flags = script_.Byte();
                config.isAllowedSelf = (flags & 1) != 0;
                config.isAllowedProxied = (flags & 2) != 0;
            }
            return configs;
        }
        const std::vector<int32_t> uids = form == 3 ? requested : Uids(kMaxRecords);
        const uint32_t seed = script_.U32();
        configs.resize(model_.Budget(std::min(uids.size(), kMaxRecords)));
        for (std::size_t i = 0; i < configs.size(); ++i) {
            const uint32_t bits = Mix(seed, i);
            configs[i].uid = uids[i];
            configs[i].priorityOffset = static_cast<int32_t>(bits) >> (bits & 7);
            configs[i].isAllowedSelf = (bits & 0x100) != 0;
            configs[i].isAllowedProxied = (bits & 0x200) != 0;
        }
        return configs;
    }

  private:
    // Mostly around the cache's scan limit; one byte in eight asks for 32 to 2^17, each
    // doubling half as likely as the one before, so that large lists stay rare.
    std::size_t Count(std::size_t max) {
        const uint8_t b = script_.Byte();
        if (b < 0xE0) return b % 20;
        unsigned exponent = 5;
        for (uint32_t doublings = script_.Below(0x10000); (doublings & 1) != 0 && exponent < 17;
             doublings >>= 1) {
            ++exponent;
        }
        const std::size_t count = (std::size_t{1} << exponent) + script_.Below(1u << exponent);
        return std::min(count, max);
    }

    BULK int32_t Generated(uint8_t mode, uint32_t seed, std::size_t i) {
        const uint32_t bits = Mix(seed, i);
        switch (mode) {
            case 0:  // consecutive, as apps get them
                return static_cast<int32_t>(10000 + seed % 100000 + i);
            case 1:  // anywhere
                return static_cast<int32_t>(bits);
            case 2:  // one home slot in every index of up to 2^16 slots
                return UidWithHash((seed & 0xFFFF0000u) | (bits >> 16));
            default:  // homed at the last slot: the probe chains wrap to the first
                return UidWithHash(0xFFFF0000u | (bits >> 16));
        }
    }

    Script& script_;
    Model& model_;
};

// Answers as the script says; a death kills the instance itself.
class ScriptedService : public BnVxScheduling {
  public:
    ScriptedService(Script& script, Model& model) : script_(script), model_(model) {}

    ndk::ScopedAStatus getSchedulingDecision(int32_t, int32_t, int32_t, int32_t,
                                             SchedulingDecision* out) override {
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) {
            out->isAllowed = script_.Bool();
            out->effectivePriority = script_.I32();
            model_.Observe([&](Model::Observed& observed) {
                observed.decisionAnswered = true;
                observed.decision = *out;
            });
        }
        return status;
    }
    ndk::ScopedAStatus triggerInferenceCallback(int32_t, int32_t, int32_t, int32_t,
                                                int32_t) override {
        // Oneway: runs while the caller goes on, so it takes nothing from the script.
        return ndk::ScopedAStatus::ok();
    }
    // May push to the listener before it answers, as a service may from another thread.
    ndk::ScopedAStatus registerConfigListener(const std::shared_ptr<IConfigChangeListener>& listener,
                                              const std::vector<int32_t>& uids,
                                              std::vector<SchedulingConfig>* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener_ = listener;
        }
        for (uint32_t pushes = script_.OneIn(4) ? 1 + script_.Below(2) : 0; pushes > 0; --pushes) {
            Push(listener, uids, true);
        }
        if (model_.overtakeInRegistration.exchange(false)) model_.OvertakingDisable();
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) {
            *out = Lists(script_, model_).Configs(uids);
            model_.Observe([&](Model::Observed& observed) {
                observed.registrationAnswered = true;
                observed.registered = *out;
            });
        }
        return status;
    }
    ndk::ScopedAStatus unregisterConfigListener(
            const std::shared_ptr<IConfigChangeListener>&) override {
        return Status();
    }
    ndk::ScopedAStatus getGlobalSchedulingProperties(const std::vector<int32_t>&,
                                                     const std::vector<int32_t>&,
                                                     std::vector<int32_t>* out) override {
        ndk::ScopedAStatus status = Status();
        if (status.isOk()) {
            out->resize(script_.Below(4));
            for (int32_t& value : *out) value = script_.I32();
        }
        // Statuses reach the client intact: it reads them as the service does here.
        model_.Observe([&](Model::Observed& observed) {
            using Property = Model::Observed::Property;
            if (status.isOk() && out->size() == 1) {
                observed.property = Property::kValue;
                observed.propertyValue = (*out)[0];
            } else if (!status.isOk() &&
                       AStatus_getStatus(status.get()) == STATUS_UNKNOWN_TRANSACTION) {
                observed.property = Property::kDefaults;
            } else {
                observed.property = Property::kFailed;
            }
        });
        return status;
    }

    // A change pushed from the service's side, for `requested` or any UIDs. The caller
    // waits for it to arrive.
    void Push(const std::shared_ptr<IConfigChangeListener>& listener,
              const std::vector<int32_t>& requested, bool duringRegistration) {
        const std::vector<SchedulingConfig> configs = Lists(script_, model_).Configs(requested);
        // Oneway: queued, or refused when it does not fit the client's oneway space; one
        // past the largest push never fits.
        if (!listener->onConfigChanged(configs).isOk()) return;
        FUZZ_CHECK(configs.size() <= kLargestPush);
        if (duringRegistration) {
            model_.DeliveredDuringRegistration(configs);
        } else {
            model_.Delivered(configs);
        }
    }

    std::shared_ptr<IConfigChangeListener> Listener() {
        std::lock_guard<std::mutex> lock(mutex_);
        return listener_;
    }
    void DropListener() {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_.reset();
    }
    bool Alive() const { return alive_; }
    void Kill() {
        alive_ = false;
        AHostBinder_kill(asBinder().get());
    }

  private:
    ndk::ScopedAStatus Status() {
        switch (script_.Below(8)) {
            case 0:
                return ndk::ScopedAStatus::fromServiceSpecificError(script_.I32());
            case 1:
                return ndk::ScopedAStatus::fromExceptionCode(script_.I32());
            case 2:
                return ndk::ScopedAStatus::fromStatus(script_.I32());
            case 3:
                return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
            case 4:
                Kill();
                return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
            default:
                return ndk::ScopedAStatus::ok();
        }
    }

    Script& script_;
    Model& model_;
    std::atomic<bool> alive_{true};
    std::mutex mutex_;
    std::shared_ptr<IConfigChangeListener> listener_;
};

struct OpenSession {
    NpuSchedulingSessionHandle handle;
    int effectivePriority;
};

class Run {
  public:
    Run(Script& script) : script_(script), lists_(script, model_) { StartService(); }

    void Steps() {
        for (int steps = 0; steps < 64 && !script_.Done(); ++steps) {
            (void)model_.Take();
            switch (script_.Below(12)) {
                case 0:
                    Acquire();
                    break;
                case 1:
                    GetPriority();
                    break;
                case 2:
                    Release();
                    break;
                case 3:
                    Enable();
                    break;
                case 4:
                    Disable();
                    break;
                case 5:
                    Strict();
                    break;
                case 6:
                    services_.back()->Kill();
                    break;
                case 7:
                    StartService();
                    break;
                case 8:
                    Push();
                    break;
                case 9:
                    ResetGlobalProperties();
                    model_.property = Model::Property{};
                    break;
                default:
                    AHostBinder_waitForIdle();
                    break;
            }
        }
    }

    // Releases what the input left open and stops its services.
    void Finish() {
        for (const OpenSession& session : sessions_) {
            FUZZ_CHECK(NpuSchedulingReleaseSession(session.handle, 0) == 0);
        }
        for (const auto& service : services_) {
            service->Kill();
            service->DropListener();
        }
    }

  private:
    void StartService() {
        services_.push_back(ndk::SharedRefBase::make<ScriptedService>(script_, model_));
        AServiceManager_addService(services_.back()->asBinder().get(),
                                   ServiceInstanceName().c_str());
    }

    // Whether an operation finds a service to call: the proxy the client holds (alive or
    // not), or the one registered, which is the last one started unless it died.
    bool Connectable() { return HeldService() != nullptr || services_.back()->Alive(); }

    void Acquire() {
        const bool withOut = !script_.OneIn(8);
        const int32_t uid = lists_.Uid();
        const int32_t priority = script_.I32();
        const int32_t reason = script_.I32();
        const SchedulingConfig* cached = model_.Cached(uid == -1 ? model_.proxyUid : uid);
        const SchedulingConfig record = cached != nullptr ? *cached : SchedulingConfig{};
        NpuSchedulingSessionHandle handle = reinterpret_cast<NpuSchedulingSessionHandle>(this);
        const int rc =
                NpuSchedulingAcquireSession(uid, priority, reason, withOut ? &handle : nullptr);
        const Model::Observed call = model_.Take();
        if (!withOut) {
            FUZZ_CHECK(rc == -1 && !call.decisionAnswered);
            return;
        }
        bool allowed = false;
        int32_t granted = 0;
        if (cached != nullptr) {
            // From the cache, without asking the service.
            FUZZ_CHECK(!call.decisionAnswered);
            const bool self = (uid == -1 ? model_.proxyUid : uid) == model_.proxyUid;
            allowed = self ? record.isAllowedSelf : record.isAllowedProxied;
            granted = WrappingAdd(priority, record.priorityOffset);
        } else if (call.decisionAnswered) {
            allowed = call.decision.isAllowed;
            granted = call.decision.effectivePriority;
        }
        FUZZ_CHECK(rc == (allowed ? 0 : -1));
        FUZZ_CHECK((rc == 0) == (handle != nullptr));
        if (rc != 0) return;
        int effective = 0;
        FUZZ_CHECK(NpuSchedulingGetEffectivePriority(handle, &effective) == 0);
        FUZZ_CHECK(effective == granted);
        sessions_.push_back(OpenSession{handle, effective});
    }

    void GetPriority() {
        int out = 0;
        if (sessions_.empty() || script_.OneIn(4)) {
            FUZZ_CHECK(NpuSchedulingGetEffectivePriority(nullptr, &out) == -1);
            return;
        }
        const OpenSession& session = sessions_[script_.Below(sessions_.size())];
        FUZZ_CHECK(NpuSchedulingGetEffectivePriority(session.handle, nullptr) == -1);
        FUZZ_CHECK(NpuSchedulingGetEffectivePriority(session.handle, &out) == 0);
        FUZZ_CHECK(out == session.effectivePriority);
    }

    void Release() {
        if (sessions_.empty() || script_.OneIn(4)) {
            FUZZ_CHECK(NpuSchedulingReleaseSession(nullptr, script_.I32()) == -1);
            return;
        }
        const std::size_t index = script_.Below(sessions_.size());
        const NpuSchedulingSessionHandle handle = sessions_[index].handle;
        sessions_.erase(sessions_.begin() + static_cast<long>(index));
        FUZZ_CHECK(NpuSchedulingReleaseSession(handle, script_.I32()) == 0);
    }

    void Enable() {
        const std::vector<int32_t> uids = lists_.Uids(kMaxUids);
        const bool nullList = script_.OneIn(8);
        int count = static_cast<int>(uids.size());
        if (script_.OneIn(8)) count = -static_cast<int>(script_.U32() & INT_MAX);
        // A disable overtakes the enable, as from another thread, during the registration
        // call (one value in eight of the byte).
        const uint8_t overtake = script_.Byte() % 8;
        model_.overtakeInRegistration = overtake == 0;
        const int rc = NpuSchedulingEnableLocalCache(nullList ? nullptr : uids.data(), count);
        model_.overtakeInRegistration = false;
        const Model::Observed call = model_.Take();
        if (nullList || count <= 0) {
            FUZZ_CHECK(rc == -1 && !call.registrationAnswered &&
                       call.overtakingDisable == Model::Observed::kNotRun);
        } else if (call.overtakingDisable != Model::Observed::kNotRun) {
            // It found the listener and the proxy the enable had, and the enable rolled
            // its registration back.
            FUZZ_CHECK(call.overtakingDisable == 0 && rc == -2);
        } else if (!call.registrationAnswered) {
            FUZZ_CHECK(rc == -2);
        } else {
            // An answer that does not fit the reply's bound does not arrive.
            FUZZ_CHECK(rc == 0 || (rc == -2 && call.registered.size() > kRecordsThatFit));
        }
        AHostBinder_waitForIdle();
        model_.Registered(rc == 0, call);
        CheckCache();
    }

    void Disable() {
        const bool expected = ListenerStored() && Connectable();
        const int rc = NpuSchedulingDisableLocalCache();
        FUZZ_CHECK(rc == (expected ? 0 : -1));
        if (rc == 0) model_.Disabled();
        CheckCache();
    }

    void Strict() {
        if (script_.OneIn(8)) {
            FUZZ_CHECK(NpuSchedulingIsStrictUidTrackingEnabled(nullptr) == -1);
            return;
        }
        int enabled = -1;
        FUZZ_CHECK(NpuSchedulingIsStrictUidTrackingEnabled(&enabled) == 0);
        const Model::Observed call = model_.Take();
        Model::Property& property = model_.property;
        if (property.settled) {
            // Settled: read without asking anyone.
            FUZZ_CHECK(call.property == Model::Observed::Property::kNone);
        } else if (call.property == Model::Observed::Property::kValue) {
            property = Model::Property{true, call.propertyValue != 0, property.attempts};
        } else if (call.property == Model::Observed::Property::kDefaults) {
            property = Model::Property{true, false, property.attempts};
        } else if (++property.attempts >= 5) {
            property.settled = true;
        }
        FUZZ_CHECK(enabled == (property.strict ? 1 : 0));
    }

    // A service pushes a change from its side, as from one of its threads: the current
    // one, or one replaced since, whose listener may be the client's old one.
    void Push() {
        ScriptedService& service = *services_[script_.Below(services_.size())];
        const std::shared_ptr<IConfigChangeListener> listener = service.Listener();
        if (listener == nullptr) return;
        service.Push(listener, {}, false);
        AHostBinder_waitForIdle();
        CheckCache();
    }

    void CheckCache() {
        model_.CheckCache(ClientInternals::Context(SchedulingClient::GetInstance()));
    }

    Script& script_;
    Model model_;
    Lists lists_;
    std::vector<std::shared_ptr<ScriptedService>> services_;
    std::vector<OpenSession> sessions_;
};

}  // namespace
}  // namespace zvr::cerulix::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvr::cerulix::fuzzing::QuietLogWithDebugLines();
    if (const char* budget = std::getenv("CERULIX_FUZZ_RECORD_BUDGET")) {
        zvr::cerulix::fuzzing::gRecordBudget = std::strtoull(budget, nullptr, 10);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvr::cerulix::fuzzing::Script script(data, size);
    {
        zvr::cerulix::fuzzing::Run run(script);
        run.Steps();
        run.Finish();
    }
    zvr::cerulix::fuzzing::ResetClient();
    return 0;
}
