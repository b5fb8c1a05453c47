// Internal state of the host binder, shared by its sources.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Handoff.h"
#include "Mutex.h"
#include "ThreadPool.h"

namespace zvr::cerulix::hostbinder {

// A modelled process's binder buffer: the bytes that transactions and replies in flight
// into the process take, all of them within the buffer's size and oneway ones within half
// of it. Both counts live in one word, so that a oneway transaction checks both at once.
class Space {
  public:
    // Takes `bytes` if they fit beside what is in flight.
    bool TryTake(size_t bytes, bool oneway);
    void Give(size_t bytes, bool oneway);
    // The bytes in flight: all of them, and the oneway ones.
    size_t Used() const { return static_cast<uint32_t>(mUsed.load()); }
    size_t OnewayUsed() const { return static_cast<size_t>(mUsed.load() >> 32); }

  private:
    std::atomic<uint64_t> mUsed{0};
};

}  // namespace zvr::cerulix::hostbinder

struct AStatus {
    binder_exception_t exception = EX_NONE;
    binder_status_t status = STATUS_OK;
    int32_t serviceSpecific = 0;
    std::string message;
};

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
};

// The one slot that weak references to a binder object share; emptied under
// its mutex before the object is freed.
struct WeakSlot {
    std::mutex mutex;
    AIBinder* binder = nullptr;
};

struct OnewayCall {
    transaction_code_t code;
    AParcel* in;
    // The room the call takes in its target's buffer until it has run.
    size_t bytes;
};

// The job that runs a local object's queued oneway calls; scheduled once at a time.
struct OnewayDrain : zvr::cerulix::hostbinder::Job {
    AIBinder* local = nullptr;
};

struct AIBinder {
    std::atomic<int32_t> strong{1};
    // Holds on the memory: the object's own (its strong references together) and one per
    // proxy of it, so that a proxy whose reference a process death released still points
    // at memory.
    std::atomic<int32_t> holds{1};
    std::shared_ptr<WeakSlot> weak;
    const bool remote;
    // Local objects: their class. Proxies: the class associated with them.
    std::atomic<const AIBinder_Class*> clazz{nullptr};

    // Local objects: the process they live in. Proxies: the process that holds them.
    std::atomic<zvr::cerulix::hostbinder::Process*> process;

    // Local objects only.
    void* userData = nullptr;
    zvr::cerulix::hostbinder::Mutex mutex;
    std::deque<OnewayCall> oneway HB_GUARDED_BY(mutex);
    bool onewayScheduled HB_GUARDED_BY(mutex) = false;
    // Its oneway calls wait for its process's pool (and are not counted as pending).
    bool onewayHeld HB_GUARDED_BY(mutex) = false;
    OnewayDrain drain;

    // Proxies only: the local object, held, and whether the proxy still has its strong
    // reference (a death of the holding process releases it).
    AIBinder* target = nullptr;
    std::atomic<bool> holdsTarget{false};

    // The next object this thread is to destroy (see Destroy in Objects.cpp).
    AIBinder* nextToDestroy = nullptr;

    AIBinder(bool isRemote, zvr::cerulix::hostbinder::Process* owner);
};

struct ParcelObject {
    AIBinder* binder;  // strong reference
};

// A parcel's bytes: a small parcel keeps them inside itself, so that it is one allocation
// and the thread it is handed to reads it in one or two cache lines. Bytes a resize adds
// are zero.
class ParcelData {
  public:
    ParcelData() = default;
    ParcelData(const ParcelData&) = delete;
    ParcelData& operator=(const ParcelData&) = delete;
    ~ParcelData() { delete[] mHeap; }

    size_t size() const { return mSize; }
    size_t capacity() const { return mHeap != nullptr ? mCapacity : kInline; }
    uint8_t* data() { return mHeap != nullptr ? mHeap : mInline; }
    const uint8_t* data() const { return mHeap != nullptr ? mHeap : mInline; }
    void clear() { mSize = 0; }
    void resize(size_t size);
    // Grows to `size`, within the capacity, without zeroing: for a writer that fills every
    // byte past the old size at once. Returns the bytes.
    uint8_t* FillTo(size_t size) {
        if (size > mSize) mSize = static_cast<uint32_t>(size);
        return data();
    }
    void append(const uint8_t* bytes, size_t n);

