// A ByteStream over a connected TCP socket. Owns the descriptor.
//
// Reads go through a small receive buffer: one recv() takes whatever the
// socket holds, up to the buffer's size, so a frame's header and body (and
// any frames behind it) usually arrive with a single system call, and
// read_exact serves from the buffer. A reader that waits for the socket by
// other means (poll, epoll) must look at has_buffered() first: bytes already
// in the buffer do not make the socket readable.
//
// One thread reads at a time (the caller keeps it so); writing and
// shutdown() may happen from other threads meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

#include "rpc/frame.h"

namespace vx::rpc {

class SocketStream final : public ByteStream {
 public:
  static constexpr size_t kReceiveBufferSize = 4096;

  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Status read_exact(uint8_t* data, size_t n) override;
  Status write_all(const iovec* iov, int count) override;
  // Wakes any thread blocked in a read or write on this stream; later reads
  // report the stream closed, bytes still buffered included. The descriptor
  // stays open until destruction.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

  // Bytes received and not yet read.
  bool has_buffered() const { return begin_ != end_; }
  std::span<const uint8_t> buffered() const { return {buffer_ + begin_, end_ - begin_}; }

  // One recv() that appends to the buffer whatever the socket holds (never
  // more than the buffer has room for). With `wait` zero it does not wait:
  // kTimeout when nothing has arrived; otherwise it waits up to `wait`
  // (rounded to the socket's timer) and then reports kTimeout. kSuccess once
  // at least one byte was added, kConnectionClosed at the end of the stream,
  // kReceiveFailed on errors and kBufferOverrun when the buffer is full.
  Status receive_some(std::chrono::microseconds wait);

 private:
  // Moves the unread bytes to the front of the buffer.
  void compact();
  bool set_receive_time_limit(std::chrono::microseconds limit);

  int fd_;
  std::atomic<bool> shut_down_{false};
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  // The receive time limit set on the socket; zero is none.
  std::chrono::microseconds time_limit_{0};
  uint8_t buffer_[kReceiveBufferSize];
};

}  // namespace vx::rpc
