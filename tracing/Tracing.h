#pragma once

// Trace sections and the debug-log switch, one of each per process.
//
// Log lines of the library go through android-base's LOG with the library's tag: every
// source file of the library defines LOG_TAG as "VxScheduling_Client" before its first
// include, because <android-base/logging.h> fixes the tag when it is first included.

#include <memory>

#include <android-base/logging.h>

namespace vxscheduling {

// Tracer interface: sections open and close on the calling thread.
class ATracerBase {
  public:
    virtual ~ATracerBase() = default;
    virtual void BeginSection(const char* name) = 0;
    // Closes the section opened last on the calling thread.
    virtual void EndSection() = 0;
};

// Writes sections to the platform trace under the HAL category. The category mask is
// read afresh at every begin and every end; nothing pairs the two.
class DefaultTracer final : public ATracerBase {
  public:
    DefaultTracer();
    ~DefaultTracer() override;
    void BeginSection(const char* name) override;
    void EndSection() override;
};

// Owner of the process-wide tracer. Only GetTracer() creates one, and nothing destroys it.
class ATracer {
  public:
    ATracer(const ATracer&) = delete;
    ATracer& operator=(const ATracer&) = delete;

    // The held tracer, never null.
    ATracerBase* Get() const noexcept;

  private:
    friend ATracer& GetTracer();
    explicit ATracer(std::unique_ptr<ATracerBase> tracer);

    std::unique_ptr<ATracerBase> tracer_;
};

// The process-wide holder, created with its DefaultTracer at the first call from any
// thread; concurrent first callers wait for that one creation. Never destroyed, so that
// sections opened while the process exits still reach it.
ATracer& GetTracer();

// One trace section from construction to destruction, on the constructing thread.
// `name` must be a string literal (or otherwise outlive the scope); after the first
// section of the process, a section takes no lock and allocates nothing.
class TraceScope {
  public:
    explicit TraceScope(const char* name);
    ~TraceScope();

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// The debug-log switch: the boolean property "debug.korvel.scheduling.log" (default
// false), read at the first call and fixed from then on.
bool IsDebugLogEnabled();

}  // namespace vxscheduling

// A debug-gated log line: emitted only while the debug-log switch is on, and only then is
// the platform's log filter consulted. Used like LOG: VX_DLOG(INFO) << ...;
// An expression, not an if-statement, so it nests under any `if` without capturing an
// `else`; && evaluates the switch first.
#define VX_DLOG(severity) ::vxscheduling::IsDebugLogEnabled() && LOG(severity)
