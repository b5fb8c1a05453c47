// Binder objects, transactions, the thread pool and the service manager of
// the host binder.
//
// The host stands in for two processes that talk over binder: every
// transaction through a proxy is handed to a pool of host binder threads and
// run there by the target's onTransact; a synchronous caller blocks until the
// reply is back, a oneway caller returns once the call is queued.

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <hostbinder/HostBinder.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "Internal.h"

AIBinder::AIBinder(bool isRemote) : weak(std::make_shared<WeakSlot>()), remote(isRemote) {
    weak->binder = this;
}

struct AIBinder_Weak {
    std::shared_ptr<WeakSlot> slot;
};

namespace {

// Threads are created when work arrives and no thread is idle, up to the
// configured maximum. A synchronous call made from a binder thread may go
// past it, so that nested calls never wait for each other forever.
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr uint32_t kHardMaxThreads = 256;
constexpr size_t kDefaultOnewayLimit = 4096;

thread_local bool tIsBinderThread = false;

class ThreadPool {
  public:
    void Submit(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mMutex);
        mJobs.push_back(std::move(job));
        const bool mayGrow = mThreads < mMaxThreads || (tIsBinderThread && mThreads < kHardMaxThreads);
        if (mIdle < mJobs.size() && mayGrow) {
            mThreads++;
            std::thread([this] { Run(); }).detach();
        } else {
            mWake.notify_one();
        }
    }

    bool SetMaxThreads(uint32_t count) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (count == 0 || count > kHardMaxThreads) return false;
        mMaxThreads = count;
        return true;
    }

    // Counts queued and running work, for the idle wait.
    void AddPending() {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending++;
    }
    void RemovePending(size_t n = 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending -= n;
        if (mPending == 0) mIdleCv.notify_all();
    }
    void WaitForIdle() {
        std::unique_lock<std::mutex> lock(mMutex);
        mIdleCv.wait(lock, [this] { return mPending == 0; });
    }

    void Join() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThreads++;
        }
        Run();
    }

  private:
    void Run() {
        tIsBinderThread = true;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mIdle++;
            mWake.wait(lock, [this] { return !mJobs.empty(); });
            mIdle--;
            std::function<void()> job = std::move(mJobs.front());
            mJobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mIdleCv;
    std::deque<std::function<void()>> mJobs;
    size_t mIdle = 0;
    uint32_t mThreads = 0;
    uint32_t mMaxThreads = kDefaultMaxThreads;
    size_t mPending = 0;
};

// Process-wide state, never destroyed: binder threads may still run while
// static destructors do.
ThreadPool& Pool() {
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

std::atomic<size_t> gOnewayLimit{kDefaultOnewayLimit};

struct ServiceManager {
    std::mutex mutex;
    std::map<std::string, AIBinder*> services;  // strong references to local objects
};

ServiceManager& Services() {
    static ServiceManager* manager = new ServiceManager();
    return *manager;
}

void Destroy(AIBinder* binder) {
    {
        std::lock_guard<std::mutex> lock(binder->weak->mutex);
        binder->weak->binder = nullptr;
    }
    if (binder->remote) {
        AIBinder* local = binder->target;
        delete binder;
        AIBinder_decStrong(local);
        return;
    }
    const AIBinder_Class* clazz = binder->clazz.load();
    if (clazz != nullptr && clazz->onDestroy != nullptr) clazz->onDestroy(binder->userData);
    for (OnewayCall& call : binder->oneway) AParcel_delete(call.in);
    delete binder;
}

binder_status_t RunTransaction(AIBinder* local, transaction_code_t code, AParcel* in,
                               AParcel** out) {
    if (local->dead.load()) {
        AParcel_delete(in);
        return STATUS_DEAD_OBJECT;
    }
    in->pos = 0;
    AParcel* reply = new AParcel();
    const AIBinder_Class* clazz = local->clazz.load();
    binder_status_t status = clazz->onTransact(local, code, in, reply);
    AParcel_delete(in);
    if (status != STATUS_OK) {
        AParcel_delete(reply);
        return status;
    }
    reply->pos = 0;
    *out = reply;
    return STATUS_OK;
}

// Runs the oneway calls queued on `local`, one at a time, in order.
void DrainOneway(AIBinder* local) {
    for (;;) {
        OnewayCall call;
        {
            std::lock_guard<std::mutex> lock(local->mutex);
            if (local->oneway.empty()) {
                local->onewayScheduled = false;
                break;
            }
            call = local->oneway.front();
            local->oneway.pop_front();
        }
        AParcel* reply = nullptr;
        RunTransaction(local, call.code, call.in, &reply);
        AParcel_delete(reply);
        Pool().RemovePending();
    }
    AIBinder_decStrong(local);
    Pool().RemovePending();  // the drain itself: idle only once it let go of `local`
}

binder_status_t TransactOneway(AIBinder* local, transaction_code_t code, AParcel* in) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        if (local->dead.load()) {
            AParcel_delete(in);
            return STATUS_DEAD_OBJECT;
        }
        if (local->oneway.size() >= gOnewayLimit.load(std::memory_order_relaxed)) {
            AParcel_delete(in);
            return STATUS_FAILED_TRANSACTION;
        }
        local->oneway.push_back(OnewayCall{code, in});
        Pool().AddPending();
        if (!local->onewayScheduled) {
            local->onewayScheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        AIBinder_incStrong(local);
        Pool().AddPending();
        Pool().Submit([local] { DrainOneway(local); });
    }
    return STATUS_OK;
}

