#pragma once

// The writers of the local decision cache: an enable, a disable or a push, one at a time,
// without making decisions wait while they work.

#include <cstdint>
#include <functional>
#include <initializer_list>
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
// lifetime: other writers wait, decisions go on. The cache keeps two copies of its
// records, equal whenever no writer exists. Decisions read the one localCache points to;
// Publish() changes the other, swaps the two under the write side, so a decision waits
// at most for that swap, and then repeats the change on the first. Storage that a change
// frees is freed after the write side is released.
class SCOPED_CAPABILITY LocalCacheWriter {
  public:
    explicit LocalCacheWriter(ClientContext& context) ACQUIRE(ClientContext::cacheWriters);
    ~LocalCacheWriter() RELEASE();

    LocalCacheWriter(const LocalCacheWriter&) = delete;
    LocalCacheWriter& operator=(const LocalCacheWriter&) = delete;

    // cacheEnabled as decisions see it.
    bool Enabled() const REQUIRES(ClientContext::cacheWriters);

    // The merge rule's batches of one Publish(): records returned by a registration or
    // pushed (CacheRecords::MergeIntoLocalCache). Read only during the call.
    using Batches =
            std::initializer_list<std::reference_wrapper<const std::vector<SchedulingConfig>>>;
    enum class From { kCurrent, kEmpty };
    // cacheEnabled after a Publish().
    enum class State { kDisabled, kEnabled };

    // Makes decisions read the records as they are (kCurrent) or emptied (kEmpty), with
    // `merged` applied in order, and the cache in `state`.
    void Publish(From from, Batches merged, State state) REQUIRES(ClientContext::cacheWriters);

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

    ClientContext& context_;
};

}  // namespace zvr::cerulix::scheduling
