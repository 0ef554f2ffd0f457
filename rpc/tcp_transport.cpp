#include "rpc/tcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/plat.h"

namespace vx::rpc {
namespace {
// Pause before trying again to set up a listening socket that failed (for
// example because the port is taken).
constexpr auto kListenRetry = std::chrono::seconds(1);
// Accepting a host is not time-critical, whoever opened the transport.
constexpr uint32_t kAcceptThreadPriority = 10;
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

TcpTransport::TcpTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

TcpTransport::~TcpTransport() { close(true); }

Status TcpTransport::open() {
  std::lock_guard lock(state_mutex_);
  if (running_) return kSuccess;
  running_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  return kSuccess;
}

int TcpTransport::make_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  socklen_t len = sizeof(addr);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TcpTransport::accept_loop() {
  pthread_setname_np(pthread_self(), "rpc_accept");
  plat_thread_set_priority(kAcceptThreadPriority);
  bool reported = false;
  for (;;) {
    const int fd = make_listener();
    std::unique_lock lock(state_mutex_);
    if (!running_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd >= 0) {
      sockaddr_in addr{};
      socklen_t len = sizeof(addr);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      listen_fd_ = fd;
      bound_port_ = ntohs(addr.sin_port);
      state_cv_.notify_all();
      vx_log(LOG_TYPE_INFO, "Host link listening on %s:%u\n", host_.c_str(), bound_port_);
      break;
    }
    if (!reported) {
      vx_log(LOG_TYPE_ERROR, "Cannot listen on TCP port %u: %s\n", port_, std::strerror(errno));
      reported = true;
    }
    state_cv_.wait_for(lock, kListenRetry, [this] { return !running_; });
  }

  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      std::unique_lock lock(state_mutex_);
      if (!running_) break;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of resources: do not spin on a listener that stays readable.
        state_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto connection = std::make_shared<SocketStream>(fd);
    std::shared_ptr<SocketStream> replaced;
    {
      std::lock_guard lock(state_mutex_);
      if (!running_) break;
      if (keep_alive_.enabled) apply_keep_alive(fd, keep_alive_);
      replaced = std::move(current_);
      current_ = std::move(connection);
    }
    state_cv_.notify_all();
    if (replaced) replaced->shutdown();
  }

  std::lock_guard lock(state_mutex_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

Status TcpTransport::close(bool stop_server) {
  std::shared_ptr<SocketStream> dropped;
  std::thread accept_thread;
  {
    std::lock_guard lock(state_mutex_);
    dropped = std::move(current_);
    if (stop_server && running_) {
      running_ = false;
      if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
      accept_thread = std::move(accept_thread_);
    }
  }
  state_cv_.notify_all();
  if (dropped) dropped->shutdown();
  if (accept_thread.joinable()) accept_thread.join();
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

std::shared_ptr<SocketStream> TcpTransport::wait_connection() {
  std::unique_lock lock(state_mutex_);
  state_cv_.wait(lock, [this] { return current_ != nullptr || !running_; });
  return current_;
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
  std::shared_ptr<SocketStream> connection = wait_connection();
  if (!connection) return kConnectionFailure;
  const Status status = framed_receive(*connection, buffer);
  // A closed or broken connection, or a frame length that leaves the stream
  // out of step, ends the connection; the next receive waits for a new one.
  if (status == kConnectionClosed || status == kReceiveFailed) drop_connection(connection);
  return status;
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
