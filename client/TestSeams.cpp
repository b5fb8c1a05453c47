/*
 * Lets tests read or replace what the client holds internally. The service and listener accessors
 * take the connection mutex, while the hook is set under a mutex of its own.
 */
#include "SchedulingClient.h"
#include "ServiceCall.h"

// The client's test seams; the library itself uses none of them.

namespace zvr::cerulix::scheduling {

// Hands out the client's own context, not a copy, so the test shares its state.
std::shared_ptr<ClientContext> SchedulingClient::GetContextForTest() const {
    return context;
}

std::shared_ptr<IVxScheduling> SchedulingClient::GetServiceForTest() {
    ConnectionLock lock(connectionMutex);
    return context->service;
}

void SchedulingClient::SetServiceForTest(std::shared_ptr<IVxScheduling> service) {
    ConnectionLock lock(connectionMutex);
    context->service = std::move(service);
}

std::shared_ptr<ConfigChangeListenerImpl> SchedulingClient::GetListenerForTest() {
    ConnectionLock lock(connectionMutex);
    return context->listener;
}

void SchedulingClient::SetHookBeforeEnableForTest(std::function<void()> hook) {
    MutexLock lock(testHookMutex_);
    hookBeforeEnable_ = std::move(hook);
}

}  // namespace zvr::cerulix::scheduling
