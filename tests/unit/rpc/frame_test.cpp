// Framing over a byte stream, run twice: over bytes in memory and over a
// connected socket pair. Each case feeds a byte sequence followed by the end
// of the stream, receives frames one after another, and looks at what is
// left unread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "rpc/frame.h"
#include "rpc/socket_stream.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::ByteStream;
using vx::rpc::MessageBuffer;
using vx::rpc::Status;

// A stream under test with `input` waiting in it, then the end of the stream.
class StreamUnderTest {
 public:
  virtual ~StreamUnderTest() = default;
  virtual ByteStream& stream() = 0;
  // What the stream wrote, n bytes.
  virtual Bytes written(size_t n) = 0;

  // The bytes that the framing has not consumed, read through the stream
  // itself (a stream may hold bytes of its own ahead of the reader).
  Bytes rest() {
    Bytes out;
    uint8_t byte = 0;
    for (int i = 0; i < 100000 && stream().read_exact(&byte, 1) == vx::rpc::kSuccess; ++i) out.push_back(byte);
    return out;
  }
};

class InMemory final : public StreamUnderTest {
 public:
  explicit InMemory(Bytes input) : stream_(std::move(input)) {}
  ByteStream& stream() override { return stream_; }
  Bytes written(size_t n) override {
    Bytes out = stream_.output();
    if (out.size() > n) out.resize(n);
    return out;
  }

 private:
  MemoryStream stream_;
};

class OverSocketPair final : public StreamUnderTest {
 public:
  explicit OverSocketPair(const Bytes& input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    // Time limits on both ends: a faulty read reports an error instead of
    // blocking the test.
    set_socket_timeouts(fds[0]);
    set_socket_timeouts(fds[1]);
    stream_ = std::make_unique<vx::rpc::SocketStream>(fds[0]);
    peer_.reset(fds[1]);
    EXPECT_TRUE(write_fd(peer_.get(), input));
    ::shutdown(peer_.get(), SHUT_WR);
  }
  ByteStream& stream() override { return *stream_; }
  Bytes written(size_t n) override {
    Bytes out;
    read_fd(peer_.get(), n, out);
    return out;
  }

 private:
  std::unique_ptr<vx::rpc::SocketStream> stream_;
  Fd peer_;
};

enum class Kind { kMemory, kSocketPair };

std::unique_ptr<StreamUnderTest> make_stream(Kind kind, const Bytes& input) {
  if (kind == Kind::kMemory) return std::make_unique<InMemory>(input);
  return std::make_unique<OverSocketPair>(input);
}

struct Expected {
  Status status;
  Bytes body;  // on success
};

struct FrameCase {
  const char* name;
  Bytes input;
  std::vector<Expected> receives;
  Bytes rest;
};

const Bytes kPing = request(2, 7, le32(5));
const Bytes kPing2 = request(2, 8, le32(6));
const Bytes kLargest(1024, 0xA7);
const Bytes kTooLarge(1025, 0x3C);

Bytes without_last(const Bytes& b, size_t n) { return Bytes(b.begin(), b.end() - static_cast<long>(n)); }

Bytes with_bad_crc(const Bytes& b) {
  return raw_frame(static_cast<uint16_t>(b.size()), static_cast<uint16_t>(crc16_bitwise(b) ^ 0x0001), b);
}

const FrameCase kFrameCases[] = {
    {"OneFrame", frame(kPing), {{vx::rpc::kSuccess, kPing}}, {}},
    {"FramesBackToBack", cat({frame(kPing), frame(kPing2)}), {{vx::rpc::kSuccess, kPing}, {vx::rpc::kSuccess, kPing2}}, {}},
    {"LargestBody", frame(kLargest), {{vx::rpc::kSuccess, kLargest}}, {}},
    {"SmallestBody", frame({0x42}), {{vx::rpc::kSuccess, {0x42}}}, {}},
    // A bad length: 16, and not one byte of a body is read.
    {"LengthZero", cat({raw_frame(0, 0, {}), text("abcd")}), {{vx::rpc::kReceiveFailed, {}}}, text("abcd")},
    {"Length1025", raw_frame(1025, crc16_bitwise(kTooLarge), kTooLarge), {{vx::rpc::kReceiveFailed, {}}}, kTooLarge},
    {"LengthFFFF", raw_frame(0xFFFF, 0, {1, 2, 3}), {{vx::rpc::kReceiveFailed, {}}}, {1, 2, 3}},
    // A bad CRC consumes its frame; the next one is received normally.
    {"BadCrcThenGoodFrame", cat({with_bad_crc(kPing), frame(kPing2)}),
     {{vx::rpc::kCrcCheckFailed, {}}, {vx::rpc::kSuccess, kPing2}}, {}},
    {"CrcOverHeaderBytesIsWrong",
     // A CRC computed over length and body instead of the body alone.
     raw_frame(12, crc16_bitwise(cat({le16(12), kPing})), kPing), {{vx::rpc::kCrcCheckFailed, {}}}, {}},
    // The stream ends part-way.
    {"EndsBeforeAnyByte", {}, {{vx::rpc::kConnectionClosed, {}}}, {}},
    {"EndsInsideHeader", {0x0C, 0x00}, {{vx::rpc::kConnectionClosed, {}}}, {}},
    {"EndsInsideBody", without_last(frame(kPing), 3), {{vx::rpc::kConnectionClosed, {}}}, {}},
    {"EndsAfterOneFrame", cat({frame(kPing), {0x0C}}), {{vx::rpc::kSuccess, kPing}, {vx::rpc::kConnectionClosed, {}}}, {}},
};

