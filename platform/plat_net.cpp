// Descriptors, IPv4 text, TCP listeners and connected TCP streams.
#include "platform/plat_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/plat_net_util.h"

namespace vexa::plat {

// Closes the held descriptor only when it is valid and differs from `fd`, so resetting to the
// number already held keeps it open. The default of -1 closes the descriptor and leaves the object
// empty, which is how the destructor and move assignment release it.
void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::optional<uint32_t> ipv4_parse(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// The buffer is zero-filled, so the returned string is empty if inet_ntop writes nothing.
std::string ipv4_text(uint32_t address) {
  in_addr raw{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

namespace net {

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

Ipv4Endpoint local_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return from_sockaddr(address);
}

// A count of 0 is kOk here. Stream reads turn 0 into kClosed themselves before calling this. errno
// is read here, so this must run straight after the system call.
IoResult io_result(ssize_t n) {
  if (n >= 0) return {IoStatus::kOk, static_cast<size_t>(n), 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0, errno};
  return {IoStatus::kError, 0, errno};
}

bool set_int_option(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The return type is std::nullopt_t, so every open can write `return net::fail(error)` whatever
// optional it returns. errno must still hold the failing call's value when this runs.
std::nullopt_t fail(int* error) {
  if (error != nullptr) *error = errno;
  return std::nullopt;
}

}  // namespace net

// ---- TCP ---------------------------------------------------------------------

std::optional<TcpStream> TcpStream::connect(Ipv4Endpoint to, int* error) {
  // The socket is created without SOCK_NONBLOCK, so the connect below blocks until it succeeds or
  // fails.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return net::fail(error);
  const sockaddr_in address = net::to_sockaddr(to);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return net::fail(error);
  TcpStream stream(std::move(fd));
  // If either option fails, the function returns nullopt and the stream's destructor closes the
  // connected socket.
  if (!stream.set_nodelay(true) || !stream.set_nonblocking(true)) return net::fail(error);
  return stream;
}

// MSG_DONTWAIT keeps this call from waiting even when the stream was made blocking.
IoResult TcpStream::read(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // 0 with a non-empty buffer is an orderly end from the peer. With an empty buffer, 0 only
    // means nothing was asked for, and it is reported as kOk with 0 bytes.
    if (n == 0 && !buffer.empty()) return {IoStatus::kClosed, 0, 0};
    return net::io_result(n);
  }
}

IoResult TcpStream::write(std::span<const uint8_t> data) {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return {IoStatus::kClosed, 0, errno};
    return net::io_result(n);
  }
}

// Flags 0 make the call follow the socket's own blocking mode. When the receive time-out expires,
// recv fails with EAGAIN, which io_result reports as kWouldBlock.
IoResult TcpStream::read_blocking(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !buffer.empty()) return {IoStatus::kClosed, 0, 0};
    return net::io_result(n);
  }
}

bool TcpStream::set_receive_timeout(uint64_t ns) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / 1000000000);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1000000000) / 1000);
  if (ns != 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean no limit
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool TcpStream::set_nodelay(bool on) { return net::set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool TcpStream::set_nonblocking(bool on) {
  // Reads the current flags and changes only O_NONBLOCK, so every other status flag is kept.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd_.get(), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

Ipv4Endpoint TcpStream::local() const { return net::local_of(fd_.get()); }

Ipv4Endpoint TcpStream::peer() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return net::from_sockaddr(address);
}

// SO_REUSEADDR is set before bind, because it only affects binds that follow it. Because of
// SOCK_NONBLOCK, accept returns EAGAIN at once when nothing is pending.
std::optional<TcpListener> TcpListener::open(Ipv4Endpoint local, int backlog, int* error) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return net::fail(error);
  const sockaddr_in address = net::to_sockaddr(local);
  if (!net::set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return net::fail(error);
  }
  return TcpListener(std::move(fd));
}

Ipv4Endpoint TcpListener::local() const { return net::local_of(fd_.get()); }

std::optional<TcpStream> TcpListener::accept(bool nonblocking, int* error) {
  const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  for (;;) {
    // accept4 applies the close-on-exec and non-blocking flags to the new socket in the same call.
    // The peer address is not collected here; peer() reads it on request.
    Fd fd(::accept4(fd_.get(), nullptr, nullptr, flags));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      return net::fail(error);
    }
    TcpStream stream(std::move(fd));
    // The stream is returned even when TCP_NODELAY cannot be set.
    stream.set_nodelay(true);
    return stream;
  }
}

}  // namespace vexa::plat
