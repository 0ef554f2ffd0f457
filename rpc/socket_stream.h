// A ByteStream over a connected TCP socket. Owns the descriptor.
#pragma once

#include "rpc/frame.h"

namespace vx::rpc {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Status read_exact(uint8_t* data, size_t n) override;
  Status write_all(const iovec* iov, int count) override;
  // Wakes any thread blocked in a read or write on this stream; later reads
  // report the stream closed. The descriptor stays open until destruction.
  void shutdown();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens a TCP connection with TCP_NODELAY; -1 on failure.
int tcp_connect(const char* host, uint16_t port);

}  // namespace vx::rpc
