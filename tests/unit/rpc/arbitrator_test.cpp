// The transport arbitrator: the server receives only requests (type 0 and 1);
// frames with an unreadable header, replies and notifications are dropped on
// the way, and transport errors reach the server unchanged.
#include <gtest/gtest.h>

#include "rpc/arbitrator.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::MessageBuffer;
using vx::rpc::Status;

// One scripted run: the frames the shared transport hands out in order, then the status and body
// that a single receive must return.
struct ArbitratorCase {
  const char* name;
  std::deque<ScriptedTransport::Result> frames;
  Status status;
  Bytes delivered;  // on success
  int receives;     // frames taken from the shared transport
};

const Status kOk = vx::rpc::kSuccess;
const Bytes kPing = request(2, 8, le32(6));
const Bytes kReset = request(1, 9, {}, 1);

// Each case ends on a request or an error, so the single receive stops there; the receives count
// checks it stopped exactly there. For example, SeveralDroppedThenRequest takes four frames (three
// dropped, the fourth delivered), and CrcMismatchPassesThrough returns after one frame, leaving
// kPing unread.
const ArbitratorCase kArbitratorCases[] = {
    {"RequestPassesStraightThrough", {{kOk, kPing}}, kOk, kPing, 1},
    {"OnewayRequestPassesStraightThrough", {{kOk, kReset}}, kOk, kReset, 1},
    {"CodecVersion2IsDropped", {{kOk, body(0, 1, 2, 7, le32(5), 2)}, {kOk, kPing}}, kOk, kPing, 2},
    {"CodecVersion0IsDropped", {{kOk, body(0, 1, 2, 7, le32(5), 0)}, {kOk, kPing}}, kOk, kPing, 2},
    {"ReplyIsDropped", {{kOk, reply(2, 1, le32(5))}, {kOk, kPing}}, kOk, kPing, 2},
    {"NotificationIsDropped", {{kOk, body(3, 2, 1, 1)}, {kOk, kPing}}, kOk, kPing, 2},
    {"UnknownTypeIsDropped", {{kOk, body(7, 1, 2, 1, le32(5))}, {kOk, kPing}}, kOk, kPing, 2},
    {"HeaderCutShortIsDropped", {{kOk, {0x00, 0x02, 0x01, 0x01}}, {kOk, kPing}}, kOk, kPing, 2},
    {"SeveralDroppedThenRequest",
     {{kOk, reply(4, 1, le32(0))}, {kOk, body(3, 2, 1, 1)}, {kOk, body(0, 1, 2, 7, {}, 2)}, {kOk, kReset}},
     kOk, kReset, 4},
    {"ReceiveFailedPassesThrough", {{vx::rpc::kReceiveFailed, {}}}, vx::rpc::kReceiveFailed, {}, 1},
    {"CrcMismatchPassesThrough", {{vx::rpc::kCrcCheckFailed, {}}, {kOk, kPing}}, vx::rpc::kCrcCheckFailed, {}, 1},
    {"ClosedAfterADroppedReply", {{kOk, reply(2, 1, le32(5))}, {vx::rpc::kConnectionClosed, {}}},
     vx::rpc::kConnectionClosed, {}, 2},
    {"NoConnectionPassesThrough", {{vx::rpc::kConnectionFailure, {}}}, vx::rpc::kConnectionFailure, {}, 1},
};

// Gives gtest the case name to print instead of a dump of the struct.
void PrintTo(const ArbitratorCase& c, std::ostream* os) { *os << c.name; }

class Arbitrator : public testing::TestWithParam<ArbitratorCase> {};

TEST_P(Arbitrator, DeliversTheNextRequestOrTheError) {
  const ArbitratorCase& c = GetParam();
  ScriptedTransport shared(c.frames);
  vx::rpc::TransportArbitrator arbitrator(shared);
  MessageBuffer buffer;
  // ASSERT stops the test on a wrong status, because the buffer is only compared when the expected
  // status is success.
  ASSERT_EQ(arbitrator.receive(buffer), c.status);
  if (c.status == kOk) {
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), c.delivered);
  }
  EXPECT_EQ(shared.receives(), c.receives) << "frames after the result stay for the next receive";
  // A dropped reply or notification must not cause anything to be written back on the shared
  // transport.
  EXPECT_TRUE(shared.sent().empty()) << "dropped frames are never answered";
}

// Each instance is named after its case, so the case names must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Frames, Arbitrator, testing::ValuesIn(kArbitratorCases),
                         [](const testing::TestParamInfo<ArbitratorCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ArbitratorSend, GoesStraightToTheSharedTransport) {
  ScriptedTransport shared;
  vx::rpc::TransportArbitrator arbitrator(shared);
  EXPECT_EQ(arbitrator.send(notification(3)), kOk);
  // The second send fails at the transport, showing that the arbitrator returns the transport's
  // status rather than its own.
  shared.set_send_status(vx::rpc::kConnectionFailure);
  EXPECT_EQ(arbitrator.send(reply(2, 1, le32(1))), vx::rpc::kConnectionFailure);
  // The failed send is still recorded, so this list shows that both messages were passed on
  // unchanged and in order, with no type filtering on send.
  EXPECT_EQ(shared.sent(), (std::vector<Bytes>{notification(3), reply(2, 1, le32(1))}));
}

}  // namespace
}  // namespace vexa::rpc_test
