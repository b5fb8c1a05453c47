// Controls of the host binder implementation for tests, benchmarks and demos.
// Nothing on the device has them; the library never includes this header.
#pragma once

#include <android/binder_ibinder.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A modelled process. The client's is every thread that is not one of another's; a
// registered service is one: the client registering an object of its own moves it to a
// new process, and an object made by a thread of a process (below) lives in that one.
// Each has its own binder buffer, thread pool and maximum thread count
// (ABinderProcess_* calls apply to the calling thread's process).
typedef struct AHostBinder_Process AHostBinder_Process;

// A new process, its pool started, never freed.
AHostBinder_Process* AHostBinder_newProcess(void);

// Runs `function(cookie)` on the calling thread as a thread of `process`: objects made
// there live in it, proxies got there are its own, calls made there are its calls.
void AHostBinder_runInProcess(AHostBinder_Process* process, void (*function)(void* cookie),
                              void* cookie);

// Kills `process`, as a device's process dies: every call into it fails with
// STATUS_DEAD_OBJECT from now on, held ones too, and a synchronous call it is running
// fails so once its handler returns (the host cannot stop the thread), its reply dropped;
// its queued oneway calls are dropped and its objects' registrations removed (a lookup
// then finds nothing until another object is registered); the calls it made are
// abandoned, those held for another process's pool at once, and their threads get
// STATUS_DEAD_OBJECT; once no call of its is under way, the references its proxies held
// are released. The client's process cannot die.
void AHostBinder_killProcess(AHostBinder_Process* process);

// Kills the process of the object behind `binder` (a local object or a proxy of one). An
// object of the client's process stands for one of another process: it moves to a new
// process of its own, which dies.
void AHostBinder_kill(AIBinder* binder);

// Blocks until no transaction is queued or running anywhere (calls held for a
// thread pool that has not started do not count). Must not be called from a
// binder thread.
void AHostBinder_waitForIdle(void);

// True on a host binder thread.
bool AHostBinder_isBinderThread(void);

// A device process's binder buffer: 1 MB less two 4 KiB pages.
#define AHOSTBINDER_DEFAULT_BUFFER_SIZE ((size_t)(1024 * 1024 - 2 * 4096))

// The size of each modelled process's binder buffer, AHOSTBINDER_DEFAULT_BUFFER_SIZE unless
// set. A transaction through a proxy takes room in its target's buffer until its handler
// has returned, a reply in its caller's until the caller deletes it, and oneway
// transactions together take at most half of it: a call or reply that does not fit fails
// with STATUS_FAILED_TRANSACTION. The room of a parcel is what the driver counts: its bytes
// as a device's wire has them (a device's interface token at the head of a request,
// strings in UTF-16, each object a 24-byte flat object and a stability word) rounded up
// to 8, plus an 8-byte offset entry per non-null object. At most UINT32_MAX. Returns the
// previous size.
size_t AHostBinder_setBufferSize(size_t bytes);

// What the driver charges a oneway transaction's async space beside its room: 0 (the
// default), as kernels do since the fix of December 2023 (in the 6.1 stable series too),
// or sizeof(struct binder_buffer) as earlier kernels do (104 bytes on 64-bit kernels with
// the buffer's pid, 96 before it). Returns the previous charge.
size_t AHostBinder_setOnewayBufferHeader(size_t bytes);

// The bytes in flight into the process of `binder`'s object (the client's for null), and
// in `oneway`, if not null, the oneway part of them.
size_t AHostBinder_bufferInUse(AIBinder* binder, size_t* oneway);

// Whether the calling thread's process (the client's, unless in AHostBinder_runInProcess)
// has started its thread pool. true (the default) runs calls to its objects as they come;
// false makes them wait, as on a device before the process starts or joins its pool,
// until ABinderProcess_startThreadPool, ABinderProcess_joinThreadPool or this with true.
// Held calls do not count for AHostBinder_waitForIdle. Returns the previous setting.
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
