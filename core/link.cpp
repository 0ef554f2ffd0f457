/*
 * Runs the host connection for the core. vx_core_server opens the TCP transport, which is created
 * once and kept for the process. It then builds a fresh arbitrator, client and server over that
 * transport and waits up to kWaitConnectUs for one successfully served request. After that it
 * serves for ever; if no request succeeds in time, it tears the client and server down and tries
 * again. Each serve status drives the CONNECTED bit and the host-lost hook, and each served
 * request re-applies keep-alive to follow the watchdog flag.
 */
#include "core/link.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/vx_core.h"
#include "platform/plat.h"
#include "rpc/arbitrator.h"
#include "rpc/core_service.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"
#include "rpc/tcp_transport.h"

namespace {

using namespace vx::rpc;

// vx_core_server cycles through this table round-robin; with one entry, every attempt opens TCP.
constexpr uint32_t kTransportTable[] = {RPC_TRANSPORT_TCP};
constexpr uint64_t kWaitConnectUs = 500000;
constexpr uint32_t kErrorPauseUs = 100000;

std::atomic<uint32_t> g_link_kind{RPC_LINK_NONE};
vx_link_config_t g_config;

// Created once and kept for the life of the process.
std::mutex g_transport_mutex;
std::unique_ptr<TcpTransport> g_transport;
TcpTransport* g_current_transport = nullptr;
std::unique_ptr<MessageBufferFactory> g_client_buffers;
std::unique_ptr<MessageBufferFactory> g_server_buffers;
std::unique_ptr<VexaCoreService> g_core_service;

// The arbitrator and the client over it, rebuilt by every rpc_link_init. A
// notifying thread keeps the pair alive while it sends, even across a
// teardown.
struct ClientLink {
  // The arbitrator is declared first, so it is constructed before the client that takes a
  // reference to it.
  ClientLink(Transport& transport, MessageBufferFactory& buffers) : arbitrator(transport), client(arbitrator, buffers) {}
  TransportArbitrator arbitrator;
  ArbitratedClient client;
};
std::shared_ptr<ClientLink> g_link;
std::unique_ptr<SimpleServer> g_server;

// The first client error sets this, and nothing clears it, so later errors are never logged.
std::atomic<bool> g_client_error_logged{false};

// Whether the host connection has dead-peer detection on; follows the
// watchdog flag. Touched by core_server only.
bool g_keep_alive_on = false;

// A host that enabled the watchdog expects a vanished peer to count as lost:
// the TCP link never times out by itself, so keep-alive probes make a dead
// connection fail its receive, which takes the host-lost path.
void follow_watchdog() {
  const bool on = vx::core().watchdog();
  // Comparing with the last applied state touches the transport only when the watchdog flag
  // changes, not on every served request.
  if (on == g_keep_alive_on) return;
  g_keep_alive_on = on;
  std::lock_guard lock(g_transport_mutex);
  if (!g_transport) return;
  vx::rpc::KeepAlive keep_alive = g_config.keep_alive;
  keep_alive.enabled = on;
  g_transport->set_keep_alive(keep_alive);
}

}  // namespace

uint32_t rpc_link_kind() { return g_link_kind.load(); }
void rpc_set_link_kind(uint32_t kind) { g_link_kind.store(kind); }

void vx_link_configure(const vx_link_config_t& config) { g_config = config; }

// Any kind but TCP fails with -1. Only the first call creates and opens the transport, so
// vx_link_configure must run before it; later calls reuse it.
int32_t rpc_transport_open(uint32_t kind) {
  if (kind != RPC_TRANSPORT_TCP) {
    vx_log(LOG_TYPE_ERROR, "Failed to open RPC transport\n");
    return -1;
  }
  std::lock_guard lock(g_transport_mutex);
  if (!g_transport) {
    vx_log(LOG_TYPE_INFO, "Init RPC transport: TCP\n");
    g_transport = std::make_unique<TcpTransport>(g_config.address, g_config.port);
    g_transport->open();
  }
  g_current_transport = g_transport.get();
  g_link_kind.store(RPC_TRANSPORT_TCP);
  return 0;
}

void vx_link_client_error(Status status, uint32_t function_id) {
  if (status == kSuccess) return;
  // exchange returns the previous value, so only the call that flips false to true logs.
  if (g_client_error_logged.exchange(true)) return;
  vx_log(LOG_TYPE_FATAL, "eRPC encountered an error (%d) in function (%u)\n", static_cast<int>(status), function_id);
}

