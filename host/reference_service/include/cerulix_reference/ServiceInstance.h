#pragma once

// One instance of the reference service as a service process runs it: the scheduling
// service and its control, registered with the service manager under an instance name.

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
// registers it under `instanceName`, its control last: once the control answers,
// everything is registered. Under kDefaultInstance the scheduling service takes the name
// the library looks up (ServiceInstanceName()), as the device's own service does. Under
// any other instance only the control is registered, as ControlInstanceName(instanceName),
// and a client reaches the scheduling service through it (getSchedulingService): a test
// takes no name that a device serves, and registers no VINTF-stable object, which a
// device's servicemanager accepts only under a name its VINTF manifest declares. False,
// with the reason in `error`, when the service manager refused a registration.
bool StartServiceInstance(ServiceInstance* instance, const std::string& instanceName,
                          std::string* error);

// The control registered under `instanceName` if it answers and runs in process `pid`;
// null otherwise.
std::shared_ptr<IReferenceControl> LookUpControl(pid_t pid, const std::string& instanceName);

// Starts an instance under `instanceName` with a binder thread pool, writes one byte to
// `readyFd` (unless it is -1) once it is registered, and serves until the process ends.
// Returns 1 when the instance could not be registered.
int Serve(int readyFd, const std::string& instanceName);

// The service process's main: with `args` of {"--reference-service-process", FD,
// INSTANCE} it runs Serve(FD, INSTANCE), and dies with its parent. Returns false, leaving
// `exitCode` alone, when `args` ask for something else. Every program that starts a
// ServiceProcess calls it first thing in its main: the service process is the same
// executable.
bool RunServiceProcessIfAsked(int argc, char** argv, int* exitCode);

}  // namespace zvr::cerulix::reference
