// The connection of one client to the core: the socket, the calls waiting
// for their replies, the background thread that watches the socket while no
// call does and runs the notification handler, and the notification count.
// Client builds the core service calls on top of it.
//
// Who reads. A read token (Connection::reading) belongs to whichever thread
// reads from the socket at the moment. A two-way call, once its request is
// written, takes the token and reads frames itself until its own reply has
// come: replies for other calls go to their entries (whose callers are
// woken), notifications go to a queue that the background thread works
// through, so the handler still runs there and in the order the core sent
// them. A call that finds the token taken waits for its reply or for the
// token, whichever comes first; whoever gives the token back wakes one such
// caller, and a caller woken for the token looks at its entry first.
//
// The background thread sleeps in epoll_wait on the socket (EPOLLONESHOT)
// and on an eventfd that wakes it for queued notifications, for whole frames
// left in the stream's read-ahead buffer (which the socket does not report)
// and for the end. While calls are in progress the socket is disarmed, since
// they read everything that comes, so a reply wakes only its caller; the
// last call to end arms it again. Woken by the socket, the background thread
// takes the token only when no call holds it, and then reads without
// blocking.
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
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;
  struct Connection;  // the socket, its epoll set and what mutex_ guards of it

  struct PendingCall {
    const Connection* connection = nullptr;
    uint8_t method = 0;
    bool done = false;         // replied, or the connection is gone
    bool wants_token = false;  // waiting for the read token
    std::optional<Bytes> reply;
    std::condition_variable cv;
  };

  bool send(Stream& stream, std::span<const uint8_t> body);
  void close_connection();  // lifecycle_mutex_ held

  // The background thread of one connection.
  void background_loop(std::shared_ptr<Connection> connection);
  // Reads what can be read without waiting (token held, mutex_ not).
  vx::rpc::Status read_ready(Connection& connection, vx::rpc::MessageBuffer& frame);
  // Reads frames until `call` is done, the deadline passes or the
  // connection fails (token and mutex_ held; mutex_ is let go while reading).
  void read_for(Connection& connection, PendingCall& call, Clock::time_point deadline, Lock& lock);
  void wait_for_reply(Connection& connection, PendingCall& call, Clock::time_point deadline, Lock& lock);

  // The rest run with mutex_ held.
  void dispatch(Connection& connection, vx::rpc::MessageBuffer& frame);
  void release_token(Connection& connection);
  void pass_token(Connection& connection);
  void end_call(Connection& connection);
  void watch_socket(Connection& connection, bool on);
  void wake(Connection& connection);
  void lose(Connection& connection);
  bool notifications_in_hand() const;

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

  // Everything the background thread shares with the callers.
  mutable std::mutex mutex_;
  std::condition_variable notify_cv_;
  std::shared_ptr<Connection> connection_;
  bool link_up_ = false;
  uint32_t next_sequence_ = 1;
  std::chrono::milliseconds call_timeout_{2000};
  std::unordered_map<uint32_t, PendingCall> pending_;
  std::shared_ptr<const NotificationHandler> handler_;
  LinkCounters counters_;
};

}  // namespace vexa::host
