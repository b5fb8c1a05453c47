// A raw binder object for the binder behaviour tables, and the handle a test calls it
// through. The object lives in the process that serves it (ProbeProcess); every call of
// kReplyOf or kResultOf waits there while the object is shut, then counts itself. Its
// calls carry a request of a chosen size and ask for a reply of a chosen size or a
// transaction result. The handle reaches the object's state through control
// transactions only, so the same test runs whichever process the object is in.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zvr::cerulix::testing {

inline constexpr char kProbeDescriptor[] = "cerulix.test.IProbe";

enum ProbeCode : transaction_code_t {
    kReplyOf = FIRST_CALL_TRANSACTION,  // a reply of `arg` bytes
    kResultOf,                          // `arg` as the transaction's result
    // Controls: they neither wait nor count.
    kShut,
    kOpen,
    kWaitEntered,  // returns once `arg` calls have entered
    kRan,          // replies with the count of calls that ran
    kCallingPids,  // replies with the calling pids of the calls that ran, in order
    kMark,         // oneway: counts a mark
    kWaitMarked,   // returns once `arg` marks have run
};

// The room a device's interface token for kProbeDescriptor takes: three words, then the
// length word, 19 UTF-16 units and a terminator.
constexpr size_t kProbeToken = 3 * 4 + 4 + 2 * 20;

struct ProbeState {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    int ran = 0;
    int marked = 0;
    std::vector<pid_t> callingPids;
};

// The probe's class; the object's user data is its ProbeState.
const AIBinder_Class* ProbeClass();

class Probe {
  public:
    // Associates `proxy` with the probe's class.
    explicit Probe(ndk::SpAIBinder proxy);

    AIBinder* proxy() const { return mProxy.get(); }

    // Sends a request of `bytes` (a multiple of 4, at least 8): `arg`, then an array.
    binder_status_t Call(transaction_code_t code, size_t bytes, int32_t arg, binder_flags_t flags,
                         ndk::ScopedAParcel* reply = nullptr) const;

    void Shut() const;
    void Open() const;
    void WaitEntered(int calls) const;
    int Ran() const;
    std::vector<pid_t> CallingPids() const;
    // Returns once every oneway call sent to the object before it has run: oneway calls to
    // one object run in the order they were sent.
    void WaitDone();

  private:
    // A control transaction; its reply, when asked for.
    void Control(ProbeCode code, int32_t arg, binder_flags_t flags,
                 ndk::ScopedAParcel* reply = nullptr) const;

    ndk::SpAIBinder mProxy;
    int mMarks = 0;
};

// Runs `call` on a thread of its own, for a call that is to block.
class Caller {
  public:
    template <typename Call>
    explicit Caller(Call call) : mThread([this, call] { mStatus = call(); }) {}
    binder_status_t Join() {
        mThread.join();
        return mStatus;
    }

  private:
    binder_status_t mStatus = STATUS_OK;
    std::thread mThread;
};

}  // namespace zvr::cerulix::testing
