#include "rpc/host_notify.h"

#include <atomic>

namespace vx::rpc {
namespace {
std::atomic<std::shared_ptr<ArbitratedClient>> g_client;
}

void set_host_client(std::shared_ptr<ArbitratedClient> client) { g_client.store(std::move(client)); }

}  // namespace vx::rpc

void vx_notify_events() {
  if (auto client = vx::rpc::g_client.load()) client->notify_events();
}
