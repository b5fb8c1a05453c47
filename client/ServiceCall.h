#pragma once

// What every operation that calls the service shares: the reading of a call's outcome.

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

namespace zvr::cerulix::scheduling {

// A call succeeded only if it returned a status object and that status is OK.
inline bool Succeeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

inline const char* MessageOf(const ndk::ScopedAStatus& status) {
    if (status.get() == nullptr) {
        return "no status returned";
    }
    const char* message = AStatus_getMessage(status.get());
    return message != nullptr ? message : "";
}

}  // namespace zvr::cerulix::scheduling
