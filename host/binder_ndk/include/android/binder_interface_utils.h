// Host implementation of the binder NDK: the C++ interface base classes that
// generated code derives from.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace ndk {

// Base of objects owned through std::shared_ptr that can hand out a
// shared_ptr to themselves (ref()). Create them only with make<T>(): one
// destroyed with no reference ever made, or while the shared_ptr that ref()
// made still owns it (it is owned twice), aborts.
class SharedRefBase {
  public:
    SharedRefBase() {}
    virtual ~SharedRefBase() {
        if (!mRefMade) Abort("destroyed with no reference ever made (create it with make<T>())");
        if (!mThis.expired())
            Abort("destroyed while a reference from ref() owns it: double-owned?");
    }

    std::shared_ptr<SharedRefBase> ref() {
        std::shared_ptr<SharedRefBase> thiz = mThis.lock();
        std::call_once(mFlagThis, [&]() {
            mThis = thiz = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* p) { delete p; });
            mRefMade = true;
        });
        return thiz;
    }

    template <typename CastType>
    std::shared_ptr<CastType> ref() {
        return std::static_pointer_cast<CastType>(ref());
    }

    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        return t->template ref<T>();
    }

    static void operator delete(void* p) { std::free(p); }

  protected:
    // Allocation goes through make(); the matching delete is above.
    static void* operator new(size_t size) {
        void* p = std::malloc(size);
        if (p == nullptr) std::abort();
        return p;
    }

  private:
    [[noreturn]] static void Abort(const char* what) {
        std::fprintf(stderr, "SharedRefBase: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }

    std::once_flag mFlagThis;
    std::weak_ptr<SharedRefBase> mThis;
    bool mRefMade = false;
};

// Base of every generated interface.
class ICInterface : public SharedRefBase {
  public:
    ICInterface() {}
    virtual ~ICInterface() {}

    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }

    // A class whose local objects keep their ICInterface alive.
    static inline AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                              AIBinder_Class_onTransact onTransact);
    // The local implementation behind `binder`, or null for a proxy.
    static inline std::shared_ptr<ICInterface> asInterface(AIBinder* binder);

  private:
    class ICInterfaceData {
      public:
        std::shared_ptr<ICInterface> interface;

        static inline void* onCreate(void* args);
        static inline void onDestroy(void* userData);
    };
};

// Native (service) side of an interface: creates its binder object on first
// use and recreates it if every reference to the old one is gone.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
  public:
    BnCInterface() {}
    virtual ~BnCInterface() {}

    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(mMutex);
        SpAIBinder binder;
        if (mWeakBinder.get() != nullptr) binder = mWeakBinder.promote();
        if (binder.get() == nullptr) {
            binder = createBinder();
            mWeakBinder.set(AIBinder_Weak_new(binder.get()));
        }
        return binder;
    }
    bool isRemote() override { return false; }

  protected:
    virtual SpAIBinder createBinder() = 0;

  private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

// Proxy side of an interface: forwards to a remote binder object.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
  public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    virtual ~BpCInterface() {}

    SpAIBinder asBinder() override { return mBinder; }
    bool isRemote() override { return AIBinder_isRemote(mBinder.get()); }

  private:
    SpAIBinder mBinder;
};

AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                         AIBinder_Class_onTransact onTransact) {
    return AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                 ICInterfaceData::onDestroy, onTransact);
}

std::shared_ptr<ICInterface> ICInterface::asInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* userData = AIBinder_getUserData(binder);
    if (userData == nullptr) return nullptr;
    return static_cast<ICInterfaceData*>(userData)->interface;
}

void* ICInterface::ICInterfaceData::onCreate(void* args) {
    std::shared_ptr<ICInterface> interface = static_cast<ICInterface*>(args)->ref<ICInterface>();
    ICInterfaceData* data = new ICInterfaceData{interface};
    return static_cast<void*>(data);
}

void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

}  // namespace ndk
