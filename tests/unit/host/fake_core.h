// A stand-in for the core on 127.0.0.1: accepts one connection at a time,
// records every frame the host sends and writes back whatever the test's
// responder returns for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "test_wire.h"

namespace vexa::host::test {

struct ReceivedFrame {
  Bytes raw;   // header and body as they came
  Bytes body;
  bool crc_ok = false;
};

class FakeCore {
 public:
  // Bytes to write back for one received frame (any number of frames).
  using Responder = std::function<Bytes(const ReceivedFrame&)>;

  // Port 0 picks a free one; a given port is reused (a restarted core).
  explicit FakeCore(uint16_t port = 0);
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }

  void set_responder(Responder responder);
  // Replies are held back while more requests are waiting to be read and
  // then written newest first, so concurrent calls see them out of order.
  void set_reverse_batches(bool on);

  bool wait_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool wait_frames(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Waits until the current connection has ended (the host closed it, or
  // drop_connection was called).
  bool wait_connection_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  size_t connections() const;
  std::vector<ReceivedFrame> frames() const;

  // Writes on the current connection; false without one.
  bool send(std::span<const uint8_t> bytes);
  // Closes the current connection from the core's side.
  void drop_connection();

 private:
  void run();
  void serve(int fd);
  bool read_exact(int fd, uint8_t* data, size_t n);
  bool write_all(int fd, std::span<const uint8_t> bytes);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int conn_fd_ = -1;
  size_t connections_ = 0;
  std::vector<ReceivedFrame> frames_;
  Responder responder_;
  bool reverse_batches_ = false;
  std::mutex write_mutex_;
};

}  // namespace vexa::host::test
