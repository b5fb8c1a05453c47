#pragma once

// What every operation that calls the service shares: the connection lock and the reading
// of a call's outcome.

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include "ClientContext.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace zvr::cerulix::scheduling {

// Holds SchedulingClient::connectionMutex and, for the analysis, the capability that
// stands for it in ClientContext.
class SCOPED_CAPABILITY ConnectionLock {
  public:
    explicit ConnectionLock(Mutex& mutex) ACQUIRE(mutex, ClientContext::connectionSlots)
        : mutex_(mutex) {
        mutex_.lock();
    }
    ~ConnectionLock() RELEASE() { mutex_.unlock(); }

    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

  private:
    Mutex& mutex_;
};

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
