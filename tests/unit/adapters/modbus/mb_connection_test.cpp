// The connection engine on fake time: framing, split and joined frames,
// the frame time-out, bad length fields, and replies that fill the buffer.
#include <gtest/gtest.h>

#include "adapters/modbus/mb_connection.h"
#include "platform/plat_clock.h"
#include "tests/unit/adapters/modbus/mb_frames.h"

namespace vexa::test::modbus {
namespace {

using vexa::plat::FakeClock;
using vexa::plat::kNsPerMs;

class MbConnection : public ::testing::Test {
 protected:
  MbConnection() : iomap_(model_.iomap()), connection_(iomap_) {}

  // Delivers `bytes` now and runs one step; returns the reply.
  Bytes send(const Bytes& bytes) {
    EXPECT_EQ(connection_.deliver(bytes, clock_.now_ns()), bytes.size());
    return step();
  }
  Bytes step() {
    last_ = connection_.step(clock_.now_ns());
    return Bytes(last_.reply.begin(), last_.reply.end());
  }

  RecordingModel model_{20, 20, 130, 10};
  mb_iomap_t iomap_;
  mb::Connection connection_;
  FakeClock clock_{1000 * kNsPerMs};
  mb::Connection::Step last_;
};

TEST_F(MbConnection, AnswersEchoingTransactionAndUnit) {
  for (const uint8_t unit : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
    EXPECT_EQ(send(frame(0xBEEF, unit, pdu_fields(3, 1, 2))),
              frame(0xBEEF, unit, join({{3, 4}, regs({0x0101, 0x0102})})));
    EXPECT_FALSE(last_.close);
    EXPECT_FALSE(last_.more);
  }
  // An exception answer is framed the same way.
  EXPECT_EQ(send(frame(7, 1, pdu_fields(3, 0, 0))), frame(7, 1, {0x83, 3}));
  EXPECT_EQ(connection_.deadline_ns(), mb::kNever);
}

TEST_F(MbConnection, SplitFrameIsAnsweredWhenComplete) {
  const Bytes request = frame(1, 1, pdu_fields(6, 4, 0x1234));
  // One byte at a time, 400 ms apart: never 500 ms without bytes.
  for (size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_TRUE(send({request[i]}).empty()) << i;
    EXPECT_FALSE(last_.close) << i;
    EXPECT_EQ(connection_.deadline_ns(), clock_.now_ns() + 500 * kNsPerMs) << i;
    clock_.advance(400 * kNsPerMs);
    EXPECT_TRUE(step().empty());
    EXPECT_FALSE(last_.close) << i;
  }
  EXPECT_EQ(send({request.back()}), request);  // code 6 echoes
  EXPECT_EQ(model_.holding[4], 0x1234);
  EXPECT_EQ(connection_.deadline_ns(), mb::kNever);
}

TEST_F(MbConnection, SeveralFramesInOneReadGetOneReply) {
  const Bytes requests = join({frame(1, 9, pdu_fields(3, 0, 1)), frame(2, 9, pdu_fields(6, 0, 0x7777)),
                               frame(3, 9, pdu_fields(3, 0, 1)), frame(4, 9, {0x2B})});
  const Bytes replies = join({frame(1, 9, {3, 2, 0x01, 0x00}), frame(2, 9, pdu_fields(6, 0, 0x7777)),
                              frame(3, 9, {3, 2, 0x77, 0x77}), frame(4, 9, {0xAB, 1})});
  EXPECT_EQ(send(requests), replies);
  // Two and a half frames: two replies now, the third when its rest comes.
  const Bytes third = frame(7, 9, pdu_fields(4, 0, 1));
  const Bytes first_part(third.begin(), third.begin() + 5);
  EXPECT_EQ(send(join({frame(5, 9, {8, 0, 0}), frame(6, 9, {8, 0, 0}), first_part})),
            join({frame(5, 9, {8, 0, 0}), frame(6, 9, {8, 0, 0})}));
  EXPECT_NE(connection_.deadline_ns(), mb::kNever);
  clock_.advance(100 * kNsPerMs);
  EXPECT_EQ(send(Bytes(third.begin() + 5, third.end())), frame(7, 9, {4, 2, 0x02, 0x00}));
}

TEST_F(MbConnection, FrameLeftIncompleteFor500msCloses) {
  // Stalls in the header and in the PDU.
  for (const size_t part : {size_t{3}, size_t{9}}) {
    mb::Connection connection(iomap_);
    const Bytes request = frame(1, 1, pdu_fields(16, 0, 1));
    const uint64_t start = clock_.now_ns();
    connection.deliver(Bytes(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(part)), start);
    EXPECT_FALSE(connection.step(start).close);
    EXPECT_EQ(connection.deadline_ns(), start + 500 * kNsPerMs);
    clock_.advance(499 * kNsPerMs);
    EXPECT_FALSE(connection.step(clock_.now_ns()).close) << part;
    clock_.advance(1 * kNsPerMs);
    const mb::Connection::Step step = connection.step(clock_.now_ns());
    EXPECT_TRUE(step.close) << part;
    EXPECT_TRUE(step.reply.empty());
    EXPECT_TRUE(connection.closing());
    EXPECT_TRUE(connection.input().empty());
    EXPECT_EQ(connection.deadline_ns(), mb::kNever);
  }
}

TEST_F(MbConnection, IdleConnectionNeverTimesOut) {
  EXPECT_EQ(connection_.deadline_ns(), mb::kNever);
  clock_.advance(3600 * 1000 * kNsPerMs);
  EXPECT_TRUE(step().empty());
  EXPECT_FALSE(last_.close);
  EXPECT_EQ(send(frame(1, 1, pdu_fields(3, 0, 1))), frame(1, 1, {3, 2, 0x01, 0x00}));
}

TEST_F(MbConnection, BadLengthFieldsClose) {
  // A length field without a function code, or beyond the largest PDU,
  // closes at once; a frame before it in the same read is answered first.
  for (const uint16_t length : {uint16_t{0}, uint16_t{1}, uint16_t{255}, uint16_t{256}, uint16_t{0xFFFF}}) {
    mb::Connection connection(iomap_);
    const Bytes good = frame(1, 1, {8, 0, 0});
    const Bytes bad = frame_raw(2, 0, length, 1, Bytes(300, 0));
    connection.deliver(join({good, bad}), clock_.now_ns());
    const mb::Connection::Step step = connection.step(clock_.now_ns());
    EXPECT_EQ(Bytes(step.reply.begin(), step.reply.end()), good) << length;
    EXPECT_TRUE(step.close) << length;
    // Closed for good.
    EXPECT_TRUE(connection.input().empty());
    EXPECT_EQ(connection.deliver(good, clock_.now_ns()), 0u);
    EXPECT_TRUE(connection.step(clock_.now_ns()).close);
  }
}

TEST_F(MbConnection, LargestFrameIsServed) {
  // Length field 254: unit id and a PDU of 253 bytes (a diagnostics echo).
  Bytes pdu(MB_PDU_MAX, 0xA5);
  pdu[0] = 8;
  pdu[1] = pdu[2] = 0;
  const Bytes request = frame_raw(0x0102, 0, 254, 3, pdu);
  EXPECT_EQ(send(request), request);
  EXPECT_FALSE(last_.close);
}

TEST_F(MbConnection, OtherProtocolIdIsConsumedWithoutAnswer) {
  EXPECT_TRUE(send(frame_raw(1, 1, 6, 1, pdu_fields(6, 0, 0x4242))).empty());
  EXPECT_FALSE(last_.close);
  EXPECT_TRUE(model_.calls.empty());
  EXPECT_EQ(connection_.deadline_ns(), mb::kNever);
  // The stream stays in step.
  EXPECT_EQ(send(join({frame_raw(2, 0xFFFF, 2, 1, {3}), frame(3, 1, pdu_fields(3, 0, 1))})),
            frame(3, 1, {3, 2, 0x01, 0x00}));
}

TEST_F(MbConnection, PipelinedRequestsBeyondTheReplyBufferComeInSteps) {
  // 200 reads of 125 registers (259-byte replies) sent back to back: each
  // step gives whole replies that fit the buffer, and reading pauses until
  // every complete request is answered.
  const Bytes request = frame(0, 1, pdu_fields(3, 0, 125));
  size_t sent = 0;
  size_t answered = 0;
  size_t steps = 0;
  Bytes stream;
  for (int i = 0; i < 200; ++i) stream.insert(stream.end(), request.begin(), request.end());
  while ((sent < stream.size() || last_.more) && steps < 10000) {
    ++steps;
    if (!last_.more) {
      ASSERT_FALSE(connection_.input().empty());
      sent += connection_.deliver(std::span<const uint8_t>(stream).subspan(sent), clock_.now_ns());
    } else {
      EXPECT_TRUE(connection_.input().empty());
    }
    const Bytes reply = step();
    ASSERT_FALSE(last_.close);
    ASSERT_EQ(reply.size() % 259, 0u) << reply.size() << " step " << steps;
    ASSERT_LE(reply.size(), mb::Connection::kOutputCapacity);
    for (size_t at = 0; at < reply.size(); at += 259) {
      EXPECT_EQ(reply[at + 7], 3);
      EXPECT_EQ(reply[at + 8], 250);
    }
    answered += reply.size() / 259;
  }
  EXPECT_EQ(answered, 200u);
  EXPECT_EQ(connection_.deadline_ns(), mb::kNever);
}

}  // namespace
}  // namespace vexa::test::modbus
