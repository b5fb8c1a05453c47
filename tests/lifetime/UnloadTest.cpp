// Unloading the shipped shared object: it is linked NODELETE, so dlclose leaves its code
// mapped and its state alive. A listener that the service still holds stays callable and
// can be dropped, and loading the library again gives the same library, still working.

#include <cerulix_scheduling/NpuScheduling.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Mocks.h"
#include "OwnProcess.h"
#include "ServiceActions.h"

namespace zvr::cerulix::testing {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::StrictMock;

// The C functions of one loaded copy of the library.
struct Library {
    void* handle = nullptr;
    decltype(&NpuSchedulingAcquireSession) acquire = nullptr;
    decltype(&NpuSchedulingGetEffectivePriority) getEffectivePriority = nullptr;
    decltype(&NpuSchedulingReleaseSession) release = nullptr;
    decltype(&NpuSchedulingEnableLocalCache) enable = nullptr;
    decltype(&NpuSchedulingDisableLocalCache) disable = nullptr;
};

template <typename Function>
void Resolve(void* handle, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    ASSERT_NE(nullptr, *function) << name;
}

void Load(Library* library) {
    library->handle = dlopen(CERULIX_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library->handle) << dlerror();
    Resolve(library->handle, "NpuSchedulingAcquireSession", &library->acquire);
    Resolve(library->handle, "NpuSchedulingGetEffectivePriority", &library->getEffectivePriority);
    Resolve(library->handle, "NpuSchedulingReleaseSession", &library->release);
    Resolve(library->handle, "NpuSchedulingEnableLocalCache", &library->enable);
    Resolve(library->handle, "NpuSchedulingDisableLocalCache", &library->disable);
}

// Acquires an allowed session for `uid`, checks its priority and releases it.
void RunSession(const Library& library, int uid, int priority, int effectivePriority) {
    NpuSchedulingSessionHandle session = nullptr;
    ASSERT_EQ(0, library.acquire(uid, priority, 1, &session));
    int granted = 0;
    EXPECT_EQ(0, library.getEffectivePriority(session, &granted));
    EXPECT_EQ(effectivePriority, granted);
    EXPECT_EQ(0, library.release(session, 0));
}

TEST(UnloadTest, SharedObjectIsMarkedNodelete) {
    void* handle = dlopen(CERULIX_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(0, dlinfo(handle, RTLD_DI_LINKMAP, &map)) << dlerror();
    ElfW(Xword) flags = 0;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_FLAGS_1) flags = entry->d_un.d_val;
    }
    EXPECT_NE(0u, flags & DF_1_NODELETE);
    EXPECT_EQ(0, dlclose(handle));
    EXPECT_NE(nullptr, dlopen(CERULIX_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD));
}

struct UnloadCase {
    const char* name;
    // Whether the cache is switched off again before dlclose. The service keeps its
    // proxy of the listener either way; only then is the listener object destroyed when
    // the service drops it.
    bool disableBeforeUnload;
};

void PrintTo(const UnloadCase& c, std::ostream* os) {
    *os << c.name;
}

// Each loads the library afresh, and leaves it loaded.
CERULIX_OWN_PROCESS(UnloadAfterCacheTest);

class UnloadAfterCacheTest : public ::testing::TestWithParam<UnloadCase> {
  protected:
    void SetUp() override {
        service_ = ndk::SharedRefBase::make<StrictMock<MockVxScheduling>>();
        RegisterService(service_);
    }
    void TearDown() override {
        AHostBinder_waitForIdle();
        ::testing::Mock::VerifyAndClearExpectations(service_.get());
        // The library keeps its proxy of the service until the process ends.
        ::testing::Mock::AllowLeak(service_.get());
        AHostBinder_clearServices();
    }

    std::shared_ptr<StrictMock<MockVxScheduling>> service_;
};

constexpr int kCachedUid = 10123;
constexpr int kDecidedUid = 10124;

TEST_P(UnloadAfterCacheTest, ListenerStaysCallableAndReloadingWorks) {
    const UnloadCase& c = GetParam();
    std::shared_ptr<IConfigChangeListener> listener;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kCachedUid), _))
            .WillOnce(SaveListenerAndReturn(&listener, {Config(kCachedUid, 4, true, true)}));
    EXPECT_CALL(*service_, triggerInferenceCallback(_, kCachedUid, 1, 5, _))
            .Times(2)
            .WillRepeatedly(Accept());
    if (c.disableBeforeUnload) {
        EXPECT_CALL(*service_, unregisterConfigListener(_)).WillOnce(Accept());
    }

    Library library;
    ASSERT_NO_FATAL_FAILURE(Load(&library));
    ASSERT_EQ(0, library.enable(&kCachedUid, 1));
    RunSession(library, kCachedUid, 1, 5);
    if (c.disableBeforeUnload) {
        ASSERT_EQ(0, library.disable());
    }
    ASSERT_EQ(0, dlclose(library.handle));

    // The service pushes a denial to the listener it holds, then lets the listener go.
    PushConfigs(listener, {Config(kCachedUid, 0, false, false)});
    listener.reset();
    AHostBinder_waitForIdle();

    Library again;
    ASSERT_NO_FATAL_FAILURE(Load(&again));
    EXPECT_EQ(library.handle, again.handle);
    if (c.disableBeforeUnload) {
        EXPECT_CALL(*service_, getSchedulingDecision(kCachedUid, _, 1, 1, _))
                .WillOnce(Answer(false, 0));
    }
    // A cache left enabled took the pushed denial after dlclose; a disabled one asks.
    NpuSchedulingSessionHandle session = nullptr;
    EXPECT_EQ(-1, again.acquire(kCachedUid, 1, 1, &session));
    EXPECT_CALL(*service_, getSchedulingDecision(kDecidedUid, _, 1, 1, _)).WillOnce(Answer(true, 9));
    EXPECT_CALL(*service_, triggerInferenceCallback(1, kDecidedUid, 1, 9, 0)).WillOnce(Accept());
    RunSession(again, kDecidedUid, 1, 9);
}

INSTANTIATE_TEST_SUITE_P(Dlclose, UnloadAfterCacheTest,
                         ::testing::Values(UnloadCase{"CacheLeftEnabled", false},
                                           UnloadCase{"CacheDisabledFirst", true}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zvr::cerulix::testing
