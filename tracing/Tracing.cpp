#define LOG_TAG "VxScheduling_Client"

#include "Tracing.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <android-base/properties.h>
#include <cutils/trace.h>

// cutils declares the marker writers only inside its inline helpers.
extern "C" void atrace_begin_body(const char* name);
extern "C" void atrace_end_body();

namespace vxscheduling {
namespace {

constexpr uint64_t kHalTraceTag = ATRACE_TAG_HAL;  // bit 11, 0x800
constexpr char kDebugLogProperty[] = "debug.korvel.scheduling.log";

// The first query happens ahead of a log line's own errno guard; the line must still
// leave errno as it found it.
bool ReadDebugLogProperty() {
    const int savedErrno = errno;
    const bool value = android::base::GetBoolProperty(kDebugLogProperty, false);
    errno = savedErrno;
    return value;
}

}  // namespace

DefaultTracer::DefaultTracer() {
    atrace_update_tags();
}

DefaultTracer::~DefaultTracer() = default;

void DefaultTracer::BeginSection(const char* name) {
    if ((atrace_get_enabled_tags() & kHalTraceTag) != 0) {
        atrace_begin_body(name);
    }
}

void DefaultTracer::EndSection() {
    if ((atrace_get_enabled_tags() & kHalTraceTag) != 0) {
        atrace_end_body();
    }
}

ATracer::ATracer(std::unique_ptr<ATracerBase> tracer) : tracer_(std::move(tracer)) {}

ATracerBase* ATracer::Get() const noexcept {
    return tracer_.get();
}

ATracer& GetTracer() {
    static ATracer* const holder = new ATracer(std::make_unique<DefaultTracer>());
    return *holder;
}

TraceScope::TraceScope(const char* name) {
    GetTracer().Get()->BeginSection(name);
}

TraceScope::~TraceScope() {
    GetTracer().Get()->EndSection();
}

bool IsDebugLogEnabled() {
    // Fast path: one load. The property itself is read once, under the thread-safe
    // initialisation of `value`; racing first callers wait for that read. Both statics
    // are trivially destructible: the switch stays readable while the process exits.
    enum : int8_t { kUnread = 0, kOff = 1, kOn = 2 };
    static std::atomic<int8_t> state{kUnread};
    int8_t current = state.load(std::memory_order_relaxed);
    if (current == kUnread) {
        static const bool value = ReadDebugLogProperty();
        current = value ? kOn : kOff;
        state.store(current, std::memory_order_relaxed);
    }
    return current == kOn;
}

}  // namespace vxscheduling
