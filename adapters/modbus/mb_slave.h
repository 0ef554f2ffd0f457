// The Modbus TCP server: one client at a time on one listening port, served
// by the thread "tMbSlave" against a data model (mb_iomap_t).
//
// While a client is connected the listening socket is closed, so a second
// client is refused until the first one leaves; then the port listens again.
// A request is answered as soon as its frame is complete; a silent client
// stays connected. Malformed frames either get their exception response or
// end the connection (see mb_connection.h); neither stops the server.
//
// Two ways to run it:
// - the process path (mb_tcp_init, mb_slave_init): the server runs until the
//   process ends; the Modbus adapter uses it;
// - mb::Server: an owner that can be stopped (tests, benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "adapters/modbus/mb_connection.h"
#include "adapters/modbus/mb_pdu.h"
#include "adapters/adapter_settings.h"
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
};

// Starts the thread "tMbSlave" serving `transport` and returns at once. The
// server runs until the process ends. nullptr when an argument is missing or
// the thread cannot start.
mb_slave_t* mb_slave_init(const mb_slave_cfg_t* cfg, mb_transport_t* transport);

namespace mb {

struct ServerOptions {
  uint8_t unit_id = 0;
  uint32_t priority = 15;
  uint64_t stack_size = 0;
  // Longest single wait of a connected client's receive; a silent client
  // simply waits again.
  uint32_t idle_wait_ms = 5000;
  // A frame begun must be completed within this time of its last bytes.
  uint64_t frame_timeout_ns = kFrameTimeoutNs;
};

// A server that owns its transport, its thread and a copy of the data model.
// stop() (and the destructor) ends the thread: the connection is closed
// (on_disconnect runs for a connected client) and the port is free when it
// returns. Never call stop() from the server's own callbacks.
class Server {
 public:
  Server(mb_tcp_cfg_t tcp, mb_iomap_t iomap, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts tMbSlave; false when the thread or its wait could not be set up.
  bool start();
  void stop();

  // The port listened on (port 0: the one chosen), waiting up to
  // `timeout_ms` for the first listen; 0 if there was none.
  uint16_t wait_listening(uint32_t timeout_ms);
  bool connected() const;

 private:
  mb_tcp_cfg_t tcp_;
  mb_iomap_t iomap_;
  ServerOptions options_;
  std::unique_ptr<mb_transport_t> transport_;
  std::unique_ptr<mb_slave_t> slave_;
};

}  // namespace mb
