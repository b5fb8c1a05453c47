// Host implementation of the binder NDK: binder objects and transactions.
//
// A local object (AIBinder_new) lives in "this process"; everything another
// side obtains of it (a service-manager lookup, a binder read from a parcel)
// is a proxy, and every transaction on a proxy runs on a host binder thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
    // The caller does not wait; the call is queued on the target and calls
    // to one target run in the order they were made.
    FLAG_ONEWAY = 0x01,
    // Accepted; the host keeps no buffers to clear.
    FLAG_CLEAR_BUF = 0x20,
    // Accepted; it marks a vendor's private transaction.
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

struct AIBinder;
typedef struct AIBinder AIBinder;
struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);

// Defines a class of local objects. The class lives for the whole process.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// A new local object with one strong reference; onCreate(args) gives its user data.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);

void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// Sets the class of a proxy, or checks the class of a local object. False when the object
// does not implement an interface with that descriptor, when a dead proxy was never
// associated, and when the object already has another class object of that descriptor.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The user data of a local object; null for a proxy.
void* AIBinder_getUserData(AIBinder* binder);

uid_t AIBinder_getCallingUid(void);
// 0 during a oneway call.
pid_t AIBinder_getCallingPid(void);

// STATUS_INVALID_OPERATION for a binder with no class. The parcel is for this binder only.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Consumes *in whatever the outcome. On success *out holds the reply. A code outside
// FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION gives STATUS_UNKNOWN_TRANSACTION, a parcel
// prepared for another binder or an unknown flag STATUS_BAD_VALUE, and nothing is sent. A
// status the binder does not know, returned by onTransact, arrives as STATUS_UNKNOWN_ERROR.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null once the object is gone.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

#ifdef __cplusplus
}
#endif
