#include "rpc/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace vx::rpc {
namespace {
using vexa::plat::TcpListener;
using vexa::plat::Waiter;

// Pause before trying again to set up a listening socket that failed (for
// example because the port is taken).
constexpr uint64_t kListenRetryNs = 1'000'000'000;
// Pause after an accept that failed for lack of resources, so as not to spin
// on a listener that stays readable.
constexpr uint64_t kResourcePauseNs = 100'000'000;
// Accepting a host is not time-critical, whoever opened the transport.
constexpr uint32_t kAcceptThreadPriority = 10;
constexpr uint32_t kListenerToken = 1;
}  // namespace

bool apply_keep_alive(int fd, const KeepAlive& keep_alive) {
  const int on = keep_alive.enabled ? 1 : 0;
  const unsigned user_timeout = keep_alive.enabled ? keep_alive.user_timeout_ms : 0;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
  if (keep_alive.enabled) {
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive.idle_s, sizeof(int)) == 0 && ok;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive.interval_s, sizeof(int)) == 0 && ok;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keep_alive.count, sizeof(int)) == 0 && ok;
  }
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout)) == 0 && ok;
  return ok;
}

ReceiveWake::ReceiveWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void ReceiveWake::wake() {
  if (!pending_.exchange(true)) poke();
}

void ReceiveWake::poke() {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the wait returns anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof(one));
}

void ReceiveWake::drain() {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof(count));
}

TcpTransport::TcpTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

TcpTransport::~TcpTransport() { close(true); }

Status TcpTransport::open() {
  std::lock_guard lock(state_mutex_);
  if (running_) return kSuccess;
  if (!waiter_) waiter_ = Waiter::create();
  if (!waiter_) return kFail;
  running_ = true;
  accepting_ = true;
  if (plat_thread_create("rpc_accept", kAcceptThreadPriority, 0, &TcpTransport::accept_entry, this) == nullptr) {
    running_ = false;
    accepting_ = false;
    return kFail;
  }
  return kSuccess;
}

void TcpTransport::accept_entry(void* self) { static_cast<TcpTransport*>(self)->accept_loop(); }

bool TcpTransport::is_running() {
  std::lock_guard lock(state_mutex_);
  return running_;
}

bool TcpTransport::pause_until(uint64_t deadline_ns) {
  Waiter::Ready ready[1];
  while (is_running()) {
    if (waiter_->wait_until(deadline_ns, ready).deadline_passed) return is_running();
  }
  return false;
}

std::optional<TcpListener> TcpTransport::listen() {
  const std::optional<uint32_t> address = vexa::plat::ipv4_parse(host_);
  if (!address) {
    errno = EINVAL;
    return std::nullopt;
  }
  int error = 0;
  auto listener = TcpListener::open({*address, port_}, 1, &error);
  errno = error;
  return listener;
}

void TcpTransport::accept_loop() {
  std::optional<TcpListener> listener;
  bool reported = false;
  while (is_running()) {
    listener = listen();
    if (listener) break;
    if (!reported) {
      vx_log(LOG_TYPE_ERROR, "Cannot listen on TCP port %u: %s\n", port_, std::strerror(errno));
      reported = true;
    }
    if (!pause_until(vexa::plat::mono_ns() + kListenRetryNs)) break;
  }

  if (listener && waiter_->add(listener->fd(), kListenerToken)) {
    {
      std::lock_guard lock(state_mutex_);
      bound_port_ = listener->local().port;
      if (running_) vx_log(LOG_TYPE_INFO, "Host link listening on %s:%u\n", host_.c_str(), bound_port_);
    }
    state_cv_.notify_all();
    Waiter::Ready ready[1];
    while (is_running()) {
      waiter_->wait_until(vexa::plat::kNoDeadline, ready);
      if (!accept_pending(*listener)) break;
    }
    waiter_->remove(listener->fd());
  }
  listener.reset();  // the port is free before close() returns

  // Last touch of this object: close() may destroy it once this is seen.
  std::lock_guard lock(state_mutex_);
  accepting_ = false;
  state_cv_.notify_all();
}

