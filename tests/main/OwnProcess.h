// How a test suite asks for a process of its own for each of its tests: the tests about
// process-wide state (the exported functions' client, the once-read debug-log switch and
// tracer, exit and unload). All other tests of an executable run in one process.
#pragma once

namespace zvr::cerulix::testing {

// Registers `suite` (a test suite's name without an instantiation prefix). Called through
// CERULIX_OWN_PROCESS at static initialisation.
bool RequestOwnProcess(const char* suite);

}  // namespace zvr::cerulix::testing

// At namespace scope in a test file: every test of `suite` runs in a process of its own.
#define CERULIX_OWN_PROCESS(suite)                           \
    [[maybe_unused]] static const bool kOwnProcess_##suite = \
            ::zvr::cerulix::testing::RequestOwnProcess(#suite)
