#include "Floor.h"

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>
#include <cutils/trace.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

// cutils declares the marker writers only inside its inline helpers.
extern "C" void atrace_begin_body(const char* name);
extern "C" void atrace_end_body();

namespace zvr::cerulix::bench::floor {

struct Session {
    int32_t uid;
    int32_t priority;
    int32_t effectivePriority;
};

namespace {

// A section as the platform's own helpers write one: the HAL category tested at the begin
// and at the end.
class Section {
  public:
    explicit Section(const char* name) {
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) atrace_begin_body(name);
    }
    ~Section() {
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) atrace_end_body();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
};

// The debug-log switch, read once (off here): a query is one load.
std::atomic<bool> gDebugLog{false};

bool DebugLog() {
    return gDebugLog.load(std::memory_order_relaxed);
}

// Where a debug-gated line, or a waiting writer's wake-up, would be; never reached here.
[[gnu::noinline]] void NotReached() {
    __asm__ __volatile__("" ::: "memory");
}

// The read side of a reader/writer lock whose readers count themselves in per-thread slots
// on lines of their own; no writer comes here, but the reader tests for one as it must.
struct alignas(128) Slot {
    std::atomic<uint32_t> readers{0};
};
constexpr uint32_t kSlots = 64;
Slot gSlots[kSlots];
alignas(128) std::atomic<bool> gWriterActive{false};
std::atomic<bool> gWriterAsleep{false};
std::atomic<uint32_t> gNextSlot{0};

std::atomic<uint32_t>& ThreadReaders() {
    static thread_local uint32_t slotPlusOne = 0;
    if (slotPlusOne == 0) {
        slotPlusOne = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    }
    return gSlots[slotPlusOne - 1].readers;
}

std::vector<SchedulingConfig> gRecords;
bool gCacheEnabled = false;
const int32_t gProxyUid = static_cast<int32_t>(getuid());

std::mutex gConnectionMutex;
std::shared_ptr<IVxScheduling> gProxy;

std::atomic<bool> gPropertySettled{false};
std::atomic<bool> gStrict{false};

struct Lookup {
    bool found = false;
    bool allowed = false;
    int32_t sum = 0;
};

Lookup LookUp(int32_t uid, int32_t priority) {
    Lookup answer;
    std::atomic<uint32_t>& readers = ThreadReaders();
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!gWriterActive.load(std::memory_order_seq_cst) && gCacheEnabled) {
        for (const SchedulingConfig& config : gRecords) {
            if (config.uid == uid) {
                answer.found = true;
                answer.allowed = uid == gProxyUid ? config.isAllowedSelf : config.isAllowedProxied;
                (void)__builtin_add_overflow(priority, config.priorityOffset, &answer.sum);
                break;
            }
        }
    }
    readers.fetch_sub(1, std::memory_order_seq_cst);
    if (gWriterAsleep.load(std::memory_order_seq_cst)) NotReached();
    return answer;
}

void Notify(int32_t type, int32_t uid, int32_t priority, int32_t effective, int32_t extra) {
    Section section("notify");
    std::shared_ptr<IVxScheduling> proxy;
    {
        std::lock_guard<std::mutex> lock(gConnectionMutex);
        Section connect("connect");
        proxy = gProxy;
    }
    const ndk::ScopedAStatus status =
            proxy->triggerInferenceCallback(type, uid, priority, effective, extra);
    if (status.get() == nullptr || !AStatus_isOk(status.get()) || DebugLog()) NotReached();
}

}  // namespace

void SetUp(std::shared_ptr<IVxScheduling> proxy, std::vector<SchedulingConfig> records) {
    std::lock_guard<std::mutex> lock(gConnectionMutex);
    gProxy = std::move(proxy);
    gCacheEnabled = !records.empty();
    gRecords = std::move(records);
}

void SettleProperty(bool strict) {
    gStrict.store(strict, std::memory_order_relaxed);
    gPropertySettled.store(true, std::memory_order_release);
}

int AcquireSession(int uid, int priority, int reason, Session** out) {
    Section section("acquire");
    if (out == nullptr) return -1;
    Section decision("decision");
    if (uid == -1) uid = gProxyUid;
    const Lookup cached = LookUp(uid, priority);
    if (!cached.found || !cached.allowed) return -1;
    if (DebugLog()) NotReached();
    Notify(0, uid, priority, cached.sum, reason);
    Session* session = new (std::nothrow) Session{uid, priority, cached.sum};
    if (session == nullptr) return -1;
    if (DebugLog()) NotReached();
    *out = session;
    return 0;
}

int GetEffectivePriority(Session* session, int* outPriority) {
    Section section("priority");
    if (session == nullptr || outPriority == nullptr) return -1;
    *outPriority = session->effectivePriority;
    return 0;
}

int ReleaseSession(Session* session, int inferenceResult) {
    Section section("release");
    if (session == nullptr) return -1;
    if (DebugLog()) NotReached();
    Notify(1, session->uid, session->priority, session->effectivePriority, inferenceResult);
    delete session;
    return 0;
}

int IsStrictUidTrackingEnabled(int* outEnabled) {
    Section section("property");
    if (outEnabled == nullptr) return -1;
    if (!gPropertySettled.load(std::memory_order_acquire)) return -1;
    *outEnabled = gStrict.load(std::memory_order_relaxed) ? 1 : 0;
    return 0;
}

}  // namespace zvr::cerulix::bench::floor
