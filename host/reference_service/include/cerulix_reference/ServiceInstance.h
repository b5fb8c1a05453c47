#pragma once

// One instance of the reference service as a service process runs it: the scheduling
// service and its control, both registered with the service manager.

#include <sys/types.h>

#include <memory>
#include <string>

#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_reference/ReferenceSchedulingService.h"

namespace zvr::cerulix::reference {

struct ServiceInstance {
    std::shared_ptr<ReferenceSchedulingService> service;
    std::shared_ptr<ReferenceControl> control;
};

// Creates an instance with the default policy (everything allowed, no offset) and
// registers the service, then its control: once the control answers, both are
// registered. False, with the reason in `error`, when the service manager refused one.
bool StartServiceInstance(ServiceInstance* instance, std::string* error);

// The registered control if it answers and runs in process `pid`; null otherwise.
std::shared_ptr<IReferenceControl> LookUpControl(pid_t pid);

// Starts an instance with a binder thread pool, writes one byte to `readyFd` (unless it
// is -1) once both are registered, and serves until the process ends. Returns 1 when the
// instance could not be registered.
int Serve(int readyFd);

// The service process's main: with `args` of {"--reference-service-process", FD} it
// runs Serve(FD), and dies with its parent. Returns false, leaving `exitCode` alone,
// when `args` ask for something else. Every program that starts a ServiceProcess calls it
// first thing in its main: the service process is the same executable.
bool RunServiceProcessIfAsked(int argc, char** argv, int* exitCode);

}  // namespace zvr::cerulix::reference
