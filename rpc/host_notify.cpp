/*
 * Keeps the installed client and wake in atomic shared_ptrs, so any thread can load them while
 * another installs or removes them.
 */
#include "rpc/host_notify.h"

#include <atomic>

namespace vx::rpc {
namespace {
std::atomic<std::shared_ptr<ArbitratedClient>> g_client;
std::atomic<std::shared_ptr<ReceiveWake>> g_wake;
}  // namespace

void set_host_client(std::shared_ptr<ArbitratedClient> client) { g_client.store(std::move(client)); }

void set_host_wake(std::shared_ptr<ReceiveWake> wake) { g_wake.store(std::move(wake)); }

void wake_host_link() {
  // The loaded copy keeps the object alive through the call, even if it is replaced meanwhile.
  if (auto wake = g_wake.load()) wake->wake();
}

}  // namespace vx::rpc

void vx_notify_events() {
  if (auto client = vx::rpc::g_client.load()) client->notify_events();
}
