// The largest push and the largest registration answer, found by bisection with the
// interface's generated code over the binder under test, the receiving side a process of
// its own: the figures TransactionBounds.h derives. Each is printed as a line
// "bound | NAME | RECORDS".

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProbeProcess.h"
#include "cerulix_reference/ReferenceSchedulingService.h"
#include "cerulix_reference/ServiceProcess.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::testing {
namespace {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IConfigChangeListener;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::IVxScheduling;
using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::SchedulingConfig;
using reference::kBinderBufferBytes;
using reference::kRecordBytes;

// More records than a whole buffer holds: what no call carries.
constexpr size_t kTooMany = kBinderBufferBytes / kRecordBytes + 1;

// The largest n in [0, kTooMany) for which `carried(n)`, given that it holds for 0 and not
// for kTooMany, and holds for every n below one for which it holds.
size_t Largest(const std::function<bool(size_t)>& carried) {
    size_t fits = 0;
    size_t fails = kTooMany;
    EXPECT_TRUE(carried(fits));
    EXPECT_FALSE(carried(fails));
    while (fails - fits > 1) {
        const size_t middle = fits + (fails - fits) / 2;
        (carried(middle) ? fits : fails) = middle;
    }
    return fits;
}

void ReportBound(const char* name, size_t records) {
    std::printf("bound | %s | %zu\n", name, records);
    std::fflush(stdout);
}

std::vector<SchedulingConfig> Records(size_t count) {
    std::vector<SchedulingConfig> records(count);
    for (size_t i = 0; i < count; ++i) records[i].uid = static_cast<int32_t>(10000 + i);
    return records;
}

TEST(TransactionBoundsTest, TheLargestPushIsTheDerivedOne) {
    EXPECT_STREQ(reference::kListenerDescriptor, IConfigChangeListener::descriptor);
    // A push the listener took keeps its room until the listener has run it; the next try
    // goes to a new process, whose oneway space is all free.
    std::unique_ptr<ProbeProcess> process;
    auto carried = [&](size_t records) {
        if (process == nullptr) process = ProbeProcess::Start({Served::kConfigListener});
        if (process == nullptr) return false;
        const std::shared_ptr<IConfigChangeListener> listener =
                IConfigChangeListener::fromBinder(process->Proxy(0));
        if (listener == nullptr) {
            ADD_FAILURE() << "the listener's proxy is not an IConfigChangeListener";
            return false;
        }
        ndk::ScopedAStatus status = listener->onConfigChanged(Records(records));
        if (status.isOk()) {
            process.reset();
            return true;
        }
        EXPECT_EQ(STATUS_FAILED_TRANSACTION, AStatus_getStatus(status.get())) << records;
        return false;
    };
    const size_t largest = Largest(carried);
    ReportBound("push", largest);
    EXPECT_EQ(reference::kLargestPushRecords, largest);
}

TEST(TransactionBoundsTest, TheLargestRegistrationAnswerIsTheDerivedOne) {
    std::string error;
    std::unique_ptr<reference::ServiceProcess> process =
            reference::ServiceProcess::Start(reference::kDefaultInstance, &error);
    ASSERT_NE(nullptr, process) << error;
    const std::shared_ptr<IVxScheduling> service = IVxScheduling::fromBinder(ndk::SpAIBinder(
            AServiceManager_checkService(reference::ServiceInstanceName().c_str())));
    ASSERT_NE(nullptr, service);
    // The service answers one record per UID asked for. Each answer is deleted before the
    // next call leaves, so the client's buffer is free for every one.
    const std::shared_ptr<IConfigChangeListener> listener = NullConfigListener();
    auto carried = [&](size_t records) {
        std::vector<int32_t> uids(records);
        for (size_t i = 0; i < records; ++i) uids[i] = static_cast<int32_t>(10000 + i);
        std::vector<SchedulingConfig> answer;
        ndk::ScopedAStatus status = service->registerConfigListener(listener, uids, &answer);
        if (status.isOk()) {
            EXPECT_EQ(records, answer.size());
            return true;
        }
        EXPECT_EQ(STATUS_FAILED_TRANSACTION, AStatus_getStatus(status.get())) << records;
        return false;
    };
    const size_t largest = Largest(carried);
    ReportBound("answer", largest);
    EXPECT_EQ(reference::kLargestAnswerRecords, largest);
    EXPECT_TRUE(service->unregisterConfigListener(listener).isOk());
}

}  // namespace
}  // namespace zvr::cerulix::testing
