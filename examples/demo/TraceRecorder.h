#pragma once

// The demo's stand-in for the platform trace: it answers the library's trace calls,
// keeps the sections of each thread in memory and writes them as a JSON trace that
// Perfetto's UI and chrome://tracing open.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvr::cerulix::demo {

// Starts the trace clock and sets the budget of recorded events. While `enabled` is
// false the HAL category reads as off and nothing is recorded.
void StartTrace(bool enabled, size_t maxEvents);

// Whether the calling thread's sections are recorded (the HAL category as this thread
// sees it). Switch it only while the thread has no section open.
void SetThreadTracing(bool on);

// The name the calling thread gets in the trace viewer.
void SetThreadName(const std::string& name);

struct TraceSummary {
    size_t events = 0;   // begin and end events written
    size_t dropped = 0;  // events left out once the budget was spent
    size_t threads = 0;
};

// Writes every thread's events; call once all recording threads have stopped.
// False (with errno set) when the file could not be written.
bool WriteTrace(const std::string& path, TraceSummary* summary);

// A section of the demo's own, on the calling thread. `name` must outlive the trace.
class DemoSection {
  public:
    explicit DemoSection(const char* name);
    ~DemoSection();
    DemoSection(const DemoSection&) = delete;
    DemoSection& operator=(const DemoSection&) = delete;

  private:
    bool open_;
};

}  // namespace zvr::cerulix::demo
