// What both implementations of ProbeProcess share: the objects a probe process serves, the
// names they serve under, and the release to expect.

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "ProbeProcess.h"

namespace zvr::cerulix::testing {
namespace {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;

class NullListener : public BnConfigChangeListener {
  public:
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>&) override {
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace

ServedObject MakeServed(Served kind) {
    ServedObject object;
    if (kind == Served::kProbe) {
        object.state = std::make_unique<ProbeState>();
        object.binder.set(AIBinder_new(ProbeClass(), object.state.get()));
    } else {
        auto listener = NullConfigListener();
        object.binder = listener->asBinder();
        object.owner = std::move(listener);
    }
    return object;
}

std::shared_ptr<::aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener>
NullConfigListener() {
    return ndk::SharedRefBase::make<NullListener>();
}

// A name is never served twice: the service manager may drop a name when the process that
// held it before dies.
std::string ServedName(size_t i) {
    static std::atomic<int> started{0};
    return "cerulix.test.probe." + std::to_string(getpid()) + "." +
           std::to_string(started.fetch_add(1)) + "." + std::to_string(i);
}

bool OverHostBinder() {
#ifdef CERULIX_HOST_BINDER
    return true;
#else
    return false;
#endif
}

int BinderRelease() {
    if (OverHostBinder()) return 13;
    const char* release = std::getenv("CERULIX_PLATFORM_RELEASE");
    return release == nullptr ? 0 : std::atoi(release);
}

}  // namespace zvr::cerulix::testing
