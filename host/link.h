// The connection of one client to the core: the socket, the reader thread
// that sorts incoming frames, the calls waiting for their replies and the
// notification count. Client builds the core service calls on top of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "host/types.h"
#include "rpc/message_buffer.h"
#include "rpc/socket_stream.h"

namespace vexa::host {

class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool connect(std::string host, uint16_t port, std::chrono::milliseconds timeout);
  void disconnect();
  bool reconnect();
  bool connected() const;

  void set_call_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds call_timeout() const;
  void set_next_sequence(uint32_t sequence);
  uint32_t next_sequence() const;

  void set_notification_handler(NotificationHandler handler);
  uint64_t notification_count() const;
  bool wait_notifications(uint64_t count, std::chrono::milliseconds timeout);
  LinkCounters counters() const;

  // Invocation on the core service; the reply body after its header.
  std::optional<Bytes> invoke(uint8_t method, std::span<const uint8_t> args);
  // Oneway call on the core service.
  bool oneway(uint8_t method, std::span<const uint8_t> args);
  bool send_raw(std::span<const uint8_t> bytes);

 private:
  using Stream = vx::rpc::SocketStream;

  struct PendingCall {
    uint8_t method = 0;
    bool done = false;
    std::optional<Bytes> reply;
    std::condition_variable cv;
  };

  bool send(Stream& stream, std::span<const uint8_t> body);
  void close_connection();  // lifecycle_mutex_ held
  void read_loop(std::shared_ptr<Stream> stream);
  void handle_frame(vx::rpc::MessageBuffer& frame);
  void link_lost();
  bool on_reader_thread() const;

  // connect / disconnect / reconnect, one at a time.
  std::mutex lifecycle_mutex_;
  std::thread reader_;
  std::string host_;
  uint16_t port_ = 0;
  std::chrono::milliseconds connect_timeout_{0};
  bool have_address_ = false;

  // Keeps frames whole on the stream.
  std::mutex send_mutex_;

  // Everything the reader thread shares with the callers.
  mutable std::mutex mutex_;
  std::condition_variable notify_cv_;
  std::shared_ptr<Stream> stream_;
  bool link_up_ = false;
  uint32_t next_sequence_ = 1;
  std::chrono::milliseconds call_timeout_{2000};
  std::unordered_map<uint32_t, PendingCall> pending_;
  std::shared_ptr<const NotificationHandler> handler_;
  LinkCounters counters_;
};

}  // namespace vexa::host
