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
// until another object is registered.
void AHostBinder_kill(AIBinder* binder);

// Blocks until no transaction is queued or running anywhere. Must not be
// called from a binder thread.
void AHostBinder_waitForIdle(void);

// True on a host binder thread.
bool AHostBinder_isBinderThread(void);

// The bound of queued oneway calls per target object (the stand-in for the
// async transaction buffer); a oneway call beyond it fails with
// STATUS_FAILED_TRANSACTION. Returns the previous bound.
size_t AHostBinder_setOnewayQueueLimit(size_t limit);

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
