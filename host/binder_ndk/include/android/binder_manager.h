// Host implementation of the binder NDK: the service manager.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers a local object under `instance`, replacing an earlier one. A name is 1 to 127
// characters of [A-Za-z0-9_./-]; any other gives EX_ILLEGAL_ARGUMENT.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
// Never waits: a new strong reference to a proxy of the registered object, or null (also for
// a name that could not be registered).
AIBinder* AServiceManager_checkService(const char* instance);
// On the host nothing starts services on demand, so this does not wait either.
AIBinder* AServiceManager_getService(const char* instance);

#ifdef __cplusplus
}
#endif