// Needs a prior successful rpc_transport_open, because g_current_transport is dereferenced. The
// buffer factories and core service are made once; the link and server are replaced on every call.
int32_t rpc_link_init() {
  if (!g_client_buffers) g_client_buffers = std::make_unique<MessageBufferFactory>();
  g_link = std::make_shared<ClientLink>(*g_current_transport, *g_client_buffers);
  g_link->client.set_error_handler(vx_link_client_error);
  // The aliasing shared_ptr points at the client but owns the whole ClientLink, so a holder keeps
  // the arbitrator alive as well.
  set_host_client(std::shared_ptr<ArbitratedClient>(g_link, &g_link->client));
  if (!g_server_buffers) g_server_buffers = std::make_unique<MessageBufferFactory>();
  g_server = std::make_unique<SimpleServer>(g_link->arbitrator, *g_server_buffers);
  if (!g_core_service) g_core_service = std::make_unique<VexaCoreService>();
  g_server->add_service(g_core_service.get());
  return 0;
}

int32_t rpc_link_deinit() {
  set_host_client(nullptr);
  // The server refers to the link's arbitrator, so it is released before g_link.
  if (g_server) g_server->remove_service(g_core_service.get());
  g_server.reset();
  g_link.reset();
  return 0;
}

Status rpc_serve_one() {
  // There is no server before rpc_link_init or after rpc_link_deinit.
  if (!g_server) return kServerIsDown;
  const Status status = g_server->serve_one();
  // Runs after every serve attempt, whatever its status, and only on this thread, so
  // g_keep_alive_on needs no lock.
  follow_watchdog();
  return status;
}

// Serves repeatedly until one request succeeds or the limit elapses, and returns the last status.
// It returns kFail if the loop never ran, for example with a zero limit.
Status rpc_wait_connect(uint64_t limit_us) {
  const uint64_t start = plat_tick_current();
  const uint64_t limit = plat_tick_from_us(limit_us);
  Status status = kFail;
  while (plat_tick_current() - start < limit) {
    status = rpc_serve_one();
    if (status == kSuccess) return kSuccess;
  }
  return status;
}

namespace {
void host_lost() {
  // The hook fires only while CONNECTED is still set. Later failures clear an already clear bit,
  // which change_status ignores without raising an event.
  if (vx_core_is_connected()) {
    vx_adapter_t* adapter = vx_core_adapter();
    if (adapter && adapter->on_host_lost) adapter->on_host_lost(adapter->context, 1);
  }
  vx_core_clear_status(VX_STATUS_CONNECTED);
}
}  // namespace

bool vx_link_after_serve(Status status) {
  if (status == kSuccess) {
    vx_core_set_status(VX_STATUS_CONNECTED);
    return false;
  }
  // A time-out counts as a lost host only while the watchdog is on. Otherwise an idle host stays
  // CONNECTED and serving continues without a pause.
  if (status == kTimeout) {
    if (vx::core().watchdog()) host_lost();
    return false;
  }
  // Any other status means the host is lost; the caller pauses kErrorPauseUs (100000 us) so a
  // broken link is not spun on.
  host_lost();
  return true;
}

void rpc_serve_loop() {
  for (;;) {
    if (vx_link_after_serve(rpc_serve_one())) plat_usleep(kErrorPauseUs);
  }
}

void vx_core_server(void* start_sem) {
  // Signalled before the loop, so the starting thread is released even if no host ever connects.
  plat_sem_signal(static_cast<plat_sem_t>(start_sem));
  size_t next = 0;
  for (;;) {
    const uint32_t kind = kTransportTable[next];
    next = (next + 1) % std::size(kTransportTable);
    // A failed open retries at once with the next table entry.
    if (rpc_transport_open(kind) != 0) continue;
    rpc_link_init();
    if (rpc_wait_connect(kWaitConnectUs) == kSuccess) {
      vx_log(LOG_TYPE_INFO, "RPC Connected (%d)\n", static_cast<int>(kind));
      rpc_serve_loop();
    }
    rpc_link_deinit();
  }
}

void vx_link_shutdown() {
  std::lock_guard lock(g_transport_mutex);
  if (g_transport) g_transport->close(true);
}
