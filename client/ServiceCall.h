#pragma once

// What every operation that calls the service shares: the reading of a call's outcome.

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

namespace zvr::cerulix::scheduling {

// A call succeeded only if it returned a status object and that status is OK.
inline bool Succeeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

// The call failed because the service is gone: the transport's own status, which a
// service's answer cannot give. Its proxy is of no further use.
inline bool ServiceGone(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_getStatus(status.get()) == STATUS_DEAD_OBJECT;
}

inline const char* MessageOf(const ndk::ScopedAStatus& status) {
    if (status.get() == nullptr) {
        return "no status returned";
    }
    const char* message = AStatus_getMessage(status.get());
    return message != nullptr ? message : "";
}

}  // namespace zvr::cerulix::scheduling
