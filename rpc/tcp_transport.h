// The core's TCP server transport: one host at a time on one listening port.
// A newly accepted connection replaces the current one, whose blocked reads
// and writes are woken and fail. Receiving waits (blocking, no polling) until
// a connection exists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/socket_stream.h"
#include "rpc/transport.h"

namespace vx::rpc {

class TcpTransport final : public Transport {
 public:
  TcpTransport(std::string host, uint16_t port);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // Starts the accept thread; returns 0.
  Status open();
  // Closes the current connection; with stop_server also stops accepting
  // and wakes every receiver, which then reports kConnectionFailure.
  Status close(bool stop_server);

  Status receive(MessageBuffer& buffer) override;
  Status send(std::span<const uint8_t> body) override;

  // The port actually bound (useful with port 0); waits up to timeout_ms for
  // the listening socket, 0 if there is none yet.
  uint16_t wait_listening(uint32_t timeout_ms);
  bool has_connection();

 private:
  void accept_loop();
  int make_listener();
  std::shared_ptr<SocketStream> wait_connection();
  void drop_connection(const std::shared_ptr<SocketStream>& connection);

  const std::string host_;
  const uint16_t port_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::shared_ptr<SocketStream> current_;
  bool running_ = false;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;

  std::mutex receive_mutex_;
  std::mutex send_mutex_;
  std::thread accept_thread_;
};

}  // namespace vx::rpc
