// Known byte sequences of the host link: the CRC, the ping request and its
// reply, and the host notification, end to end through the code that makes
// them.
#include <gtest/gtest.h>

#include <random>

#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "app/core_service.h"
#include "rpc/crc16.h"
#include "rpc/frame.h"
#include "rpc/server.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::MessageBuffer;
using vx::rpc::MessageBufferFactory;

// These are whole frames as sent, header included. The tests below compare the production CRC,
// header encoder, server and client, and the test-side encoder, against these fixed bytes.
const Bytes kPingRequestFrame = {0x0C, 0x00, 0xC2, 0x13, 0x00, 0x02, 0x01, 0x01,
                                 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
const Bytes kPingReplyFrame = {0x0C, 0x00, 0x28, 0x15, 0x02, 0x02, 0x01, 0x01,
                               0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
const Bytes kFirstNotificationFrame = {0x08, 0x00, 0x4E, 0x2F, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00};

// The 4-byte header (length and CRC, as read_frame reads it) is dropped, leaving the body. The
// input must hold at least 4 bytes.
Bytes body_of(const Bytes& frame_bytes) { return Bytes(frame_bytes.begin() + 4, frame_bytes.end()); }

TEST(WireVectors, Crc16OfAbc) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(vx::rpc::crc16(abc), 0xF3D1);
  // Both CRC implementations must give the same fixed value, so that a disagreement points at one
  // of them.
  EXPECT_EQ(crc16_bitwise(text("abc")), 0xF3D1) << "the test's own CRC must agree with the known value";
}

TEST(WireVectors, Crc16MatchesTheBitwiseDefinitionOnArbitraryBodies) {
  // A fixed seed makes the random bodies the same on every run. The sizes include empty, single
  // bytes, the values either side of 8 and 256, and read_frame's maximum of 1024.
  std::mt19937 rng(1234);
  for (size_t size : {0u, 1u, 2u, 7u, 8u, 255u, 256u, 1023u, 1024u}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(vx::rpc::crc16(data), crc16_bitwise(data)) << "size " << size;
  }
}

TEST(WireVectors, CrcOfTheEmptyBodyIsTheInitialValue) { EXPECT_EQ(vx::rpc::crc16({}), 0xEF4A); }

TEST(WireVectors, FrameHeaderOfThePingRequest) {
  const Bytes b = body_of(kPingRequestFrame);
  const auto header = vx::rpc::encode_frame_header(b);
  EXPECT_EQ(Bytes(header.begin(), header.end()), Bytes(kPingRequestFrame.begin(), kPingRequestFrame.begin() + 4));
  // Checking the test encoder against the known frames lets later tests build frames with it and
  // still compare against the same bytes.
  EXPECT_EQ(frame(b), kPingRequestFrame) << "the test's own encoder must agree with the known frame";
  EXPECT_EQ(frame(body_of(kPingReplyFrame)), kPingReplyFrame);
  EXPECT_EQ(frame(notification(1)), kFirstNotificationFrame);
}

TEST(WireVectors, PingReplyThroughTheServer) {
  // This transport is never used because process() is called directly on a buffer; the server
  // needs a transport only to be constructed.
  ScriptedTransport unused;
  MessageBufferFactory factory;
  vx::rpc::SimpleServer server(unused, factory);
  vx::rpc::VexaCoreService service;
  server.add_service(&service);

  MessageBuffer buffer;
  buffer.assign(body_of(kPingRequestFrame));
  bool send_reply = false;
  // process() works in place: on return the buffer holds the reply body, and send_reply says
  // whether that reply should be sent.
  EXPECT_EQ(server.process(buffer, &send_reply), vx::rpc::kSuccess);
  EXPECT_TRUE(send_reply);
  EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), body_of(kPingReplyFrame));
}

TEST(WireVectors, PingFrameInReplyFrameOut) {
  ScriptedTransport unused;
  MessageBufferFactory factory;
  vx::rpc::SimpleServer server(unused, factory);
  vx::rpc::VexaCoreService service;
  server.add_service(&service);

  // This is the whole path. framed_receive reads and checks the header from the stream, process
  // turns the request into a reply in the same buffer, and framed_send writes the header and the
  // reply to the stream's output.
  MemoryStream stream(kPingRequestFrame);
  MessageBuffer buffer;
  ASSERT_EQ(vx::rpc::framed_receive(stream, buffer), vx::rpc::kSuccess);
  bool send_reply = false;
  ASSERT_EQ(server.process(buffer, &send_reply), vx::rpc::kSuccess);
  ASSERT_TRUE(send_reply);
  ASSERT_EQ(vx::rpc::framed_send(stream, buffer.bytes()), vx::rpc::kSuccess);
  EXPECT_EQ(stream.output(), kPingReplyFrame);
  EXPECT_EQ(stream.write_calls(), 1) << "one frame goes out in one write";
}

// Error handler calls of the client, in order.
std::vector<std::pair<vx::rpc::Status, uint32_t>> g_handler_calls;
// The handler is a plain function with no context, so its calls are collected in a global that
// each test clears before it starts.
void record_handler(vx::rpc::Status status, uint32_t function_id) { g_handler_calls.emplace_back(status, function_id); }

TEST(WireVectors, FirstNotificationOfANewClient) {
  g_handler_calls.clear();
  ScriptedTransport transport;
  vx::rpc::TransportArbitrator arbitrator(transport);
  vx::rpc::ArbitratedClient client(arbitrator);
  client.set_error_handler(record_handler);

  // Two calls must give two sends carrying consecutive sequence numbers.
  EXPECT_EQ(client.notify_events(), vx::rpc::kSuccess);
  EXPECT_EQ(client.notify_events(), vx::rpc::kSuccess);

  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], body_of(kFirstNotificationFrame));
  EXPECT_EQ(sent[1], notification(2)) << "each call carries the next sequence number";

  MemoryStream stream;
  // Framing the client's first body must reproduce the known frame, which ties the client's output
  // to the bytes on the wire.
  ASSERT_EQ(vx::rpc::framed_send(stream, sent[0]), vx::rpc::kSuccess);
  EXPECT_EQ(stream.output(), kFirstNotificationFrame);

  using Call = std::pair<vx::rpc::Status, uint32_t>;
  // The handler is called on success too, with status 0, and each notify_events call reports
  // function id 1.
  EXPECT_EQ(g_handler_calls, (std::vector<Call>{{0, 1}, {0, 1}}))
      << "the handler hears of every call, with function id 1";
}

TEST(WireVectors, FailedNotificationIsReportedToTheHandler) {
  g_handler_calls.clear();
  ScriptedTransport transport;
  // This status applies to every later send until it is changed.
  transport.set_send_status(vx::rpc::kConnectionFailure);
  vx::rpc::TransportArbitrator arbitrator(transport);
  vx::rpc::ArbitratedClient client(arbitrator);
  client.set_error_handler(record_handler);

  EXPECT_EQ(client.notify_events(), vx::rpc::kConnectionFailure);
  using Call = std::pair<vx::rpc::Status, uint32_t>;
  EXPECT_EQ(g_handler_calls, (std::vector<Call>{{vx::rpc::kConnectionFailure, 1}}));

  // No retry and no queueing: the next call is a new notification.
  transport.set_send_status(vx::rpc::kSuccess);
  EXPECT_EQ(client.notify_events(), vx::rpc::kSuccess);
  const auto sent = transport.sent();
  // ScriptedTransport::send records the body before returning the failure, so the failed
  // notification is counted here too. The next call carries number 2, because the failed attempt
  // used up number 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], notification(2));
}

}  // namespace
}  // namespace vexa::rpc_test
