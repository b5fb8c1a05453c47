// The fixture of the host binder's tests: a strict mock service registered under the
// interface's name and the proxy a lookup returns; the teardown waits until the binder
// threads are idle and unregisters everything.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hostbinder/HostBinder.h>

#include <memory>

#include "Mocks.h"

namespace zvr::cerulix::testing {

class RegisteredServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mService = ndk::SharedRefBase::make<::testing::StrictMock<MockVxScheduling>>();
        RegisterService(mService);
        mProxy = LookUpService();
        ASSERT_NE(nullptr, mProxy);
    }
    void TearDown() override {
        AHostBinder_waitForIdle();
        AHostBinder_clearServices();
    }

    std::shared_ptr<::testing::StrictMock<MockVxScheduling>> mService;
    std::shared_ptr<IVxScheduling> mProxy;
};

}  // namespace zvr::cerulix::testing
