// Test-side helpers for the host link: in-memory fakes of a byte stream and
// of a transport, and loopback socket helpers with bounded waits. The encoder
// of frames and message bodies, byte vectors, threads waited for with a
// limit and the log capture come from tests/support.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/frame.h"
#include "rpc/transport.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"
#include "tests/support/wire.h"

namespace vexa::rpc_test {

using namespace std::chrono_literals;

using vexa::test::Bytes;
using vexa::test::cat;
using vexa::test::le16;
using vexa::test::le32;
using vexa::test::le64;
using vexa::test::text;

using vexa::test::eventually;
using vexa::test::Worker;

using vexa::test::captured_log;
using vexa::test::clear_captured_log;
using vexa::test::LogCapture;

using vexa::test::body;
using vexa::test::crc16_bitwise;
using vexa::test::frame;
using vexa::test::Header;
using vexa::test::notification;
using vexa::test::parse_header;
using vexa::test::raw_frame;
using vexa::test::reply;
using vexa::test::request;

// ---- fakes ---------------------------------------------------------------------

// A ByteStream over bytes in memory. Reading past the end consumes what is
// left and reports the stream closed, like a peer that hung up mid-frame.
class MemoryStream final : public vx::rpc::ByteStream {
 public:
  explicit MemoryStream(Bytes input = {}) : input_(std::move(input)) {}
  vx::rpc::Status read_exact(uint8_t* data, size_t n) override;
  vx::rpc::Status write_all(const iovec* iov, int count) override;

  const Bytes& output() const { return output_; }
  int write_calls() const { return write_calls_; }

 private:
  Bytes input_;
  size_t pos_ = 0;
  Bytes output_;
  int write_calls_ = 0;
};

// A Transport that hands out scripted receive results and records sends.
// When the script is used up it reports the connection closed, so a faulty
// caller that keeps receiving ends instead of hanging.
class ScriptedTransport final : public vx::rpc::Transport {
 public:
  struct Result {
    vx::rpc::Status status;
    Bytes body;
  };
  explicit ScriptedTransport(std::deque<Result> script = {}) : script_(std::move(script)) {}

  vx::rpc::Status receive(vx::rpc::MessageBuffer& buffer) override;
  vx::rpc::Status send(std::span<const uint8_t> body) override;

  void set_send_status(vx::rpc::Status s) { send_status_ = s; }
  std::vector<Bytes> sent() const;
  int receives() const { return receives_; }
  size_t left() const { return script_.size(); }

 private:
  std::deque<Result> script_;
  int receives_ = 0;
  mutable std::mutex mutex_;
  std::vector<Bytes> sent_;
  vx::rpc::Status send_status_ = vx::rpc::kSuccess;
};

// ---- sockets -----------------------------------------------------------------

// Receive and send time limits on a socket of the test, so that no read of
// the test blocks for ever.
void set_socket_timeouts(int fd, std::chrono::milliseconds limit = 5000ms);
// A TCP connection to 127.0.0.1:port with time limits set; -1 on failure.
int connect_loopback(uint16_t port);
bool write_fd(int fd, const Bytes& bytes);
// Reads exactly n bytes; false on time-out, error or end of stream.
bool read_fd(int fd, size_t n, Bytes& out);
// True when the peer has closed or reset the connection (within the socket's
// receive time limit); false on time-out or when data arrives instead.
bool peer_closed(int fd);

// Reads one frame and checks it: a length of 1..1024 and a matching CRC.
// On failure `error` says what was wrong.
std::optional<Bytes> read_frame(int fd, std::string* error);

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_;
};

}  // namespace vexa::rpc_test
