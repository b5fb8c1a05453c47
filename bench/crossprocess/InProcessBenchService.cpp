// BenchServiceProcess over the host binder: the service lives in this process, reached only
// through its proxies.

#include <unistd.h>

#include <utility>

#include "BenchServiceProcess.h"

namespace zvr::cerulix::bench {

struct BenchServiceProcess::Impl {
    BenchServiceInstance instance;
};

BenchServiceProcess::BenchServiceProcess(std::unique_ptr<Impl> impl,
                                         std::shared_ptr<IBenchControl> control)
    : impl_(std::move(impl)), control_(std::move(control)) {}

BenchServiceProcess::~BenchServiceProcess() = default;

std::unique_ptr<BenchServiceProcess> BenchServiceProcess::Start(std::string* error) {
    auto impl = std::make_unique<Impl>();
    if (!StartBenchService(&impl->instance, error)) return nullptr;
    std::shared_ptr<IBenchControl> control = LookUpBenchControl(getpid());
    if (control == nullptr) {
        *error = "the benchmark service's control did not answer";
        return nullptr;
    }
    return std::unique_ptr<BenchServiceProcess>(
            new BenchServiceProcess(std::move(impl), std::move(control)));
}

bool ServiceRunsInCaller() {
    return true;
}

bool RunBenchServiceIfAsked(int, char**, int*) {
    return false;
}

}  // namespace zvr::cerulix::bench
