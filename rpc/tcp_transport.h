// The core's TCP server transport: one host at a time on one listening port.
// A newly accepted connection replaces the current one, whose blocked reads
// and writes are woken and fail. Receiving waits (blocking, no polling) until
// a connection exists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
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

// Wakes the thread that waits in TcpTransport::receive, from any thread: one
// write on an eventfd at most, no lock, no call on the host connection. The
// receiving thread then runs the transport's wake handler before it goes on
// waiting. Shared, so that a waking thread may outlive the transport.
class ReceiveWake {
 public:
  ReceiveWake();
  void wake();

 private:
  friend class TcpTransport;
  // Makes the wait return without a call of the handler (a new connection,
  // the stop).
  void poke();
  // Whether wake() was called since the last take.
  bool take() { return pending_.exchange(false); }
  void drain();
  vexa::plat::Fd fd_;
  std::atomic<bool> pending_{false};
};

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

  // Waits for the next frame; while it waits, each wake of receive_wake()
  // runs the wake handler on this thread.
  Status receive(MessageBuffer& buffer) override;
  Status send(std::span<const uint8_t> body) override;

  const std::shared_ptr<ReceiveWake>& receive_wake() const { return wake_; }
  // Replaces the handler (empty: none) run by the receiving thread when woken.
  void set_wake_handler(std::function<void()> handler);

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
  // Waits until `connection` is readable or hung up (kData), or a wake or a
  // change of connection (kOther).
  enum class Woken { kData, kOther, kFailed };
  Woken wait_readable(const SocketStream* connection);
  void run_wake_handler();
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
  const std::shared_ptr<ReceiveWake> wake_ = std::make_shared<ReceiveWake>();
  std::mutex wake_handler_mutex_;
  std::function<void()> wake_handler_;
};

}  // namespace vx::rpc
