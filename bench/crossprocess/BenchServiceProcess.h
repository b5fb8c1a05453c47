#pragma once

// The benchmark service in a process of its own, reached through the service manager only.
// Over a platform's binder it is a child process (this executable again, see
// RunBenchServiceIfAsked), killed with SIGKILL when the handle goes. The host binder
// connects no two processes, so over it the service runs in the caller's process, reached
// through its proxies and the host binder's threads like another process's objects.

#include <memory>
#include <string>

#include "BenchControl.h"

namespace zvr::cerulix::bench {

class BenchServiceProcess {
  public:
    // Starts the service and returns once its control answers; null, with the reason in
    // `error`, when it did not come up.
    static std::unique_ptr<BenchServiceProcess> Start(std::string* error);
    ~BenchServiceProcess();
    BenchServiceProcess(const BenchServiceProcess&) = delete;
    BenchServiceProcess& operator=(const BenchServiceProcess&) = delete;

    const std::shared_ptr<IBenchControl>& Control() const { return control_; }

  private:
    struct Impl;
    BenchServiceProcess(std::unique_ptr<Impl> impl, std::shared_ptr<IBenchControl> control);

    std::unique_ptr<Impl> impl_;
    std::shared_ptr<IBenchControl> control_;
};

// Whether Start() runs the service in the calling process: then every process that wants
// the service, a fresh one included, starts its own.
bool ServiceRunsInCaller();

// The service process's main: with {kBenchServiceFlag, FD} it registers the service,
// writes one byte to FD and serves until it is killed or its parent ends. False, leaving
// `exitCode` alone, when the arguments ask for something else.
bool RunBenchServiceIfAsked(int argc, char** argv, int* exitCode);

}  // namespace zvr::cerulix::bench
