#pragma once

// The writers of the local decision cache: an enable, a disable or a push, one at a time,
// without making decisions wait while they work.

#include <cstdint>
#include <vector>

#include "CacheRecords.h"
#include "ClientContext.h"
#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

// A registration call in flight for `listener`. The service may push a change to the
// listener before the call's answer is back; such a push is newer than the records the
// call returns, so it is kept here and applied after them.
struct PendingRegistration {
    const ConfigChangeListenerImpl* listener = nullptr;
    // The kept pushes, concatenated in arrival order: merging them one after the other
    // gives the same records as merging the concatenation.
    std::vector<SchedulingConfig> pushed GUARDED_BY(ClientContext::cacheWriters);
};

// The one writer of the cache at a time. Holds the upgrade side of cacheMutex for its
// lifetime: other writers wait, decisions go on. Changes go to the copy of the records
// that decisions do not read; Publish() swaps the copies under the write side, so a
// decision waits at most for that swap, and then repeats the changes on the other copy.
// Storage that a change frees is freed after the write side is released.
class SCOPED_CAPABILITY LocalCacheWriter {
  public:
    explicit LocalCacheWriter(ClientContext& context) ACQUIRE(ClientContext::cacheWriters);
    ~LocalCacheWriter() RELEASE();

    LocalCacheWriter(const LocalCacheWriter&) = delete;
    LocalCacheWriter& operator=(const LocalCacheWriter&) = delete;

    // cacheEnabled as decisions see it.
    bool Enabled() const REQUIRES(ClientContext::cacheWriters);

    // Changes to publish, applied in the order made: Clear() removes every record,
    // MergeIntoLocalCache() applies the merge rule (CacheRecords::Merge), the one rule for
    // records returned by a registration and records pushed. `configs` must stay alive
    // and unchanged until Publish().
    void Clear() REQUIRES(ClientContext::cacheWriters);
    void MergeIntoLocalCache(const std::vector<SchedulingConfig>& configs)
            REQUIRES(ClientContext::cacheWriters);

    // Makes the records as changed, and cacheEnabled = `enabled`, what decisions read.
    void Publish(bool enabled) REQUIRES(ClientContext::cacheWriters);

    // `pending` keeps the pushes to its listener from now until Unlink().
    void Link(PendingRegistration& pending) REQUIRES(ClientContext::cacheWriters);
    void Unlink(PendingRegistration& pending) REQUIRES(ClientContext::cacheWriters);
    // Keeps `configs`, pushed to `listener`, for every registration of it in flight. True
    // when there was one.
    bool KeepForRegistrations(const ConfigChangeListenerImpl* listener,
                              const std::vector<SchedulingConfig>& configs)
            REQUIRES(ClientContext::cacheWriters);

  private:
    // The copy decisions do not read.
    CacheRecords& Spare() REQUIRES(ClientContext::cacheWriters);
    void Apply(CacheRecords& records) const REQUIRES(ClientContext::cacheWriters);

    ClientContext& context_;
    // The changes made since the last Publish(); null stands for Clear(). The member
    // functions require cacheWriters, which the object holds: the analysis sees it at
    // their callers.
    std::vector<const std::vector<SchedulingConfig>*> changes_;
};

}  // namespace zvr::cerulix::scheduling
