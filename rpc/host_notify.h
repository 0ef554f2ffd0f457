// The host-bound event notification through the client that the connection
// loop installs, and the wake of the thread that sends it. Raising threads
// only wake; the host link's own thread makes every call on the connection.
#pragma once

#include <memory>

#include "rpc/client.h"
#include "rpc/tcp_transport.h"

namespace vx::rpc {
// Installs (or, with nullptr, removes) the client used for notifications.
void set_host_client(std::shared_ptr<ArbitratedClient> client);
// Installs (or, with nullptr, removes) the wake of the thread that sends them.
void set_host_wake(std::shared_ptr<ReceiveWake> wake);
// Wakes that thread, if there is one. Safe from any thread; blocks on nothing
// and makes no call on the host connection.
void wake_host_link();
}  // namespace vx::rpc

// Tells the host that an event it enabled is pending. Does nothing while no
// client exists. Called by the host link's own thread.
void vx_notify_events();
