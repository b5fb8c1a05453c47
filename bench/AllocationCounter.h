// Heap allocations counted per thread: the benchmark binary replaces the global
// operator new and delete with versions that count every allocation made on the
// calling thread, whoever makes it (the library, the host binder, the standard library).
#pragma once

#include <cstdint>

namespace cerulix::bench {

// Allocations through any global operator new on this thread so far.
uint64_t ThreadAllocations() noexcept;

}  // namespace cerulix::bench
