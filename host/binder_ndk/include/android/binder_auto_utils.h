// Host implementation of the binder NDK: owning holders for binder resources.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace ndk {

// Holds one strong reference to an AIBinder.
class SpAIBinder {
  public:
    SpAIBinder() : mBinder(nullptr) {}
    // Adopts the reference that `binder` carries.
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    // Implicit on purpose, so a function that returns SpAIBinder can simply return nullptr; the
    // holder is then empty.
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}  // NOLINT(google-explicit-constructor)
    // A copy takes a reference of its own, because each holder releases one when it is destroyed:
    // one holder and its copy account for two references.
    SpAIBinder(const SpAIBinder& other) : mBinder(other.mBinder) {
        if (mBinder != nullptr) AIBinder_incStrong(mBinder);
    }
    // The count stays as it is: release() leaves the source null, so its destructor has nothing to
    // drop.
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    ~SpAIBinder() { set(nullptr); }

    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            AIBinder* binder = other.mBinder;
            // The new reference is taken before set() drops the old one. Dropping the old one may
            // destroy the object that owns `other`, so `other` is not read after that point.
            if (binder != nullptr) AIBinder_incStrong(binder);
            set(binder);
        }
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    AIBinder* get() const { return mBinder; }
    // Gives up the reference without releasing it.
    AIBinder* release() {
        AIBinder* binder = mBinder;
        mBinder = nullptr;
        return binder;
    }
    // Releases the held reference and adopts `binder`'s.
    void set(AIBinder* binder) {
        // The new pointer is stored before the old reference is dropped, so code that runs during
        // the release finds the holder already updated. The pointer must bring a reference even if
        // it is the one already held: with a count of 2, one held and one brought, the count ends
        // at 1 and the holder still owns it.
        AIBinder* old = mBinder;
        mBinder = binder;
        if (old != nullptr) AIBinder_decStrong(old);
    }
    // For functions that fill in a reference; the holder should be empty.
    AIBinder** getR() { return &mBinder; }

    // Comparison is by pointer, not by what the binders refer to; the order is good only for
    // sorted containers.
    bool operator==(const SpAIBinder& rhs) const { return mBinder == rhs.mBinder; }
    bool operator!=(const SpAIBinder& rhs) const { return mBinder != rhs.mBinder; }
    bool operator<(const SpAIBinder& rhs) const { return mBinder < rhs.mBinder; }

  private:
    AIBinder* mBinder;
};

namespace impl {

// Move-only owner of a resource released with `Destroy`.
template <typename T, void (*Destroy)(T), T DEFAULT>
class ScopedAResource {
  public:
    explicit ScopedAResource(T t = DEFAULT) : mT(t) {}
    ~ScopedAResource() { set(DEFAULT); }
    // There is no count to raise here, so two owners of one value would both call Destroy on it.
    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    T get() const { return mT; }
    // Must not be given the value already held: that value would be destroyed while mT still names
    // it. To hand it on, call release() first.
    void set(T t) {
        T old = mT;
        mT = t;
        // DEFAULT means that nothing is owned and is never passed to Destroy, so empty and
        // moved-from holders are destroyed without a call.
        if (old != DEFAULT) Destroy(old);
    }
    T release() {
        T t = mT;
        mT = DEFAULT;
        return t;
    }
    // For functions that fill in or consume the resource in place.
    T* getR() { return &mT; }

  private:
    T mT;
};

}  // namespace impl

class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
  public:
    explicit ScopedAParcel(AParcel* a = nullptr) : ScopedAResource(a) {}
    ScopedAParcel(ScopedAParcel&&) = default;
    ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

// A status that may also be absent (get() == nullptr); an absent status is
// not OK.
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
  public:
    explicit ScopedAStatus(AStatus* a = nullptr) : ScopedAResource(a) {}
    ScopedAStatus(ScopedAStatus&&) = default;
    ScopedAStatus& operator=(ScopedAStatus&&) = default;

    // The null test comes first, so an absent status gives false; the getters below pass get() on
    // without such a test.
    bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(get()); }
    int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(get()); }
    binder_status_t getStatus() const { return AStatus_getStatus(get()); }
    const char* getMessage() const { return AStatus_getMessage(get()); }
    std::string getDescription() const {
        const char* cStr = AStatus_getDescription(get());
        // The text is copied before it is freed, so the caller gets a string with no tie to the
        // status.
        std::string ret = cStr;
        AStatus_deleteDescription(cStr);
        return ret;
    }

    // This factory and those below adopt the new AStatus, which the returned holder deletes.
    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
};

// Owns the weak handle, not the object behind it, so holding one does not keep the binder alive.
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
  public:
    explicit ScopedAIBinder_Weak(AIBinder_Weak* a = nullptr) : ScopedAResource(a) {}
    ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
    ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;

    // The promoted pointer already carries a new strong reference, so it is adopted without
    // another increment. The result is empty once the object is gone, which is how
    // BnCInterface::asBinder() knows to create another.
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

}  // namespace ndk
