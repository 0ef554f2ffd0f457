// The core's TCP server transport: one host at a time on one listening port.
// A newly accepted connection replaces the current one, whose blocked reads
// and writes are woken and fail. Receiving waits (blocking, no polling) until
// a connection exists.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plat_net.h"
#include "rpc/socket_stream.h"
#include "rpc/transport.h"

namespace vx::rpc {

// Dead-peer detection on the host connection: TCP keep-alive probes and a
// limit on unacknowledged data, so that a host that vanished without closing
// (power loss, cable pulled) ends the connection with a receive error after a
// few seconds. A live host, even a silent one, answers the probes.
struct KeepAlive {
  bool enabled = false;
  int idle_s = 1;                // idle time before the first probe
  int interval_s = 1;            // between probes
  int count = 2;                 // unanswered probes before the end
  unsigned user_timeout_ms = 3000;  // TCP_USER_TIMEOUT: data or probes unacknowledged this long
};

// Applies `keep_alive` to a connected socket; false if the system refused.
bool apply_keep_alive(int fd, const KeepAlive& keep_alive);

class TcpTransport final : public Transport {
 public:
  TcpTransport(std::string host, uint16_t port);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // `host` is the IPv4 address to listen on ("0.0.0.0": every address).
  // Starts the accept thread; returns 0 (kFail only when the system cannot
  // start a thread or a wait).
  Status open();
  // Closes the current connection; with stop_server also stops accepting
  // (the accept thread has ended and the port is free when it returns) and
  // wakes every receiver, which then reports kConnectionFailure.
  Status close(bool stop_server);

  Status receive(MessageBuffer& buffer) override;
  Status send(std::span<const uint8_t> body) override;

  // Keep-alive for the current connection and every one accepted later.
  void set_keep_alive(const KeepAlive& keep_alive);

  // The port actually bound (useful with port 0); waits up to timeout_ms for
  // the listening socket, 0 if there is none yet.
  uint16_t wait_listening(uint32_t timeout_ms);
  bool has_connection();

 private:
  static void accept_entry(void* self);
  void accept_loop();
  std::optional<vexa::plat::TcpListener> listen();
  // Accepts what the listener holds; false once the transport stops.
  bool accept_pending(vexa::plat::TcpListener& listener);
  // Waits for `deadline_ns` or the stop; false once the transport stops.
  bool pause_until(uint64_t deadline_ns);
  bool is_running();
  std::shared_ptr<SocketStream> wait_connection();
  void drop_connection(const std::shared_ptr<SocketStream>& connection);

  const std::string host_;
  const uint16_t port_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::shared_ptr<SocketStream> current_;
  bool running_ = false;
  bool accepting_ = false;  // the accept thread exists
  uint16_t bound_port_ = 0;
  KeepAlive keep_alive_;
  // The accept thread's one blocking point: the listener or a stop.
  std::optional<vexa::plat::Waiter> waiter_;

  std::mutex receive_mutex_;
  std::mutex send_mutex_;
};

}  // namespace vx::rpc
