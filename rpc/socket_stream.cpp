/*
 * Implements SocketStream's reads through its receive buffer, its timed receive_some and its
 * gathered writes. read_exact and receive_some share the buffer_ window [begin_, end_). compact
 * moves unread bytes to the front so that receive_some can append.
 */
#include "rpc/socket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::rpc {

SocketStream::~SocketStream() {
  // A negative descriptor means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

void SocketStream::shutdown() {
  // The flag is stored before the socket is shut down, so a reader that the shutdown wakes already
  // sees it.
  shut_down_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketStream::compact() {
  if (begin_ == 0) return;
  // The source and destination may overlap, so memmove is required rather than memcpy.
  if (begin_ != end_) std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

Status SocketStream::read_exact(uint8_t* data, size_t n) {
  // After shutdown, bytes still buffered are not served either.
  if (is_shut_down()) return kConnectionClosed;
  size_t got = 0;
  for (;;) {
    const size_t take = std::min(n - got, end_ - begin_);
    if (take > 0) {
      std::memcpy(data + got, buffer_ + begin_, take);
      begin_ += take;
      got += take;
    }
    if (got == n) return kSuccess;
    // The buffer is empty now. A read at least as large as the buffer goes
    // straight to its destination; anything smaller fills the buffer.
    begin_ = end_ = 0;
    // For example, asking for 5000 bytes with an empty buffer receives straight into `data`,
    // possibly over several recv calls. Asking for 8 bytes fills the buffer with up to 4096 bytes
    // and serves the 8 on the next pass.
    const bool direct = n - got >= kReceiveBufferSize;
    const ssize_t r = direct ? ::recv(fd_, data + got, n - got, 0) : ::recv(fd_, buffer_, kReceiveBufferSize, 0);
    if (r > 0) {
      if (direct) {
        got += static_cast<size_t>(r);
      } else {
        end_ = static_cast<size_t>(r);
      }
    } else if (r == 0) {
      return kConnectionClosed;
    } else if (errno != EINTR) {
      return kReceiveFailed;
    }
  }
}

bool SocketStream::set_receive_time_limit(std::chrono::microseconds limit) {
  // Small differences are not worth a system call: a wait ends within about
  // a millisecond of the one asked for either way.
  constexpr std::chrono::microseconds kSlack{1000};
  const auto difference = limit > time_limit_ ? limit - time_limit_ : time_limit_ - limit;
  // With 4500 us set and 5000 us asked, the difference is 500 us, so no system call is made. A
  // zero time_limit_ always leads to a setsockopt.
  if (time_limit_.count() != 0 && difference <= kSlack) return true;
  timeval tv{};
  // For example, 2500000 us gives 2 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
  time_limit_ = limit;
  return true;
}

Status SocketStream::receive_some(std::chrono::microseconds wait) {
  if (is_shut_down()) return kConnectionClosed;
  compact();
  // After compacting, a full buffer means 4096 unread bytes and no room for a recv.
  if (end_ == kReceiveBufferSize) return kBufferOverrun;
  int flags = 0;
  // A zero or negative wait gives a non-blocking recv instead of a timed one.
  if (wait <= std::chrono::microseconds::zero()) {
    flags = MSG_DONTWAIT;
  } else if (!set_receive_time_limit(wait)) {
    return kReceiveFailed;
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, buffer_ + end_, kReceiveBufferSize - end_, flags);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return kSuccess;
    }
    if (r == 0) return kConnectionClosed;
    // Both an expired SO_RCVTIMEO and MSG_DONTWAIT with nothing to read report EAGAIN or
    // EWOULDBLOCK.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimeout;
    if (errno != EINTR) return kReceiveFailed;
  }
}

Status SocketStream::write_all(const iovec* iov_in, int count) {
  iovec iov[8];
  if (count < 0 || count > 8) return kSendFailed;
  // The vectors are copied because partial sends advance them, and the caller's array must stay as
  // it was. A count of 0 sends nothing and succeeds.
  std::memcpy(iov, iov_in, sizeof(iovec) * static_cast<size_t>(count));
  iovec* cur = iov;
  int left = count;
  while (left > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = static_cast<size_t>(left);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return kSendFailed;
    }
    size_t done = static_cast<size_t>(w);
    // Skips the fully sent vectors and trims the first partly sent one. With vectors of 4 and 100
    // bytes and 50 sent, the first is skipped, the second advances by 46 and keeps 54 bytes.
    // Zero-length vectors are skipped as well.
    while (left > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --left;
    }
    if (left > 0) {
      cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return kSuccess;
}

}  // namespace vx::rpc
