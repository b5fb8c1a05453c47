#pragma once

// Trace sections and the debug-log switch, one of each per process.
//
// Log lines of the library go through android-base's LOG with the library's tag, LOG_TAG,
// which the library's build defines for all its sources ("VxScheduling_Client").

#include <atomic>
#include <cstdint>
#include <memory>

#include <android-base/logging.h>
#include <cutils/trace.h>

// cutils declares the marker writers only inside its inline helpers.
extern "C" void atrace_begin_body(const char* name);
extern "C" void atrace_end_body();

namespace vxscheduling {

// Tracer interface: begins sections on the calling thread; it has no end. A section ends
// through DefaultTracer::End(), since once a section has begun the held tracer is the
// DefaultTracer for good (TraceScope).
class ATracerBase {
  public:
    virtual ~ATracerBase() = default;
    virtual void BeginSection(const char* name) = 0;
};

// Writes sections to the platform trace under the HAL category. The category mask is
// read afresh at every begin and every end; nothing pairs the two.
class DefaultTracer final : public ATracerBase {
  public:
    DefaultTracer();
    ~DefaultTracer() override;
    void BeginSection(const char* name) override { Begin(name); }

    // The bodies of the two operations; the tracer has no state.
    static void Begin(const char* name) {
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) {
            atrace_begin_body(name);
        }
    }
    static void End() {
        if ((atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0) {
            atrace_end_body();
        }
    }
};

// Owner of the process-wide tracer. Only GetTracer() creates one.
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
// thread; concurrent first callers wait for that one creation. Never destroyed, as the
// library's process-wide objects are not (SchedulingClient::MakeInstance).
ATracer& GetTracer();

namespace internal {

// Set once GetTracer() has made the holder with its DefaultTracer, which stays the held
// tracer for good: sections then call its bodies inline instead of through the holder.
extern std::atomic<bool> gDefaultTracerHeld;

// Through the holder (creating it) and the tracer's virtual operation.
void BeginSectionOnHeldTracer(const char* name);

}  // namespace internal

// One trace section from construction to destruction, on the constructing thread.
// `name` must be a string literal (or otherwise outlive the scope); after the first
// section of the process, a section takes no lock and allocates nothing, and with the
// HAL category off it costs a flag load and the enabled-tags query at its begin and the
// query at its end.
class TraceScope {
  public:
    explicit TraceScope(const char* name) {
        if (__builtin_expect(internal::gDefaultTracerHeld.load(std::memory_order_acquire), 1)) {
            DefaultTracer::Begin(name);
        } else {
            internal::BeginSectionOnHeldTracer(name);
        }
    }
    // The begin has made the holder, whose tracer is the DefaultTracer for good.
    ~TraceScope() { DefaultTracer::End(); }

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

namespace internal {

enum : int8_t { kDebugLogUnread = 0, kDebugLogOff = 1, kDebugLogOn = 2 };
// The switch once read; kDebugLogUnread until then.
extern std::atomic<int8_t> gDebugLogState;

// The first query: reads the property once; racing first callers wait for that read.
bool ReadDebugLogSwitch();

}  // namespace internal

// The boolean system property behind the debug-log switch (default false).
inline constexpr char kDebugLogProperty[] = "debug.korvel.scheduling.log";

// The debug-log switch: the property kDebugLogProperty, read at the first call and fixed
// from then on; later queries are one load.
inline bool IsDebugLogEnabled() {
    const int8_t state = internal::gDebugLogState.load(std::memory_order_relaxed);
    if (__builtin_expect(state != internal::kDebugLogUnread, 1)) {
        return state == internal::kDebugLogOn;
    }
    return internal::ReadDebugLogSwitch();
}

}  // namespace vxscheduling

// A debug-gated log line: emitted only while the debug-log switch is on, and only then is
// the platform's log filter consulted. Used like LOG: VX_DLOG(INFO) << ...;
// An expression, not an if-statement, so it nests under any `if` without capturing an
// `else`; && evaluates the switch first.
#define VX_DLOG(severity) ::vxscheduling::IsDebugLogEnabled() && LOG(severity)
