// What the binder behaviour tables need of the binder under test, one implementation per
// binder: a process of its own that serves objects, its death, and the release whose
// behaviour to expect.
//
// Over a platform's binder (ForkedProbeProcess.cpp) the process is a child, this executable
// again (RunProbeProcessIfAsked), reached through the service manager, and its death is
// SIGKILL. Over the host binder (HostProbeProcess.cpp) it is the host binder's modelled
// process: its objects live in this process, reached only through proxies and the host
// binder's threads, and its death is the host binder's kill.
#pragma once

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IConfigChangeListener.h>
#include <android/binder_auto_utils.h>

#include <memory>
#include <string>
#include <vector>

#include "Probe.h"

namespace zvr::cerulix::testing {

enum class Served {
    kProbe,           // a Probe object
    kConfigListener,  // an IConfigChangeListener that takes every push and does nothing
};

class ProbeProcess {
  public:
    // Starts a process serving one object of each kind given, each under a name of its
    // own; the test fails, and null is returned, when it does not come up.
    static std::unique_ptr<ProbeProcess> Start(const std::vector<Served>& objects);
    // Kills the process unless it is dead already.
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;

    // A proxy of object `i`, as a lookup gives it: associated with no class.
    ndk::SpAIBinder Proxy(size_t i) const;
    // The handle of probe `i`.
    Probe ProbeAt(size_t i) const { return Probe(Proxy(i)); }
    // The process dies; returns once every call into it fails with STATUS_DEAD_OBJECT.
    void Kill();

    // The state of probe `i`, where this process can read it after a death: over the host
    // binder only, null elsewhere.
    const ProbeState* LocalState(size_t i) const;

    struct Impl;

  private:
    explicit ProbeProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

// Which binder the tests run over.
bool OverHostBinder();

// The Android release whose behaviour the binder under test shows: the host binder's is
// 13's; over a platform's binder, CERULIX_PLATFORM_RELEASE names it. 0 when unknown.
int BinderRelease();

// A probe process's main: with argv[1] of "--probe-process" it serves the objects its
// arguments name until it is killed, and dies with its parent. Returns false, leaving
// `exitCode` alone, when asked for something else. The tables' main calls it first thing.
bool RunProbeProcessIfAsked(int argc, char** argv, int* exitCode);

// The client's thread pool held back for a scope: over the host binder a control, over a
// platform's binder what this process is anyway (it never starts its pool).
class ClientPoolHeld {
  public:
    ClientPoolHeld();
    ~ClientPoolHeld();
    ClientPoolHeld(const ClientPoolHeld&) = delete;
    ClientPoolHeld& operator=(const ClientPoolHeld&) = delete;

  private:
    bool mPrevious = true;
};

// The host binder's controls (hostbinder/HostBinder.h), for the rows that run over it only;
// over a platform's binder they abort.
namespace hostcontrol {
size_t SetBufferSize(size_t bytes);
size_t BufferInUse(AIBinder* binder);
bool SetThreadPoolStarted(bool started);
void Kill(AIBinder* binder);
void WaitForIdle();
void ClearServices();
}  // namespace hostcontrol

// Over the host binder: a proxy of `local`, an object of the client's process, as a parcel
// gives it.
ndk::SpAIBinder ClientProcessProxy(AIBinder* local);

// For the two implementations: an object of a probe process, and the names they serve
// under, new for every process started.
struct ServedObject {
    std::unique_ptr<ProbeState> state;          // a probe's
    std::shared_ptr<ndk::SharedRefBase> owner;  // a listener's
    ndk::SpAIBinder binder;
};
ServedObject MakeServed(Served kind);
// An IConfigChangeListener that takes every push and does nothing.
std::shared_ptr<::aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener>
NullConfigListener();
std::string ServedName(size_t i);

}  // namespace zvr::cerulix::testing
