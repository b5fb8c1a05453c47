#pragma once

// The local decision cache's records: the one merge rule and the lookup of a decision.

#include <cstdint>
#include <vector>

#include "ClientContext.h"

namespace zvr::cerulix::scheduling {

// Merges `configs`, in order, into context.localCache: a record for a UID already cached
// replaces that record; any other is appended. Later duplicates in `configs` win.
void MergeIntoLocalCache(ClientContext& context, const std::vector<SchedulingConfig>& configs)
        REQUIRES(context.cacheMutex);

// priority + offset with 32-bit two's-complement wrap-around instead of signed overflow.
inline int32_t WrappingAdd(int32_t a, int32_t b) {
    int32_t sum = 0;
    (void)__builtin_add_overflow(a, b, &sum);
    return sum;
}

// A cached UID's answer to a decision request.
struct CacheAnswer {
    bool found = false;
    bool allowed = false;
    // The requested priority plus the record's offset when allowed, 0 when denied.
    int32_t effectivePriority = 0;
};

// The cache read of a decision: shared side only, no log, no call, no allocation.
inline CacheAnswer LookUpLocalCache(ClientContext& context, int32_t uid, int32_t priority) {
    CacheAnswer answer;
    ReaderLock lock(context.cacheMutex);
    if (context.cacheEnabled) {
        for (const SchedulingConfig& config : context.localCache) {
            if (config.uid == uid) {
                answer.found = true;
                answer.allowed = uid == context.proxyUid ? config.isAllowedSelf
                                                          : config.isAllowedProxied;
                answer.effectivePriority =
                        answer.allowed ? WrappingAdd(priority, config.priorityOffset) : 0;
                break;
            }
        }
    }
    return answer;
}

}  // namespace zvr::cerulix::scheduling
