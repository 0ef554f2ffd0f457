// The host-bound event notification through the client that the connection
// loop installs. Safe to call from any thread, at any time.
#pragma once

#include <memory>

#include "rpc/client.h"

namespace vx::rpc {
// Installs (or, with nullptr, removes) the client used for notifications.
void set_host_client(std::shared_ptr<ArbitratedClient> client);
}  // namespace vx::rpc

// Tells the host that an event it enabled is pending. Does nothing while no
// client exists.
void vx_notify_events();
