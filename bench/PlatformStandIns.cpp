// The platform's trace calls, linked into the benchmark in place of the platform's own.
// The HAL category is off for the whole run: the enabled-tags query is what the device's
// is, one relaxed load of a mask that another process may change, and the marker writers
// are never reached.

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint64_t> gEnabledTags{0};
}  // namespace

extern "C" {

void atrace_update_tags() {}

uint64_t atrace_get_enabled_tags() {
    return gEnabledTags.load(std::memory_order_relaxed);
}

void atrace_begin_body(const char*) {}

void atrace_end_body() {}

}  // extern "C"
