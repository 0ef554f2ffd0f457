// The host link: the arbitrator, the client and the server with the core
// service over one transport, and the connection loop that serves the host
// one request after another. The process runs one HostLink on its TCP
// transport in the thread core_server; the benchmarks run the same object
// on a TCP transport of their own, and the fuzzer on its input bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/plat_clock.h"
#include "rpc/client.h"
#include "rpc/rpc_status.h"
#include "rpc/tcp_transport.h"
#include "rpc/transport.h"

constexpr uint32_t RPC_TRANSPORT_TCP = 3;
constexpr uint32_t RPC_LINK_NONE = 255;

// Client error handler: logs the first failure of the process only.
void vx_link_client_error(vx::rpc::Status status, uint32_t function_id);

// What the serving loop does with the status of one served request: sets
// CONNECTED on success; on a lost host (any error, or a time-out while the
// watchdog is on) calls the adapter's host-lost hook if CONNECTED was set and
// clears CONNECTED. Returns true when the loop should pause before the next
// request.
bool vx_link_after_serve(vx::rpc::Status status);

namespace vx {

struct HostLinkOptions {
  // Kind of transport, as the "RPC Connected (%d)" line names it.
  uint32_t kind = RPC_TRANSPORT_TCP;
  // How long the link waits for its first served request before it is
  // rebuilt, read on `clock`.
  uint64_t wait_connect_us = 500000;
  const vexa::plat::Clock* clock = &vexa::plat::RealClock::instance();
  // Pause after a failed request, so that a failure that repeats cannot spin.
  uint32_t error_pause_us = 100000;
  // Switches dead-peer detection of the host connection; the link turns it
  // on while the host has the watchdog enabled. May be empty.
  std::function<void(bool on)> keep_alive;
  // Whether this link's client carries the core's notifications (the
  // process has one such client at a time).
  bool notifies = true;
  // The transport whose receiving thread the core wakes to send them. Without
  // one, the notifications owed go out after each served request only.
  rpc::TcpTransport* wakes = nullptr;
  // Receives the failures of notifications sent to the host.
  rpc::ArbitratedClient::ErrorHandler on_client_error = vx_link_client_error;
};

// Options for a link on a TCP transport: `keep_alive` (its `enabled` is
// ignored) is applied while the host has the watchdog enabled.
HostLinkOptions tcp_host_link_options(rpc::TcpTransport& transport, const rpc::KeepAlive& keep_alive);

class HostLink {
 public:
  HostLink(rpc::Transport& transport, HostLinkOptions options);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Builds the arbitrator, the client (the one the core's notifications go
  // through) and the server with the core service over the transport.
  int32_t rpc_link_init();
  // Takes them down.
  int32_t rpc_link_deinit();
  // Sends the notifications the core owes the host (on the thread that
  // serves; a link that does not notify sends none).
  void send_owed_notifications();
  // Serves one request; follows the watchdog with the keep-alive switch.
  rpc::Status rpc_serve_one();
  // Serves until one request succeeds, the wait is over or the link stops.
  rpc::Status rpc_wait_connect(uint64_t limit_us);
  // Serves for ever (until stop()), reacting to each status as
  // vx_link_after_serve says.
  void rpc_serve_loop();

  // The connection loop, until stop(): build the link, wait for a host,
  // serve it, take the link down.
  void run();
  // Makes run() return: a pause ends at once; a receive blocked in the
  // transport ends when the transport's owner closes it.
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  struct Stack;
  void follow_watchdog();
  void pause();

  rpc::Transport& transport_;
  const HostLinkOptions options_;
  std::shared_ptr<Stack> stack_;
  bool keep_alive_on_ = false;  // touched by the serving thread only
  std::atomic<bool> stopping_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};

}  // namespace vx

// ---- the process's host link -------------------------------------------------

struct vx_link_config_t {
  uint16_t port = vx::rpc::kDefaultRpcPort;
  std::string address = "0.0.0.0";
  // Dead-peer detection applied to the host connection while the host has
  // the watchdog enabled (`enabled` is ignored here).
  vx::rpc::KeepAlive keep_alive;
};

// Kind of the open host link; RPC_LINK_NONE before one was opened.
uint32_t rpc_link_kind();
void rpc_set_link_kind(uint32_t kind);

void vx_link_configure(const vx_link_config_t& config);
// Opens the process's transport of `kind` (once; later calls reuse it).
int32_t rpc_transport_open(uint32_t kind);

// Body of the thread core_server; `start_sem` (a plat_sem_t) is signalled
// once the thread runs.
void vx_core_server(void* start_sem);

// Stops accepting hosts and closes the host connection (process stop).
void vx_link_shutdown();
