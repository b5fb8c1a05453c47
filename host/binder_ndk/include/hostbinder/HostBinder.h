// Controls of the host binder implementation for tests, benchmarks and demos.
// Nothing on the device has them; the library never includes this header.
#pragma once

#include <android/binder_ibinder.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kills the object behind `binder` (a local object or a proxy of one), as if
// its process had died: from now on every transaction through its proxies
// fails with STATUS_DEAD_OBJECT, its queued oneway calls are dropped and its
// service-manager registrations are removed. A lookup then finds nothing
// until another object is registered. A synchronous call that the object is
// running fails with STATUS_DEAD_OBJECT too, once its handler returns (the host
// cannot stop the thread), and its reply is dropped.
void AHostBinder_kill(AIBinder* binder);

// Blocks until no transaction is queued or running anywhere (calls held for a
// thread pool that has not started do not count). Must not be called from a
// binder thread.
void AHostBinder_waitForIdle(void);

// True on a host binder thread.
bool AHostBinder_isBinderThread(void);

// A device process's binder buffer: 1 MB less two 4 KiB pages.
#define AHOSTBINDER_DEFAULT_BUFFER_SIZE ((size_t)(1024 * 1024 - 2 * 4096))

// The size of each modelled process's binder buffer (every registered service is a process,
// the client's threads another), AHOSTBINDER_DEFAULT_BUFFER_SIZE unless set. A transaction
// through a proxy takes room in its target's buffer until its handler has returned, a reply
// in its caller's until the caller deletes it, and oneway transactions together take at
// most half of it: a call or reply that does not fit fails with STATUS_FAILED_TRANSACTION.
// The room of a request is its bytes with a device's interface token, rounded up to 8,
// plus 8 per object. At most UINT32_MAX. Returns the previous size.
size_t AHostBinder_setBufferSize(size_t bytes);

// The bytes in flight into the process of `binder`'s object (the client's for null), and
// in `oneway`, if not null, the oneway part of them.
size_t AHostBinder_bufferInUse(AIBinder* binder, size_t* oneway);

// Whether the client's process has started its thread pool. true (the default) runs calls
// to its objects as they come; false makes them wait, as on a device before the process
// starts or joins its pool, until ABinderProcess_startThreadPool,
// ABinderProcess_joinThreadPool or this with true. Held calls do not count for
// AHostBinder_waitForIdle. Returns the previous setting.
bool AHostBinder_setThreadPoolStarted(bool started);

// A fixed delay added to every synchronous transaction through a proxy, spent by the
// calling thread after the reply is back: a device's binder round trip, for figures that
// should show what a device would. 0 (the default) is the host's own speed. Returns the
// previous delay.
uint32_t AHostBinder_setTransactionLatencyUs(uint32_t microseconds);

// Removes every service-manager registration (between test cases).
void AHostBinder_clearServices(void);

#ifdef __cplusplus
}
#endif
