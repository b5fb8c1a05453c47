#pragma once

// The listener that the service calls back when configurations of cached UIDs change.

#include <memory>
#include <vector>

#include <aidl/vendor/zamvor/hardware/cerulix/scheduling/BnConfigChangeListener.h>

#include "ClientContext.h"

namespace zvr::cerulix::scheduling {

using ::aidl::vendor::zamvor::hardware::cerulix::scheduling::BnConfigChangeListener;

// The listener the service calls back when configurations change. Holds its context
// weakly, so it neither keeps the context alive nor forms a cycle with it; notifications
// that arrive after the context is gone are acknowledged and ignored.
class ConfigChangeListenerImpl : public BnConfigChangeListener {
  public:
    // Create through ndk::SharedRefBase::make<ConfigChangeListenerImpl>(context).
    explicit ConfigChangeListenerImpl(const std::shared_ptr<ClientContext>& context);
    ~ConfigChangeListenerImpl() override;

    // Merges `configs` into the cache while the cache is enabled, and keeps them for the
    // registrations of this listener in flight. Always reports success. Runs on binder
    // threads, concurrently with everything else.
    ndk::ScopedAStatus onConfigChanged(const std::vector<SchedulingConfig>& configs) override;

  private:
    std::weak_ptr<ClientContext> clientContext;
};

}  // namespace zvr::cerulix::scheduling
