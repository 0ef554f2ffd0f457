/*
 * Implements the test fakes and the blocking socket helpers declared in the header. MemoryStream
 * serves reads from a fixed input and collects every write. ScriptedTransport replays a queue of
 * receive results and records each sent body under a mutex. The socket functions retry on EINTR
 * and return false on error, time-out or end of stream. read_frame uses read_fd twice: first a
 * 4-byte header holding a little-endian length and CRC, then the body, checking both. Fd closes
 * the descriptor it holds whenever that descriptor is replaced or the Fd is destroyed.
 */
#include "tests/unit/rpc/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::rpc_test {

using vx::rpc::Status;

// ---- MemoryStream ----------------------------------------------------------------

Status MemoryStream::read_exact(uint8_t* data, size_t n) {
  // pos_ only ever grows by take, which is at most available, so it never passes input_.size() and
  // this subtraction cannot underflow.
  const size_t available = input_.size() - pos_;
  const size_t take = n < available ? n : available;
  if (take) std::memcpy(data, input_.data() + pos_, take);
  pos_ += take;
  // A short read still copies and consumes what is left. For example, with 3 bytes remaining and n
  // = 4, the 3 bytes are copied, pos_ reaches the end and kConnectionClosed is returned.
  return take == n ? vx::rpc::kSuccess : vx::rpc::kConnectionClosed;
}

Status MemoryStream::write_all(const iovec* iov, int count) {
  // This counts calls, not iovecs, so a test can check that a header and its body went out in a
  // single gather write.
  ++write_calls_;
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    output_.insert(output_.end(), p, p + iov[i].iov_len);
  }
  return vx::rpc::kSuccess;
}

// ---- ScriptedTransport -----------------------------------------------------------

Status ScriptedTransport::receive(vx::rpc::MessageBuffer& buffer) {
  // The count includes calls made after the script has run out.
  ++receives_;
  if (script_.empty()) return vx::rpc::kConnectionClosed;
  Result r = std::move(script_.front());
  script_.pop_front();
  // The buffer is only filled on success; a scripted failure leaves it as it was and its body is
  // ignored.
  if (r.status == vx::rpc::kSuccess) buffer.assign(r.body);
  return r.status;
}

Status ScriptedTransport::send(std::span<const uint8_t> b) {
  // The mutex guards sent_, so concurrent sends and a concurrent sent() each see whole vectors;
  // sent() returns a copy taken under the lock.
  std::lock_guard lock(mutex_);
  sent_.emplace_back(b.begin(), b.end());
  return send_status_;
}

std::vector<Bytes> ScriptedTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// ---- sockets -----------------------------------------------------------------------

void set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // The limit is split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_socket_timeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  // Nagle's delay is turned off so that small frames leave at once instead of waiting to be
  // coalesced.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool write_fd(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the test process.
    const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A time-out, any other error and a zero-byte send all end the write with false; returning on
    // zero keeps the loop from spinning.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool read_fd(int fd, size_t n, Bytes& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The buffer is shrunk to the bytes that did arrive, so the caller can report them
      // (read_frame puts this count in its error text).
      out.resize(got);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool peer_closed(int fd) {
  uint8_t byte;
  for (;;) {
    // Only one byte is read. A result of 0 means an orderly close, data means the connection is
    // still open, and a time-out error falls through to false.
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    if (r == 0) return true;
    if (r > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE;
  }
}

std::optional<Bytes> read_frame(int fd, std::string* error) {
  Bytes header;
  if (!read_fd(fd, 4, header)) {
    *error = "no frame header (read " + std::to_string(header.size()) + " bytes)";
    return std::nullopt;
  }
  // The header is little-endian: bytes 0x10 0x00 give a length of 16.
  const uint16_t length = static_cast<uint16_t>(header[0] | header[1] << 8);
  const uint16_t crc = static_cast<uint16_t>(header[2] | header[3] << 8);
  // A bad length is rejected before the body is read, so a corrupt header cannot make the test
  // wait for or allocate a large body.
  if (length == 0 || length > 1024) {
    *error = "bad frame length " + std::to_string(length);
    return std::nullopt;
  }
  Bytes b;
  if (!read_fd(fd, length, b)) {
    *error = "frame body cut short";
    return std::nullopt;
  }
  // The CRC covers the body only and is checked with the test's own bitwise implementation.
  if (crc16_bitwise(b) != crc) {
    *error = "CRC mismatch";
    return std::nullopt;
  }
  return b;
}

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, a self-move would close the held descriptor in reset and then overwrite it
  // with -1, losing it.
  if (this != &o) {
    reset(o.fd_);
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset(int fd) {
  // reset() with no argument only closes; the object then holds -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vexa::rpc_test