bool TcpTransport::accept_pending(TcpListener& listener) {
  for (;;) {
    int error = 0;
    // Blocking, as SocketStream expects; TCP_NODELAY is set.
    std::optional<vexa::plat::TcpStream> stream = listener.accept(false, &error);
    if (!stream) {
      if (!is_running()) return false;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        return pause_until(vexa::plat::mono_ns() + kResourcePauseNs);
      }
      return true;  // nothing more pending, or a connection that failed: accept again
    }
    const int fd = stream->release().release();
    auto connection = std::make_shared<SocketStream>(fd);
    std::shared_ptr<SocketStream> replaced;
    {
      std::lock_guard lock(state_mutex_);
      if (!running_) return false;
      if (keep_alive_.enabled) apply_keep_alive(fd, keep_alive_);
      replaced = std::move(current_);
      current_ = std::move(connection);
    }
    state_cv_.notify_all();
    wake_->poke();
    if (replaced) replaced->shutdown();
  }
}

Status TcpTransport::close(bool stop_server) {
  std::shared_ptr<SocketStream> dropped;
  {
    std::lock_guard lock(state_mutex_);
    dropped = std::move(current_);
    if (stop_server && running_) {
      running_ = false;
      waiter_->wake();
    }
  }
  state_cv_.notify_all();
  wake_->poke();
  if (dropped) dropped->shutdown();
  if (stop_server) {
    std::unique_lock lock(state_mutex_);
    state_cv_.wait(lock, [this] { return !accepting_; });
  }
  return kSuccess;
}

void TcpTransport::set_keep_alive(const KeepAlive& keep_alive) {
  std::lock_guard lock(state_mutex_);
  keep_alive_ = keep_alive;
  if (current_) apply_keep_alive(current_->fd(), keep_alive_);
}

uint16_t TcpTransport::wait_listening(uint32_t timeout_ms) {
  std::unique_lock lock(state_mutex_);
  state_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return bound_port_ != 0 || !running_; });
  return bound_port_;
}

bool TcpTransport::has_connection() {
  std::lock_guard lock(state_mutex_);
  return current_ != nullptr;
}

void TcpTransport::set_wake_handler(std::function<void()> handler) {
  std::lock_guard lock(wake_handler_mutex_);
  wake_handler_ = std::move(handler);
}

void TcpTransport::run_wake_handler() {
  std::function<void()> handler;
  {
    std::lock_guard lock(wake_handler_mutex_);
    handler = wake_handler_;
  }
  if (handler) handler();
}

TcpTransport::Woken TcpTransport::wait_readable(const SocketStream* connection) {
  pollfd fds[2] = {{wake_->fd_.get(), POLLIN, 0}, {connection ? connection->fd() : -1, POLLIN, 0}};
  if (::poll(fds, connection ? 2 : 1, -1) < 0) return errno == EINTR ? Woken::kOther : Woken::kFailed;
  if (fds[0].revents != 0) {
    wake_->drain();
    return Woken::kOther;
  }
  return Woken::kData;  // readable, or hung up: the read tells which
}

void TcpTransport::drop_connection(const std::shared_ptr<SocketStream>& connection) {
  {
    std::lock_guard lock(state_mutex_);
    if (current_ == connection) current_.reset();
  }
  connection->shutdown();
}

Status TcpTransport::receive(MessageBuffer& buffer) {
  std::lock_guard lock(receive_mutex_);
  std::shared_ptr<SocketStream> waited_on;
  for (;;) {
    // What woke the wait comes first: notifications owed before a request
    // leave before its reply.
    if (wake_->take()) run_wake_handler();
    std::shared_ptr<SocketStream> connection;
    {
      std::lock_guard state_lock(state_mutex_);
      if (!running_) return kConnectionFailure;
      connection = current_;
    }
    // The connection this receive waited on was replaced: it ended.
    if (waited_on && connection != waited_on) return kConnectionClosed;
    waited_on = connection;
    if (!connection || !connection->has_buffered()) {
      const Woken woken = wait_readable(connection.get());
      if (woken == Woken::kFailed) return kReceiveFailed;
      // A wake or a change of connection is looked at first; data is read
      // once nothing else is pending.
      if (woken == Woken::kOther) continue;
    }
    const Status status = framed_receive(*connection, buffer);
    // A closed or broken connection, or a frame length that leaves the stream
    // out of step, ends the connection; the next receive waits for a new one.
    if (status == kConnectionClosed || status == kReceiveFailed) drop_connection(connection);
    return status;
  }
}

Status TcpTransport::send(std::span<const uint8_t> body) {
  std::lock_guard lock(send_mutex_);
  std::shared_ptr<SocketStream> connection;
  {
    std::lock_guard state_lock(state_mutex_);
    connection = current_;
  }
  if (!connection) return kConnectionFailure;
  return framed_send(*connection, body) == kSuccess ? kSuccess : kSendFailed;
}

}  // namespace vx::rpc
