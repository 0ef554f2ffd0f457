/*
 * Stands in for the core on the loopback address: one background thread accepts connections one at
 * a time and serves each until it ends. Each frame has a four-byte header (little-endian body
 * length, then a little-endian CRC) and a body; it is recorded, handed to the responder, and the
 * answer is written back, or held and written in reverse order. mutex_ guards every field the test
 * thread and the serving thread share, and cv_ wakes the wait_ methods whenever a connection
 * starts, a frame arrives or a connection ends. write_mutex_ keeps writes from the test's send()
 * and from serve() from interleaving.
 */
#include "fake_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vexa::host::test {

// On any failure listen_fd_ stays -1, so listening() reports false and no thread is started.
// getsockname reads back the port the kernel assigned when port is 0.
FakeCore::FakeCore(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Backlog of 4 pending connections; only one is served at a time.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, so run() only ever sees a fully set up listening socket.
  thread_ = std::thread(&FakeCore::run, this);
}

// Order matters: stopping_ is set and the live connection shut down under the lock so serve()'s
// recv returns; shutting the listening socket wakes accept(); the descriptor is closed only after
// join, so run() never uses a closed one.
FakeCore::~FakeCore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeCore::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeCore::set_reverse_batches(bool on) {
  std::lock_guard lock(mutex_);
  reverse_batches_ = on;
}

bool FakeCore::wait_connections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

bool FakeCore::wait_frames(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

// Returns true at once when no connection is current, including before any has been accepted.
bool FakeCore::wait_connection_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ < 0; });
}

size_t FakeCore::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<ReceivedFrame> FakeCore::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Holding mutex_ keeps run() from closing conn_fd_ during the write, because run() closes it under
// the same lock.
bool FakeCore::send(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  return conn_fd_ >= 0 && write_all(conn_fd_, bytes);
}

// Only shuts the socket down; run() closes the descriptor and clears conn_fd_ once serve()
// returns.
void FakeCore::drop_connection() {
  std::lock_guard lock(mutex_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

// stopping_ is checked after accept returns, so a connection accepted during shutdown is closed
// unserved. EINTR and ECONNABORTED retry; any other accept error ends the thread.
void FakeCore::run() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      conn_fd_ = fd;
      ++connections_;
    }
    cv_.notify_all();
    // Served without mutex_ held, so tests can query and send while a connection is open.
    serve(fd);
    {
      // conn_fd_ is cleared and the descriptor closed together under the lock, so send() and
      // drop_connection() never act on a closed descriptor.
      std::lock_guard lock(mutex_);
      conn_fd_ = -1;
      ::close(fd);
    }
    cv_.notify_all();
  }
}

// Header bytes 05 00 followed by two CRC bytes announce a five-byte body. A CRC mismatch is
// recorded in crc_ok, not rejected. The responder is copied under the lock and called without it.
void FakeCore::serve(int fd) {
  std::vector<Bytes> held;
  for (;;) {
    uint8_t header[4];
    if (!read_exact(fd, header, sizeof(header))) return;
    const size_t length = header[0] | (header[1] << 8);
    ReceivedFrame frame;
    frame.body.resize(length);
    if (!read_exact(fd, frame.body.data(), length)) return;
    frame.raw.assign(header, header + sizeof(header));
    frame.raw.insert(frame.raw.end(), frame.body.begin(), frame.body.end());
    frame.crc_ok = crc16_bitwise(frame.body) == static_cast<uint16_t>(header[2] | (header[3] << 8));

    Responder responder;
    bool reverse = false;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      responder = responder_;
      reverse = reverse_batches_;
    }
    cv_.notify_all();
    Bytes answer = responder ? responder(frame) : Bytes{};
    if (!reverse) {
      if (!answer.empty() && !write_all(fd, answer)) return;
      continue;
    }
    // With reverse batches on, answers pile up while another request arrives within 5 ms; then
    // they go out newest first, so requests A, B, C arriving together get C, B, A. Empty answers
    // are never held.
    if (!answer.empty()) held.push_back(std::move(answer));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) continue;  // more requests are on their way
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (!write_all(fd, *it)) return;
    }
    held.clear();
  }
}

// Accumulates partial reads; fails on end of stream or any error other than EINTR. n of 0 succeeds
// without reading.
bool FakeCore::read_exact(int fd, uint8_t* data, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, data + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL keeps a write to a peer that already closed from raising SIGPIPE; the write fails
// instead. send() takes mutex_ before write_mutex_ while serve() takes only write_mutex_, so no
// lock-order inversion arises.
bool FakeCore::write_all(int fd, std::span<const uint8_t> bytes) {
  std::lock_guard lock(write_mutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace vexa::host::test