class Framing : public testing::TestWithParam<Kind> {};

TEST_P(Framing, ReceiveCases) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.name);
    auto under_test = make_stream(GetParam(), c.input);
    for (size_t i = 0; i < c.receives.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "receive #" << i);
      MessageBuffer buffer;
      buffer.set_used(3);  // a marker: a failed receive leaves the used length alone
      const Status status = vx::rpc::framed_receive(under_test->stream(), buffer);
      ASSERT_EQ(status, c.receives[i].status);
      if (status == vx::rpc::kSuccess) {
        EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), c.receives[i].body);
      } else {
        EXPECT_EQ(buffer.used(), 3);
      }
    }
    EXPECT_EQ(under_test->rest(), c.rest);
  }
}

TEST_P(Framing, SendWritesHeaderAndBody) {
  for (const Bytes& b : {kPing, kLargest, Bytes{0x42}}) {
    auto under_test = make_stream(GetParam(), {});
    ASSERT_EQ(vx::rpc::framed_send(under_test->stream(), b), vx::rpc::kSuccess);
    EXPECT_EQ(under_test->written(b.size() + 4), frame(b));
  }
}

TEST_P(Framing, SendRefusesBodiesThatNoReceiverAccepts) {
  for (const Bytes& b : {Bytes{}, kTooLarge}) {
    SCOPED_TRACE(testing::Message() << "body of " << b.size() << " bytes");
    auto under_test = make_stream(GetParam(), {});
    EXPECT_NE(vx::rpc::framed_send(under_test->stream(), b), vx::rpc::kSuccess);
    if (GetParam() == Kind::kMemory) {
      EXPECT_TRUE(under_test->written(2000).empty());
    }
  }
}

TEST_P(Framing, WhatIsSentIsReceived) {
  // A frame written by framed_send and read back by framed_receive.
  auto writer = make_stream(Kind::kMemory, {});
  ASSERT_EQ(vx::rpc::framed_send(writer->stream(), kPing2), vx::rpc::kSuccess);
  auto reader = make_stream(GetParam(), writer->written(100));
  MessageBuffer buffer;
  ASSERT_EQ(vx::rpc::framed_receive(reader->stream(), buffer), vx::rpc::kSuccess);
  EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), kPing2);
}

INSTANTIATE_TEST_SUITE_P(Streams, Framing, testing::Values(Kind::kMemory, Kind::kSocketPair),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kMemory ? "InMemory" : "SocketPair";
                         });

TEST(Framing, OneWritePerFrame) {
  MemoryStream stream;
  ASSERT_EQ(vx::rpc::framed_send(stream, kPing), vx::rpc::kSuccess);
  EXPECT_EQ(stream.write_calls(), 1);
}

TEST(SocketStream, ShutdownWakesABlockedRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  set_socket_timeouts(fds[0], std::chrono::milliseconds(20000));
  Fd peer(fds[1]);
  vx::rpc::SocketStream stream(fds[0]);
  Status status = vx::rpc::kSuccess;
  {
    Worker reader([&] {
      MessageBuffer buffer;
      status = vx::rpc::framed_receive(stream, buffer);
    });
    EXPECT_FALSE(reader.wait(100ms)) << "nothing was sent, the read must still wait";
    stream.shutdown();
    ASSERT_TRUE(reader.wait(5000ms));
  }
  EXPECT_EQ(status, vx::rpc::kConnectionClosed);
}

}  // namespace
}  // namespace vexa::rpc_test
