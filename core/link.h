// The host connection loop: opens the host link, waits for the first served
// request, then serves the core service for ever.
#pragma once

#include <cstdint>

#include <string>

#include "rpc/rpc_status.h"
#include "rpc/tcp_transport.h"

constexpr uint32_t RPC_TRANSPORT_TCP = 3;
constexpr uint32_t RPC_LINK_NONE = 255;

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
int32_t rpc_transport_open(uint32_t kind);
int32_t rpc_link_init();
int32_t rpc_link_deinit();
vx::rpc::Status rpc_serve_one();
vx::rpc::Status rpc_wait_connect(uint64_t limit_us);
[[noreturn]] void rpc_serve_loop();

// What the serving loop does with the status of one served request: sets
// CONNECTED on success; on a lost host (any error, or a time-out while the
// watchdog is on) calls the adapter's host-lost hook if CONNECTED was set and
// clears CONNECTED. Returns true when the loop should pause before the next
// request.
bool vx_link_after_serve(vx::rpc::Status status);

// Body of the thread core_server; `start_sem` (a plat_sem_t) is signalled
// once the thread runs.
void vx_core_server(void* start_sem);

// Stops accepting hosts and closes the host connection (process stop).
void vx_link_shutdown();

// Client error handler: logs the first failure of the process only.
void vx_link_client_error(vx::rpc::Status status, uint32_t function_id);
