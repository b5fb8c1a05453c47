#pragma once

// What the soak's service side and its callers share: the UIDs, the bounds, and the
// arithmetic of priorities.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <random>

namespace zvr::cerulix::testing {

using Clock = std::chrono::steady_clock;

inline const int32_t kProxyUid = static_cast<int32_t>(getuid());
constexpr int32_t kFirstAppUid = 10001;
constexpr int32_t kAppUids = 8;
constexpr size_t kMaxSessionsPerThread = 4;
// Failed property fetches after which the client stops asking.
constexpr int kMaxPropertyCalls = 5;
// How long a clean kill waits for the notifications the instance accepted.
constexpr auto kDrainBound = std::chrono::seconds(20);
// Upper bound of one slow answer; it normally ends earlier, when further calls arrive.
constexpr auto kSlowBound = std::chrono::milliseconds(5);

inline int32_t Resolved(int32_t uid) {
    return uid == -1 ? kProxyUid : uid;
}

// Priorities the callers ask for and the service grants: small, negative, extreme.
inline int32_t RandomPriority(std::mt19937_64& rng) {
    switch (rng() % 6) {
        case 0:
            return INT32_MAX;
        case 1:
            return INT32_MIN;
        case 2:
            return -static_cast<int32_t>(rng() % 100);
        case 3:
            return static_cast<int32_t>(static_cast<uint32_t>(rng()));
        default:
            return static_cast<int32_t>(rng() % 100);
    }
}

inline int32_t WrappingSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace zvr::cerulix::testing
