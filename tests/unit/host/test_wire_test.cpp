// The test encoder and the client's raw frame builders against frames
// written out by hand.
#include <gtest/gtest.h>

#include <string_view>

#include "host/raw_frames.h"
#include "test_wire.h"

namespace vexa::host::test {
namespace {

using vx::rpc::MessageType;

const Bytes kPingRequestSeq7 = {0x0C, 0x00, 0xC2, 0x13, 0x00, 0x02, 0x01, 0x01,
                                0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
const Bytes kPingReplySeq7 = {0x0C, 0x00, 0x28, 0x15, 0x02, 0x02, 0x01, 0x01,
                              0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
const Bytes kNotificationSeq1 = {0x08, 0x00, 0x4E, 0x2F, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00};

// Pins the register's start value and bit order against one known input.
TEST(TestWire, CrcOfAbc) {
  constexpr std::string_view abc = "abc";
  const Bytes bytes(abc.begin(), abc.end());
  EXPECT_EQ(crc16_bitwise(bytes), 0xF3D1);
}

// One hand-written frame with the fields that produce it; args is the payload and expected is the
// whole frame, header included.
struct KnownFrame {
  const char* name;
  MessageType type;
  uint8_t service;
  uint8_t method;
  uint32_t sequence;
  Bytes args;
  Bytes expected;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const KnownFrame& c, std::ostream* os) { *os << c.name; }

class KnownFrames : public testing::TestWithParam<KnownFrame> {};

TEST_P(KnownFrames, TestEncoderMatches) {
  const KnownFrame& k = GetParam();
  // MessageType is cast to its raw byte because the test encoder takes plain integers.
  EXPECT_EQ(frame(body(static_cast<uint8_t>(k.type), k.service, k.method, k.sequence, k.args)), k.expected);
}

// Checks the client's builders against the same frames, so the client and the test encoder are
// both held to one hand-written reference.
TEST_P(KnownFrames, ClientBuildersMatch) {
  const KnownFrame& k = GetParam();
  const auto message = build_message(k.type, k.service, k.method, k.sequence, k.args);
  EXPECT_EQ(build_frame(message), k.expected);
}

// The name generator turns each case's name into the test name, so the names must stay unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    HostLink, KnownFrames,
    testing::Values(KnownFrame{"PingRequest", MessageType::kInvocation, 1, 2, 7, {5, 0, 0, 0}, kPingRequestSeq7},
                    KnownFrame{"PingReply", MessageType::kReply, 1, 2, 7, {5, 0, 0, 0}, kPingReplySeq7},
                    KnownFrame{"Notification", MessageType::kOneway, 2, 1, 1, {}, kNotificationSeq1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawFrames, MessageCarriesGivenVersionAndSequence) {
  const Bytes args = {0xAA};
  // Expected: the type byte, method 1, service 2, version 2, then 0x04030201 low byte first, then
  // the argument byte.
  EXPECT_EQ(build_message(MessageType::kNotification, 2, 1, 0x04030201, args, 2),
            (Bytes{0x03, 0x01, 0x02, 0x02, 0x01, 0x02, 0x03, 0x04, 0xAA}));
}

TEST(RawFrames, LengthFieldFollowsBodySize) {
  // 1025 bytes gives a length field of 0x0401, written low byte first as 0x01 0x04, and a frame of
  // 4 header bytes plus 1025.
  const Bytes oversized(1025, 0x11);
  const Bytes framed = build_frame(oversized);
  ASSERT_EQ(framed.size(), 1029u);
  EXPECT_EQ(framed[0], 0x01);
  EXPECT_EQ(framed[1], 0x04);
  EXPECT_EQ(Bytes(framed.begin() + 2, framed.begin() + 4), le16(crc16_bitwise(oversized)));
  // An empty body still gets a header: length 0 and the CRC start value 0xEF4A, low byte first.
  EXPECT_EQ(build_frame(Bytes{}), (Bytes{0x00, 0x00, 0x4A, 0xEF}));
  // 70000 does not fit the 16-bit length field, so the builder is expected to return an empty
  // frame.
  EXPECT_TRUE(build_frame(Bytes(70000, 0)).empty());
}

}  // namespace
}  // namespace vexa::host::test
