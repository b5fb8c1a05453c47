#include "BenchControl.h"

#include <android/binder_manager.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

namespace zvr::cerulix::bench {
namespace {

std::string ControlInstanceName() {
    return std::string(IBenchControl::descriptor) + "/default";
}

}  // namespace

BenchControl::BenchControl(std::shared_ptr<BenchService> service) : service_(std::move(service)) {}

ndk::ScopedAStatus BenchControl::getPid(int32_t* out) {
    *out = static_cast<int32_t>(getpid());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::getNotifications(int64_t* out) {
    *out = static_cast<int64_t>(service_->Notifications());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::waitForNotifications(int64_t count, int32_t patienceMs, bool* out) {
    *out = service_->WaitForNotifications(static_cast<uint64_t>(count),
                                          std::chrono::milliseconds(patienceMs));
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::setCountingListener(
        const std::shared_ptr<IConfigChangeListener>& listener) {
    if (listener == nullptr)
        return ndk::ScopedAStatus(AStatus_fromExceptionCode(EX_ILLEGAL_ARGUMENT));
    scheduling::MutexLock lock(mutex_);
    counting_ = listener;
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::setRegistrationAnswer(const std::vector<SchedulingConfig>& records) {
    (void)service_->SetRegistrationAnswer(records);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::pushRecords(const std::vector<SchedulingConfig>& records,
                                             bool* out) {
    *out = service_->Push(records);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BenchControl::push(bool toCounting, int32_t firstUid, int32_t count,
                                      int64_t* out) {
    std::shared_ptr<IConfigChangeListener> listener;
    if (toCounting) {
        scheduling::MutexLock lock(mutex_);
        listener = counting_;
    } else {
        listener = service_->Listener();
    }
    if (listener == nullptr) return ndk::ScopedAStatus(AStatus_fromExceptionCode(EX_ILLEGAL_STATE));
    const std::vector<SchedulingConfig> records = PushedRecords(firstUid, count);
    // The clock every process of the machine shares: the benchmark reads it when the push
    // has arrived.
    const auto start = std::chrono::steady_clock::now();
    const bool sent = listener->onConfigChanged(records).isOk();
    *out = sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch())
                           .count()
                : -1;
    return ndk::ScopedAStatus::ok();
}

bool StartBenchService(BenchServiceInstance* instance, std::string* error) {
    instance->service = ndk::SharedRefBase::make<BenchService>();
    instance->control = ndk::SharedRefBase::make<BenchControl>(instance->service);
    if (!RegisterService(instance->service)) {
        *error = "the service manager refused the benchmark service";
        return false;
    }
    // Success is 0 in every release: a status before Android 12, an exception code since.
    if (AServiceManager_addService(instance->control->asBinder().get(),
                                   ControlInstanceName().c_str()) != 0) {
        *error = "the service manager refused " + ControlInstanceName();
        return false;
    }
    return true;
}

std::shared_ptr<IBenchControl> LookUpBenchControl(pid_t pid) {
    const ndk::SpAIBinder binder(AServiceManager_checkService(ControlInstanceName().c_str()));
    std::shared_ptr<IBenchControl> control = IBenchControl::fromBinder(binder);
    int32_t answered = 0;
    if (control == nullptr || !control->getPid(&answered).isOk() ||
        answered != static_cast<int32_t>(pid)) {
        return nullptr;
    }
    return control;
}

uint64_t ControlNotifications::Notifications() const {
    int64_t count = 0;
    return control_->getNotifications(&count).isOk() ? static_cast<uint64_t>(count) : 0;
}

bool ControlNotifications::WaitForNotifications(uint64_t count, std::chrono::milliseconds patience) {
    bool reached = false;
    return control_->waitForNotifications(static_cast<int64_t>(count),
                                          static_cast<int32_t>(patience.count()), &reached)
                   .isOk() &&
           reached;
}

bool ControlNotifications::SetRegistrationAnswer(const std::vector<SchedulingConfig>& records) {
    return control_->setRegistrationAnswer(records).isOk();
}

bool ControlNotifications::Push(const std::vector<SchedulingConfig>& records) {
    bool sent = false;
    return control_->pushRecords(records, &sent).isOk() && sent;
}

}  // namespace zvr::cerulix::bench
