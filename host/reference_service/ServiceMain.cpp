// cerulix_reference_service: the reference scheduling service as a process of its own.
// Registers the scheduling service and its control (IReferenceControl) as the device's own
// service is registered (kDefaultInstance) and serves them until it is killed.

#include <cstdio>

#include "cerulix_reference/ServiceInstance.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    if (zvr::cerulix::reference::RunServiceProcessIfAsked(argc, argv, &exitCode)) return exitCode;
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    return zvr::cerulix::reference::Serve(-1, zvr::cerulix::reference::kDefaultInstance);
}
