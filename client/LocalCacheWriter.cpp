#include "LocalCacheWriter.h"

#include <algorithm>

#include "ScalableSharedMutex.h"

namespace zvr::cerulix::scheduling {
namespace {

// The write side, taken by the holder of the upgrade side to swap a change in.
class SCOPED_CAPABILITY PublishLock {
  public:
    explicit PublishLock(ScalableSharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.unlock_upgrade_and_lock();
    }
    ~PublishLock() RELEASE() { mutex_.unlock_and_lock_upgrade(); }

    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;

  private:
    ScalableSharedMutex& mutex_;
};

}  // namespace

LocalCacheWriter::LocalCacheWriter(ClientContext& context) : context_(context) {
    context_.cacheMutex.lock_upgrade();
}

LocalCacheWriter::~LocalCacheWriter() {
    context_.cacheMutex.unlock_upgrade();
}

// cacheEnabled and localCache change only under the write side, which only the holder of
// the upgrade side takes: that holder reads them without the read side.
bool LocalCacheWriter::Enabled() const NO_THREAD_SAFETY_ANALYSIS {
    return context_.cacheEnabled;
}

CacheRecords& LocalCacheWriter::Spare() NO_THREAD_SAFETY_ANALYSIS {
    return context_.localCache == &context_.cacheCopies[0] ? context_.cacheCopies[1]
                                                           : context_.cacheCopies[0];
}

void LocalCacheWriter::Publish(From from, Batches merged, State state) {
    const auto apply = [from, merged](CacheRecords& records) {
        if (from == From::kEmpty) {
            records.Clear();
        }
        for (const std::vector<SchedulingConfig>& batch : merged) {
            records.MergeIntoLocalCache(batch);
        }
    };
    CacheRecords& next = Spare();
    apply(next);
    {
        PublishLock lock(context_.cacheMutex);
        context_.localCache = &next;
        context_.cacheEnabled = state == State::kEnabled;
    }
    // Every decision that read the old copy has left: the write side waited for it.
    apply(Spare());
}

void LocalCacheWriter::Link(PendingRegistration& pending) {
    context_.pendingRegistrations.push_back(&pending);
}

void LocalCacheWriter::Unlink(PendingRegistration& pending) {
    std::vector<PendingRegistration*>& all = context_.pendingRegistrations;
    all.erase(std::remove(all.begin(), all.end(), &pending), all.end());
}

bool LocalCacheWriter::KeepForRegistrations(const ConfigChangeListenerImpl* listener,
                                            const std::vector<SchedulingConfig>& configs) {
    bool kept = false;
    for (PendingRegistration* pending : context_.pendingRegistrations) {
        if (pending->listener == listener) {
            pending->pushed.insert(pending->pushed.end(), configs.begin(), configs.end());
            kept = true;
        }
    }
    return kept;
}

}  // namespace zvr::cerulix::scheduling