  private:
    // What a cache line leaves beside the sizes, the heap pointer and the parcel's
    // position (see AParcel): 40 bytes with 64-bit pointers, 48 with 32-bit ones.
    static constexpr size_t kInline = 64 - 2 * sizeof(uint32_t) - sizeof(uint8_t*) - sizeof(size_t);

    // A parcel never holds more than a transaction carries (1 MB), nor grows to more
    // than twice that.
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
    uint8_t* mHeap = nullptr;
    uint8_t mInline[kInline];
};

// Aligned so that a small parcel's bytes and position are one cache line, which is all
// that passes to the thread it is handed to: the object table, in the next line, is read
// there but written only when it holds objects.
struct alignas(64) AParcel {
    ParcelData data;
    mutable size_t pos = 0;
    std::vector<ParcelObject> objects;
    // The binder a request was prepared for (null for a parcel made otherwise).
    const AIBinder* preparedFor = nullptr;
    // The room a device's interface token would take at the head of the request.
    size_t headerBytes = 0;
    // What the wire's forms of the strings and objects written add to the bytes here (or
    // take away: a string of multi-byte UTF-8 can be shorter in UTF-16).
    ptrdiff_t wireExtra = 0;
    // A received reply holds its room in the caller's buffer until it is deleted or reset.
    zvr::cerulix::hostbinder::Process* chargedTo = nullptr;
    size_t chargedBytes = 0;

    ~AParcel();
};
static_assert(offsetof(AParcel, objects) == 64, "a small parcel's hot part is one cache line");

struct AIBinder_Weak {
    std::shared_ptr<WeakSlot> slot;
};

namespace zvr::cerulix::hostbinder {

// A device process's binder buffer: 1 MB less two 4 KiB pages.
constexpr size_t kDefaultBufferSize = (1 << 20) - 2 * 4096;
// Under AddressSanitizer objects and parcels are freed as soon as they are released, so
// that it reports any later use, with where the memory was freed (the quarantine of
// destroyed objects and the per-thread parcel cache would hide that).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactLifetimes = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kExactLifetimes = true;
#else
constexpr bool kExactLifetimes = false;
#endif
#else
constexpr bool kExactLifetimes = false;
#endif

// What one transaction or reply can carry, as a device's binder buffer (1 MB) allows; a
// parcel never grows past it.
constexpr size_t kMaxTransactionSize = 1 << 20;

// Registered services by name: strong references to local objects.
struct ServiceManager {
    std::mutex mutex;
    std::map<std::string, AIBinder*> services;
};

// The process-wide registry, never destroyed.
ServiceManager& Services();
// The size of every modelled process's buffer.
std::atomic<size_t>& BufferSize();
// What the driver charges a oneway transaction's async space beside its buffer.
std::atomic<size_t>& OnewayBufferHeader();
// The bytes a string of `units` UTF-16 units takes on the wire: its length word, the units
// and a terminator, padded to four bytes.
size_t WireStringBytes(size_t units);
// The room a parcel takes in a buffer: its bytes as the wire carries them, and the
// offsets entry of each object, each part aligned as the driver aligns them.
size_t RoomOf(const AParcel* parcel);
// Gives back the room a received reply holds.
void ReleaseCharge(AParcel* parcel);
// The delay added to each synchronous transaction through a proxy.
std::atomic<int64_t>& SyncLatencyNs();

// The proxy that `owner` holds of a local object, created on first use: every thread of
// the process that gets the object gets this same proxy. A new strong reference; null
// when the object is gone or `owner` died.
AIBinder* ProxyFor(Process& owner, AIBinder* local);
// Drops the oneway calls queued on a local object and gives back their room.
void DropOneway(AIBinder* local);
// The local object behind a binder (itself for a local object).
AIBinder* LocalOf(AIBinder* binder);
// Tries to take a strong reference on an object whose count may be zero.
bool TryIncStrong(AIBinder* binder);
// `status` if the binder knows it, else STATUS_UNKNOWN_ERROR.
binder_status_t KnownStatus(binder_status_t status);
// Misuse of the API: prints what `call` was given and aborts.
[[noreturn]] void Fatal(const char* call, const void* object, const char* what);

}  // namespace zvr::cerulix::hostbinder
