#include "Tracing.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <android-base/properties.h>
#include <cutils/trace.h>

namespace vxscheduling {
namespace internal {

static_assert(ATRACE_TAG_HAL == 0x800, "sections go under the HAL category, bit 11");

std::atomic<bool> gDefaultTracerHeld{false};
std::atomic<int8_t> gDebugLogState{kDebugLogUnread};

void BeginSectionOnHeldTracer(const char* name) {
    GetTracer().Get()->BeginSection(name);
}

}  // namespace internal

namespace {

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

ATracer::ATracer(std::unique_ptr<ATracerBase> tracer) : tracer_(std::move(tracer)) {}

ATracerBase* ATracer::Get() const noexcept {
    return tracer_.get();
}

ATracer& GetTracer() {
    static ATracer* const holder = [] {
        ATracer* made = new ATracer(std::make_unique<DefaultTracer>());
        internal::gDefaultTracerHeld.store(true, std::memory_order_release);
        return made;
    }();
    return *holder;
}

bool internal::ReadDebugLogSwitch() {
    // The property is read under the thread-safe initialisation of `value`. Both objects
    // are trivially destructible, so nothing of the switch is destroyed
    // (SchedulingClient::MakeInstance).
    static const bool value = ReadDebugLogProperty();
    gDebugLogState.store(value ? kDebugLogOn : kDebugLogOff, std::memory_order_relaxed);
    return value;
}

}  // namespace vxscheduling
