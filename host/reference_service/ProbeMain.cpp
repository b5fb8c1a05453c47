// cerulix_reference_probe PID: whether the reference service of process PID holds the
// device's names and answers under them. The control registered under the default
// instance must run in process PID, and one decision asked of the scheduling service
// registered under the library's name must reach that control's service. Exit status 0
// when it does, 1 otherwise, with the reason.

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cerulix_reference/ReferenceControl.h"
#include "cerulix_reference/ServiceInstance.h"

namespace zvr::cerulix::reference {
namespace {

// A UID that no app and no test uses, so that its counts are the probe's own.
constexpr int32_t kProbeUid = 99990;

int64_t Decisions(IReferenceControl& control, bool* ok) {
    ActivityCounts counts;
    *ok = *ok && control.getActivity(kProbeUid, &counts).isOk();
    return counts.decisionsAllowed + counts.decisionsDenied;
}

int Probe(pid_t pid) {
    const std::shared_ptr<IReferenceControl> control = LookUpControl(pid, kDefaultInstance);
    if (control == nullptr) {
        std::printf("probe: no control of process %d answers under %s\n", static_cast<int>(pid),
                    ControlInstanceName(kDefaultInstance).c_str());
        return 1;
    }
    const std::string name = ServiceInstanceName();
    const std::shared_ptr<IVxScheduling> service =
            IVxScheduling::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
    if (service == nullptr) {
        std::printf("probe: nothing is registered under %s\n", name.c_str());
        return 1;
    }
    bool ok = true;
    const int64_t before = Decisions(*control, &ok);
    SchedulingDecision decision;
    ok = ok && service->getSchedulingDecision(kProbeUid, kProbeUid, 1, 0, &decision).isOk();
    const int64_t after = Decisions(*control, &ok);
    if (!ok || after != before + 1) {
        std::printf("probe: the service under %s is not process %d's (%s)\n", name.c_str(),
                    static_cast<int>(pid),
                    ok ? "its control did not see the decision" : "a call failed");
        return 1;
    }
    std::printf("probe: process %d holds %s and %s and answers\n", static_cast<int>(pid),
                name.c_str(), ControlInstanceName(kDefaultInstance).c_str());
    return 0;
}

}  // namespace
}  // namespace zvr::cerulix::reference

int main(int argc, char** argv) {
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    return zvr::cerulix::reference::Probe(static_cast<pid_t>(std::atoi(argv[1])));
}
