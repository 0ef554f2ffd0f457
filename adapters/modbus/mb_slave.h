// The Modbus TCP server: one client at a time on one listening port, served
// by the thread "tMbSlave" against a data model (mb_iomap_t).
//
// While a client is connected the listening socket is closed, so a second
// client is refused until the first one leaves; then the port listens again.
// A request is answered as soon as its frame is complete; a silent client
// stays connected. Malformed frames either get their exception response or
// end the connection (see mb_connection.h); neither stops the server.
//
// The server runs from mb_slave_init until mb_slave_stop; the Modbus adapter
// never stops it (it serves until the process ends).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "adapters/adapter_settings.h"
#include "adapters/modbus/mb_connection.h"
#include "adapters/modbus/mb_pdu.h"
#include "platform/plat_clock.h"
#include "rpc/tcp_transport.h"

struct mb_tcp_cfg_t {
  uint16_t port = 502;              // 0: a free port, chosen at the first listen and kept
  std::string address = "0.0.0.0";  // listening address
  // Called on tMbSlave when a client was accepted (false) and when its
  // connection ended (true). Either may be empty.
  std::function<void(bool disconnected)> on_connect;
  std::function<void(bool disconnected)> on_disconnect;
  // Called on tMbSlave after each turn of answers went out (or failed to):
  // the moment to tell others what the requests changed. May be empty.
  std::function<void()> after_replies;
  vx::rpc::KeepAlive keep_alive = kModbusDefaultKeepAlive;  // set on each accepted client's socket
};

struct mb_transport_t;
struct mb_slave_t;

// A TCP transport from `cfg` (copied); opens nothing yet. nullptr when cfg is.
mb_transport_t* mb_tcp_init(const mb_tcp_cfg_t* cfg);

struct mb_slave_cfg_t {
  uint8_t unit_id;
  uint32_t priority;
  uint64_t stack_size;
  const mb_iomap_t* iomap;  // kept by pointer: must live as long as the server
  // The time of frame deadlines and pauses (nullptr: the real clock); must
  // live as long as the server.
  const vexa::plat::Clock* clock = nullptr;
  // Longest single wait of a connected client's receive; a silent client
  // simply waits again.
  uint32_t idle_wait_ms = 5000;
  // A frame begun must be completed within this time of its last bytes.
  uint64_t frame_timeout_ns = mb::kFrameTimeoutNs;
};

// Starts the thread "tMbSlave" serving `transport` and returns at once; the
// server runs until mb_slave_stop. nullptr when an argument is missing, the
// transport already has a server, or the thread cannot start.
mb_slave_t* mb_slave_init(const mb_slave_cfg_t* cfg, mb_transport_t* transport);

// Ends the server's thread and frees `slave`: the connection is closed
// (on_disconnect runs for a connected client) and the port is free when it
// returns; the transport may then be freed or served again. Never call it
// from the server's own callbacks.
void mb_slave_stop(mb_slave_t* slave);

// Frees a transport that no server runs on (nothing for nullptr or while one
// does).
void mb_tcp_free(mb_transport_t* transport);

// The port listened on (port 0: the one chosen), waiting up to `timeout_ms`
// for the first listen; 0 if there was none.
uint16_t mb_tcp_wait_listening(mb_transport_t* transport, uint32_t timeout_ms);

// Whether a client is connected.
bool mb_tcp_connected(const mb_transport_t* transport);