struct SyncCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    binder_status_t status = STATUS_OK;
    AParcel* reply = nullptr;
};

binder_status_t TransactSync(AIBinder* local, transaction_code_t code, AParcel* in,
                             AParcel** out) {
    SyncCall call;
    AIBinder_incStrong(local);
    Pool().AddPending();
    Pool().Submit([local, code, in, &call] {
        AParcel* reply = nullptr;
        binder_status_t status = RunTransaction(local, code, in, &reply);
        AIBinder_decStrong(local);
        {
            std::lock_guard<std::mutex> lock(call.mutex);
            call.status = status;
            call.reply = reply;
            call.finished = true;
            call.done.notify_one();
        }
        Pool().RemovePending();
    });
    std::unique_lock<std::mutex> lock(call.mutex);
    call.done.wait(lock, [&call] { return call.finished; });
    if (call.status == STATUS_OK) *out = call.reply;
    return call.status;
}

}  // namespace

namespace hostbinder {

bool TryIncStrong(AIBinder* binder) {
    int32_t count = binder->strong.load();
    while (count > 0) {
        if (binder->strong.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

AIBinder* LocalOf(AIBinder* binder) {
    return binder->remote ? binder->target : binder;
}

AIBinder* ProxyFor(AIBinder* local) {
    std::lock_guard<std::mutex> lock(local->mutex);
    if (local->proxySlot != nullptr) {
        std::lock_guard<std::mutex> slotLock(local->proxySlot->mutex);
        AIBinder* proxy = local->proxySlot->binder;
        if (proxy != nullptr && TryIncStrong(proxy)) return proxy;
    }
    AIBinder* proxy = new AIBinder(true);
    AIBinder_incStrong(local);
    proxy->target = local;
    local->proxySlot = proxy->weak;
    return proxy;
}

}  // namespace hostbinder

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onTransact == nullptr) return nullptr;
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz->descriptor.c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    AIBinder* binder = new AIBinder(false);
    binder->clazz.store(clazz);
    binder->userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->remote;
}

bool AIBinder_isAlive(const AIBinder* binder) {
    return binder != nullptr && !hostbinder::LocalOf(const_cast<AIBinder*>(binder))->dead.load();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return AIBinder_isAlive(binder) ? STATUS_OK : STATUS_DEAD_OBJECT;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->strong.fetch_add(1);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr && binder->strong.fetch_sub(1) == 1) Destroy(binder);
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder == nullptr ? -1 : binder->strong.load();
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    const AIBinder_Class* own = hostbinder::LocalOf(binder)->clazz.load();
    if (own == nullptr || own->descriptor != clazz->descriptor) return false;
    if (binder->remote) binder->clazz.store(clazz);
    return true;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder == nullptr ? nullptr : binder->clazz.load();
}

