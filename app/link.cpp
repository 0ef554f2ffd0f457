#include "app/link.h"

#include <chrono>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "platform/plat.h"
#include "rpc/arbitrator.h"
#include "app/core_service.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"

using namespace vx::rpc;

// ---- reactions shared by every link ------------------------------------------

namespace {
std::atomic<bool> g_client_error_logged{false};

void host_lost() {
  if (vx_core_is_connected()) {
    vx_adapter_t* adapter = vx_core_adapter();
    if (adapter && adapter->on_host_lost) adapter->on_host_lost(adapter->context, 1);
  }
  vx_core_clear_status(VX_STATUS_CONNECTED);
}
}  // namespace

void vx_link_client_error(Status status, uint32_t function_id) {
  if (status == kSuccess) return;
  if (g_client_error_logged.exchange(true)) return;
  vx_log(LOG_TYPE_FATAL, "eRPC encountered an error (%d) in function (%u)\n", static_cast<int>(status), function_id);
}

bool vx_link_after_serve(Status status) {
  if (status == kSuccess) {
    vx_core_set_status(VX_STATUS_CONNECTED);
    return false;
  }
  if (status == kTimeout) {
    if (vx::core().watchdog()) host_lost();
    return false;
  }
  host_lost();
  return true;
}

// ---- HostLink ------------------------------------------------------------------

namespace vx {

// The arbitrator, the client and the server over the transport, rebuilt by
// every rpc_link_init.
struct HostLink::Stack {
  explicit Stack(Transport& transport) : arbitrator(transport) {}
  TransportArbitrator arbitrator;
  MessageBufferFactory server_buffers;
  ArbitratedClient client{arbitrator};
  SimpleServer server{arbitrator, server_buffers};
  VexaCoreService service;
};

HostLinkOptions tcp_host_link_options(TcpTransport& transport, const KeepAlive& keep_alive) {
  HostLinkOptions options;
  options.keep_alive = [&transport, keep_alive](bool on) {
    KeepAlive applied = keep_alive;
    applied.enabled = on;
    transport.set_keep_alive(applied);
  };
  options.wakes = &transport;
  return options;
}

HostLink::HostLink(Transport& transport, HostLinkOptions options) : transport_(transport), options_(std::move(options)) {}

HostLink::~HostLink() { rpc_link_deinit(); }

int32_t HostLink::rpc_link_init() {
  rpc_link_deinit();
  stack_ = std::make_shared<Stack>(transport_);
  stack_->client.set_error_handler(options_.on_client_error);
  if (options_.notifies) {
    // Those owed while no client existed are lost, as their sending would be.
    vx::core().take_owed_notifications();
    set_host_client(std::shared_ptr<ArbitratedClient>(stack_, &stack_->client));
    if (options_.wakes) {
      options_.wakes->set_wake_handler([this] { send_owed_notifications(); });
      set_host_wake(options_.wakes->receive_wake());
    }
  }
  stack_->server.add_service(&stack_->service);
  return 0;
}

int32_t HostLink::rpc_link_deinit() {
  if (!stack_) return 0;
  if (options_.notifies) {
    if (options_.wakes) {
      set_host_wake(nullptr);
      options_.wakes->set_wake_handler({});
    }
    set_host_client(nullptr);
  }
  stack_->server.remove_service(&stack_->service);
  stack_.reset();
  return 0;
}

// A host that enabled the watchdog expects a vanished peer to count as lost:
// the TCP link never times out by itself, so keep-alive probes make a dead
// connection fail its receive, which takes the host-lost path.
void HostLink::follow_watchdog() {
  const bool on = vx::core().watchdog();
  if (on == keep_alive_on_) return;
  keep_alive_on_ = on;
  if (options_.keep_alive) options_.keep_alive(on);
}

void HostLink::send_owed_notifications() {
  if (!options_.notifies) return;
  const uint32_t owed = vx::core().take_owed_notifications();
  if (!stack_) return;  // no client: lost, as the events stay pending
  for (uint32_t i = 0; i < owed; ++i) stack_->client.notify_events();
}

Status HostLink::rpc_serve_one() {
  if (!stack_) return kServerIsDown;
  const Status status = stack_->server.serve_one();
  // A woken transport sends them as soon as they are owed.
  if (!options_.wakes) send_owed_notifications();
  follow_watchdog();
  return status;
}

Status HostLink::rpc_wait_connect(uint64_t limit_us) {
  const uint64_t start = options_.clock->now_ns();
  const uint64_t limit_ns = limit_us * 1000;
  Status status = kFail;
  while (!stopping() && options_.clock->now_ns() - start < limit_ns) {
    status = rpc_serve_one();
    if (status == kSuccess) return kSuccess;
  }
  return status;
}

void HostLink::pause() {
  if (options_.error_pause_us == 0) return;
  std::unique_lock lock(pause_mutex_);
  pause_cv_.wait_for(lock, std::chrono::microseconds(options_.error_pause_us), [this] { return stopping(); });
}

void HostLink::rpc_serve_loop() {
  while (!stopping()) {
    if (vx_link_after_serve(rpc_serve_one())) pause();
  }
}

void HostLink::run() {
  while (!stopping()) {
    rpc_link_init();
    if (rpc_wait_connect(options_.wait_connect_us) == kSuccess) {
      vx_log(LOG_TYPE_INFO, "RPC Connected (%d)\n", static_cast<int>(options_.kind));
      rpc_serve_loop();
    }
    rpc_link_deinit();
  }
}

void HostLink::stop() {
  {
    std::lock_guard lock(pause_mutex_);
    stopping_.store(true);
  }
  pause_cv_.notify_all();
}

}  // namespace vx

// ---- the process's host link ---------------------------------------------------

namespace {

constexpr uint32_t kTransportTable[] = {RPC_TRANSPORT_TCP};

std::atomic<uint32_t> g_link_kind{RPC_LINK_NONE};
vx_link_config_t g_config;

// Created once and kept for the life of the process.
std::mutex g_transport_mutex;
std::unique_ptr<TcpTransport> g_transport;

}  // namespace

uint32_t rpc_link_kind() { return g_link_kind.load(); }
void rpc_set_link_kind(uint32_t kind) { g_link_kind.store(kind); }

void vx_link_configure(const vx_link_config_t& config) { g_config = config; }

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
  g_link_kind.store(RPC_TRANSPORT_TCP);
  return 0;
}

void vx_core_server(void* start_sem) {
  plat_sem_signal(static_cast<plat_sem_t>(start_sem));
  size_t next = 0;
  uint32_t kind = RPC_LINK_NONE;
  do {
    kind = kTransportTable[next];
    next = (next + 1) % std::size(kTransportTable);
  } while (rpc_transport_open(kind) != 0);
  // The transport lives for the process; so does this link, which serves
  // until the process ends.
  static vx::HostLink* const link = [] {
    vx::HostLinkOptions options = vx::tcp_host_link_options(*g_transport, g_config.keep_alive);
    options.kind = RPC_TRANSPORT_TCP;
    return new vx::HostLink(*g_transport, std::move(options));
  }();
  link->run();
}

void vx_link_shutdown() {
  std::lock_guard lock(g_transport_mutex);
  if (g_transport) g_transport->close(true);
}
