// A raw binder object for the host binder's own tests: every call to it waits while the
// object is shut, then counts itself; its calls carry a request of a chosen size and ask
// for a reply of a chosen size, a transaction result, or the calling pid.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvr::cerulix::testing {

enum ProbeCode : transaction_code_t {
    kReplyOf = FIRST_CALL_TRANSACTION,  // a reply of `arg` bytes
    kResultOf,                          // `arg` as the transaction's result
};

// The room a device's interface token for "cerulix.test.IProbe" takes: three words, then
// the length word, 19 UTF-16 units and a terminator.
constexpr size_t kProbeToken = 3 * 4 + 4 + 2 * 20;

struct ProbeState {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    int ran = 0;
    std::vector<pid_t> callingPids;
};

class Probe {
  public:
    static const AIBinder_Class* Class();

    // A registered probe is a service in a process of its own; an unregistered one lives
    // in the client's process and is reached through the proxy a parcel gives.
    explicit Probe(bool registered = true, const char* name = "cerulix.test.Probe");
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    AIBinder* proxy() const { return mProxy.get(); }
    AIBinder* local() const { return mLocal.get(); }

    // Sends a request of `bytes` (a multiple of 4, at least 8): `arg`, then an array.
    binder_status_t Call(transaction_code_t code, size_t bytes, int32_t arg, binder_flags_t flags,
                         ndk::ScopedAParcel* reply = nullptr) const;

    void Shut();
    void Open();
    void WaitEntered(int calls);
    int Ran();
    std::vector<pid_t> CallingPids();

  private:
    mutable ProbeState mState;
    ndk::SpAIBinder mLocal;
    ndk::SpAIBinder mProxy;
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
