#pragma once

// The local decision cache's read of a decision.

#include <cstdint>

#include "CacheRecords.h"
#include "ClientContext.h"

namespace zvr::cerulix::scheduling {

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

// The cache read of a decision: shared side only, no log, no call, no allocation, and a
// cost that does not grow with the number of records.
[[gnu::always_inline]] inline CacheAnswer LookUpLocalCache(ClientContext& context, int32_t uid,
                                                           int32_t priority) {
    CacheAnswer answer;
    ReaderLock lock(context.cacheMutex);
    if (context.cacheEnabled) {
        if (const SchedulingConfig* config = context.localCache->Find(uid)) {
            answer.found = true;
            answer.allowed =
                    uid == context.proxyUid ? config->isAllowedSelf : config->isAllowedProxied;
            answer.effectivePriority =
                    answer.allowed ? WrappingAdd(priority, config->priorityOffset) : 0;
        }
    }
    return answer;
}

}  // namespace zvr::cerulix::scheduling
