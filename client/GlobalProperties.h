#pragma once

// The global scheduling properties that the client fetches once per process.

#include <cstdint>

namespace zvr::cerulix::scheduling {

// Failed property fetches after which the client stops asking and keeps the default.
constexpr uint32_t kMaxFetchAttempts = 5;
// Property key of strict UID tracking, the only key the client asks for.
constexpr int32_t kStrictUidTrackingKey = 1;

struct GlobalProperties {
    bool strictUidTracking = false;
};

}  // namespace zvr::cerulix::scheduling