void* AIBinder_getUserData(AIBinder* binder) {
    return binder == nullptr || binder->remote ? nullptr : binder->userData;
}

uid_t AIBinder_getCallingUid(void) {
    return getuid();
}

pid_t AIBinder_getCallingPid(void) {
    return getpid();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    *in = new AParcel();
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    AParcel* request = *in;
    *in = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) {
        AParcel_delete(request);
        return STATUS_UNEXPECTED_NULL;
    }
    if ((flags & ~static_cast<binder_flags_t>(FLAG_ONEWAY)) != 0) {
        AParcel_delete(request);
        return STATUS_BAD_VALUE;
    }
    if (binder->clazz.load() == nullptr) {
        AParcel_delete(request);
        return STATUS_INVALID_OPERATION;
    }
    if (!binder->remote) {
        // A call on a local object runs on the caller's thread, as on the device.
        return RunTransaction(binder, code, request, out);
    }
    AIBinder* local = binder->target;
    if ((flags & FLAG_ONEWAY) != 0) {
        binder_status_t status = TransactOneway(local, code, request);
        if (status == STATUS_OK) *out = new AParcel();
        return status;
    }
    return TransactSync(local, code, request, out);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    return new AIBinder_Weak{binder->weak};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(weakBinder->slot->mutex);
    AIBinder* binder = weakBinder->slot->binder;
    return binder != nullptr && hostbinder::TryIncStrong(binder) ? binder : nullptr;
}

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    AIBinder* local = hostbinder::LocalOf(binder);
    if (local->dead.load()) return EX_ILLEGAL_STATE;
    AIBinder_incStrong(local);
    AIBinder* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(Services().mutex);
        AIBinder*& slot = Services().services[instance];
        old = slot;
        slot = local;
    }
    AIBinder_decStrong(old);
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) return nullptr;
    AIBinder* local = nullptr;
    {
        std::lock_guard<std::mutex> lock(Services().mutex);
        auto it = Services().services.find(instance);
        if (it == Services().services.end()) return nullptr;
        local = it->second;
        AIBinder_incStrong(local);
    }
    AIBinder* proxy = hostbinder::ProxyFor(local);
    AIBinder_decStrong(local);
    return proxy;
}

AIBinder* AServiceManager_getService(const char* instance) {
    return AServiceManager_checkService(instance);
}

void ABinderProcess_startThreadPool(void) {}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Pool().SetMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
    Pool().Join();
}

void AHostBinder_kill(AIBinder* binder) {
    if (binder == nullptr) return;
    AIBinder* local = hostbinder::LocalOf(binder);
    std::deque<OnewayCall> dropped;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        local->dead.store(true);
        dropped.swap(local->oneway);
    }
    for (OnewayCall& call : dropped) AParcel_delete(call.in);
    if (!dropped.empty()) Pool().RemovePending(dropped.size());
    std::vector<AIBinder*> released;
    {
        std::lock_guard<std::mutex> lock(Services().mutex);
        for (auto it = Services().services.begin(); it != Services().services.end();) {
            if (it->second == local) {
                released.push_back(it->second);
                it = Services().services.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (AIBinder* b : released) AIBinder_decStrong(b);
}

void AHostBinder_waitForIdle(void) {
    Pool().WaitForIdle();
}

bool AHostBinder_isBinderThread(void) {
    return tIsBinderThread;
}

size_t AHostBinder_setOnewayQueueLimit(size_t limit) {
    return gOnewayLimit.exchange(limit == 0 ? 1 : limit);
}

void AHostBinder_clearServices(void) {
    std::map<std::string, AIBinder*> services;
    {
        std::lock_guard<std::mutex> lock(Services().mutex);
        services.swap(Services().services);
    }
    for (auto& entry : services) AIBinder_decStrong(entry.second);
}
