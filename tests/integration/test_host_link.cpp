// The host link of the real vexa-core process: framing, serving, the
// connection state and notifications, as a host meets them.

#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "core_process.h"
#include "host/client.h"
#include "host/raw_frames.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using vx::rpc::MessageType;

// Both vectors are compared whole with the wire bytes in
// PingByteVectorAndConnectedFromSecondRequest, so they pin the framing independently of
// host::build_frame; each is 16 bytes, which is why expect_ping reads exactly 16.
const std::vector<uint8_t> kPingFrame = hex("0C 00 C2 13 00 02 01 01 07 00 00 00 05 00 00 00");
const std::vector<uint8_t> kPingReply = hex("0C 00 28 15 02 02 01 01 07 00 00 00 05 00 00 00");
// These must equal whole log lines, because the tests count and wait for exact occurrences of
// them.
const std::string kConnectedLine = "[INFO ] Status: 0x0001 [-|-|CONNECTED]";
const std::string kDisconnectedLine = "[INFO ] Status: 0x0000 [-|-|-]";
const std::string kRpcConnected = "[INFO ] RPC Connected (3)";

// Builds the message and then wraps it in a frame. Arguments default to none and the codec version
// defaults to 1; DroppedFramesAreSilentAndHarmless passes 2 to get a frame the core drops.
std::vector<uint8_t> frame(MessageType type, uint8_t service, uint8_t method, uint32_t seq,
                           std::vector<uint8_t> args = {}, uint8_t version = 1) {
  return host::build_frame(host::build_message(type, service, method, seq, args, version));
}

// An invocation of service 1, method 2, with the value packed little-endian: 0x01020304 gives the
// arguments {04, 03, 02, 01}. The reply must echo the same four bytes.
std::vector<uint8_t> ping_frame(uint32_t seq, uint32_t value) {
  return frame(MessageType::kInvocation, 1, 2, seq,
               {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

// Each test gets a fresh core process and starts only after it listens and has logged the wait for
// device config, so no host request has been seen yet.
class HostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<CoreProcess>();
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(core_->wait_for_line("[INFO ] Wait for device config")) << core_->log();
  }
  void TearDown() override {
    if (core_) {
      // A clean stop on SIGTERM must exit with status 0; the log is printed if it does not.
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  // Pings on a raw connection and checks the reply.
  void expect_ping(RawConnection& c, uint32_t seq, uint32_t value) {
    ASSERT_TRUE(c.send(ping_frame(seq, value)));
    // A reply to a four-byte argument is 16 bytes, the length of kPingReply.
    auto reply = c.read(16);
    ASSERT_TRUE(reply.has_value()) << core_->log();
    EXPECT_EQ(*reply, host::build_frame(host::build_message(MessageType::kReply, 1, 2, seq,
                                                             std::vector<uint8_t>{uint8_t(value), uint8_t(value >> 8),
                                                                                  uint8_t(value >> 16),
                                                                                  uint8_t(value >> 24)})));
  }

  std::unique_ptr<CoreProcess> core_;
};

TEST_F(HostLink, StartUpLinesInOrder) {
  const auto lines = core_->lines();
  const std::vector<std::string> expected{"[INFO ] Start vexa core", "[INFO ] Start RPC server",
                                          "[INFO ] Core is ready", "[INFO ] Wait for device config"};
  // Walks the log and advances through expected only on an exact match, so other lines may come
  // between the four. at reaches 4 only if all four appear in this order.
  size_t at = 0;
  for (const auto& l : lines) {
    if (at < expected.size() && l == expected[at]) ++at;
  }
  EXPECT_EQ(at, expected.size()) << core_->log();
  EXPECT_EQ(core_->count("[INFO ] Init RPC transport: TCP"), 1u);
  EXPECT_EQ(lines.front(), "[INFO ] Start vexa core") << "no interface argument: no 'Using interface' line";
}

TEST(HostLinkArgs, InterfaceArgumentIsLoggedFirst) {
  // Only the first argument is logged; the second one must not change the first line.
  CoreProcess core({.args = {"vxdev0", "ignored"}, .env = {}});
  ASSERT_TRUE(core.wait_for_line("[INFO ] Wait for device config"));
  EXPECT_EQ(core.lines().front(), "[INFO ] Using interface vxdev0");
  EXPECT_EQ(core.stop(SIGINT), 0);
}

TEST(HostLinkArgs, MalformedSettingsAreRefused) {
  // One bad setting per case: a port above 65535, a name instead of a dotted address, a three-part
  // address, a zero idle time, a negative count, and timeouts with a unit suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VEXA_RPC_PORT", "70000"},           {"VEXA_RPC_ADDRESS", "localhost"},
      {"VEXA_RPC_ADDRESS", "10.0.0"},       {"VEXA_HOST_KEEPALIVE_IDLE", "0"},
      {"VEXA_HOST_KEEPALIVE_COUNT", "-1"}, {"VEXA_HOST_USER_TIMEOUT_MS", "3s"},
      {"VEXA_MODBUS_KEEPALIVE_INTERVAL", "0"}, {"VEXA_MODBUS_USER_TIMEOUT_MS", "8 s"},
  };
  for (const auto& [name, value] : cases) {
    CoreProcess core({.args = {}, .env = {{name, value}}});
    // The process must exit by itself with status 2, and its log must name the refused variable.
    EXPECT_EQ(core.stop(0, 5s), 2) << name << "=" << value;  // signal 0: only waits for the exit
    EXPECT_NE(core.log().find(name), std::string::npos) << core.log();
  }
}

// A host on the same machine can keep the link to itself: another address
// of this host (127.0.0.2 is loopback too) is not served.
TEST(HostLinkArgs, ListensOnTheConfiguredAddressOnly) {
  CoreProcess core({.args = {}, .env = {{"VEXA_RPC_ADDRESS", "127.0.0.1"}}});
  ASSERT_TRUE(core.wait_listening()) << core.log();
  EXPECT_TRUE(core.wait_for_line("[INFO ] Host link listening on 127.0.0.1:5150")) << core.log();
  host::Client other;
  // The 300 ms bound keeps the refused connect from stalling the test.
  EXPECT_FALSE(other.connect("127.0.0.2", core.rpc_port(), 300ms));
  host::Client local;
  ASSERT_TRUE(local.connect("127.0.0.1", core.rpc_port()));
  EXPECT_TRUE(local.ping(1));
  local.disconnect();
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST_F(HostLink, PingByteVectorAndConnectedFromSecondRequest) {
  RawConnection c(core_->rpc_port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(kPingFrame));
  auto reply = c.read(16);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kPingReply);
  // The first request logs "RPC Connected (3)" but does not set CONNECTED.
  ASSERT_TRUE(core_->wait_for_line(kRpcConnected));
  EXPECT_EQ(core_->count(kConnectedLine), 0u) << "the first request only ends the wait for a host";

  expect_ping(c, 8, 6);
  EXPECT_TRUE(core_->wait_for_line(kConnectedLine));
  expect_ping(c, 9, 7);
  // A third request adds neither a second CONNECTED line nor a second RPC Connected line.
  EXPECT_EQ(core_->count(kConnectedLine), 1u);
  EXPECT_EQ(core_->count(kRpcConnected), 1u);
}

// The name is used both as the test-name suffix and by PrintTo, so failures print the case rather
// than its bytes.
struct FailedRequest {
  const char* name;
  std::vector<uint8_t> bytes;
};
void PrintTo(const FailedRequest& r, std::ostream* os) { *os << r.name; }

class HostLinkFailedRequest : public HostLink, public ::testing::WithParamInterface<FailedRequest> {};

TEST_P(HostLinkFailedRequest, ClearsConnectedAndIsNotAnswered) {
  RawConnection c(core_->rpc_port());
  // Two good pings first, so that CONNECTED is set before the failing request arrives.
  expect_ping(c, 1, 1);
  expect_ping(c, 2, 2);
  ASSERT_TRUE(core_->wait_for_line(kConnectedLine));

  ASSERT_TRUE(c.send(GetParam().bytes));
  EXPECT_TRUE(core_->wait_for_line(kDisconnectedLine)) << core_->log();
  EXPECT_TRUE(c.silent_for(150ms)) << "a failed request gets no reply";

  expect_ping(c, 3, 3);  // the connection stays and the next request is served
  // The count argument waits for the second CONNECTED line in the log, which the request that
  // follows the failure brings.
  EXPECT_TRUE(core_->wait_for_line(kConnectedLine, 2));
  EXPECT_EQ(core_->count(kRpcConnected), 1u);
}

std::vector<uint8_t> bad_crc_ping() {
  auto f = ping_frame(77, 5);
  // Inverts byte 2 of an otherwise valid ping frame; the case is named BadCrc.
  f[2] ^= 0xFF;
  return f;
}

// Method 23 and service 3 are not served, and the TruncatedArgument case sends two argument bytes
// where ping takes four.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLinkFailedRequest,
    ::testing::Values(FailedRequest{"UnknownMethod", frame(MessageType::kInvocation, 1, 23, 50)},
                      FailedRequest{"UnknownService", frame(MessageType::kInvocation, 3, 2, 51, {1, 0, 0, 0})},
                      FailedRequest{"BadCrc", bad_crc_ping()},
                      FailedRequest{"TruncatedArgument", frame(MessageType::kInvocation, 1, 2, 52, {1, 2})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLink, DroppedFramesAreSilentAndHarmless) {
  RawConnection c(core_->rpc_port());
  expect_ping(c, 1, 1);
  expect_ping(c, 2, 2);
  ASSERT_TRUE(core_->wait_for_line(kConnectedLine));

  // Codec version 2, a reply frame and a notification frame from the host:
  // all dropped without a reply and without touching the connection state.
  ASSERT_TRUE(c.send(frame(MessageType::kInvocation, 1, 2, 60, {1, 0, 0, 0}, 2)));
  ASSERT_TRUE(c.send(frame(MessageType::kReply, 1, 2, 61, {1, 0, 0, 0})));
  ASSERT_TRUE(c.send(frame(MessageType::kNotification, 1, 2, 62)));
  // A matching reply to this ping shows that the three dropped frames left the stream in step.
  expect_ping(c, 63, 9);
  EXPECT_EQ(core_->count(kDisconnectedLine), 0u) << core_->log();
}

TEST_F(HostLink, BadLengthClosesTheConnectionAndTheNextHostIsServed) {
  // Each header is sent alone on a new connection after one good ping, and each must make the core
  // close that connection.
  for (const char* header : {"00 00 00 00", "01 04 00 00", "FF FF 12 34"}) {
    RawConnection c(core_->rpc_port());
    expect_ping(c, 1, 1);
    ASSERT_TRUE(c.send(hex(header)));
    EXPECT_TRUE(c.wait_closed()) << header;
  }
  RawConnection next(core_->rpc_port());
  expect_ping(next, 5, 5);
}

TEST_F(HostLink, ReconnectingHostIsServedWithoutSecondConnectedLine) {
  {
    host::Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", core_->rpc_port()));
    ASSERT_TRUE(client.ping(1));
    ASSERT_TRUE(client.ping(2));
    ASSERT_TRUE(core_->wait_for_line(kConnectedLine));
  }
  EXPECT_TRUE(core_->wait_for_line(kDisconnectedLine));

  host::Client again;
  ASSERT_TRUE(again.connect("127.0.0.1", core_->rpc_port()));
  // Unlike the first host ever, a reconnecting host sets CONNECTED with its first request, giving
  // the second CONNECTED line.
  EXPECT_EQ(again.ping(3), 3u);
  EXPECT_TRUE(core_->wait_for_line(kConnectedLine, 2));
  EXPECT_EQ(core_->count(kRpcConnected), 1u);
  EXPECT_EQ(core_->count(kDisconnectedLine), 1u) << "one line per loss, none while no host is there";
}

TEST_F(HostLink, SecondHostReplacesTheFirst) {
  RawConnection first(core_->rpc_port());
  expect_ping(first, 1, 1);
  RawConnection second(core_->rpc_port());
  expect_ping(second, 1, 2);
  EXPECT_TRUE(first.wait_closed()) << "the replaced connection is closed";
  expect_ping(second, 2, 3);
}

TEST_F(HostLink, NotificationsOncePerTransitionAndFatalLineOnce) {
  host::Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", core_->rpc_port()));
  ASSERT_TRUE(client.ping(1));
  ASSERT_TRUE(client.ping(2));  // CONNECTED set: status-changed pending, mask still 0
  // A return value of 0 means the mask was accepted; the read-back below shows the event still
  // set.
  ASSERT_EQ(client.set_event_mask(0x08), 0);
  EXPECT_FALSE(client.wait_notifications(1, 200ms)) << "setting the mask notifies nothing";
  auto events = client.get_events();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->events, 0x08u);

  // A failed request clears CONNECTED: one notification. The next good
  // request sets it again while the event is still pending: none.
  ASSERT_TRUE(client.send_raw(frame(MessageType::kInvocation, 1, 23, 100)));
  // wait_notifications counts in total: 1 here, 2 after the second failure.
  EXPECT_TRUE(client.wait_notifications(1, 2s));
  ASSERT_TRUE(client.ping(3));
  ASSERT_TRUE(core_->wait_for_line(kConnectedLine, 2));
  EXPECT_FALSE(client.wait_notifications(2, 200ms));
  events = client.get_events();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->events, 0x08u);
  ASSERT_TRUE(client.send_raw(frame(MessageType::kInvocation, 1, 23, 101)));
  EXPECT_TRUE(client.wait_notifications(2, 2s));

  // Losing the host with the event enabled and not pending: the
  // notification has no connection to go to, and that is logged once.
  ASSERT_TRUE(client.ping(4));
  // Reading the events here puts the link into the enabled-and-not-pending case described above
  // before the host drops.
  ASSERT_TRUE(client.get_events());
  client.disconnect();
  const std::string fatal = "[FATAL] eRPC encountered an error (11) in function (1)";
  EXPECT_TRUE(core_->wait_for_line(fatal)) << core_->log();

  ASSERT_TRUE(client.reconnect());
  ASSERT_TRUE(client.ping(5));
  ASSERT_TRUE(client.get_events());
  client.disconnect();
  // The fourth disconnected line comes from two failed requests and two disconnects; the fatal
  // line must still appear only once.
  ASSERT_TRUE(core_->wait_for_line(kDisconnectedLine, 4)) << core_->log();
  EXPECT_EQ(core_->count(fatal), 1u) << core_->log();
}

TEST_F(HostLink, MessageQueueAndWatchdogOverTheWire) {
  host::Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", core_->rpc_port()));
  auto message = client.get_message();
  ASSERT_TRUE(message);
  // An empty message queue answers with rc -1 and a zeroed message.
  EXPECT_EQ(message->rc, -1);
  EXPECT_EQ(message->message.id, 0);
  EXPECT_EQ(client.enable_watchdog(true), 0);
  EXPECT_EQ(client.enable_watchdog(false), 0);
  EXPECT_TRUE(core_->wait_for_line("[INFO ] Disable watchdog"));
  EXPECT_EQ(core_->count("[INFO ] Enable watchdog"), 1u);
  ASSERT_TRUE(client.core_reset());
  EXPECT_TRUE(core_->wait_for_line("[INFO ] Host reset request"));
  auto status = client.get_status();
  ASSERT_TRUE(status);
  // Status 0x01 is the CONNECTED bit shown in kConnectedLine.
  EXPECT_EQ(status->status, 0x01u);
}

TEST_F(HostLink, GarbageFromHostsNeverStopsTheCore) {
  // The fixed seed makes every run send the same 60 rounds.
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    RawConnection c(core_->rpc_port());
    ASSERT_TRUE(c.ok()) << "round " << round << "\n" << core_->log();
    std::vector<uint8_t> body(1 + rng() % 64);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    // Every third round gets a body of at least 8 bytes whose first byte is 0 to 3 and bytes 2 and
    // 3 are 1.
    if (round % 3 == 0) {
      body[0] = static_cast<uint8_t>(rng() % 4);  // a plausible header
      body.resize(std::max<size_t>(body.size(), 8));
      body[2] = 1;
      body[3] = 1;
    }
    std::vector<uint8_t> bytes = host::build_frame(body);
    // Cuts the frame to fewer bytes than its full length, possibly zero. Rounds where round % 5 ==
    // 2 then overwrite every byte, header included. Round 6, for example, is only a well-framed
    // plausible body.
    if (round % 4 == 1) bytes.resize(rng() % bytes.size());  // dropped mid-frame
    if (round % 5 == 2) {
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    }
    // The result is ignored, since the core may close the connection before or during the send.
    c.send(bytes);
  }
  // After all rounds the core must still answer a fresh host.
  RawConnection last(core_->rpc_port());
  expect_ping(last, 1, 42);
  EXPECT_TRUE(core_->running());
}

TEST(HostLinkStop, StopSignalEndsCleanlyAndClosesTheListener) {
  for (int sig : {SIGTERM, SIGINT}) {
    CoreProcess core;
    ASSERT_TRUE(core.wait_listening());
    // A host stays connected during the stop, so the stop must also close that host connection.
    RawConnection host(core.rpc_port());
    ASSERT_TRUE(host.ok());
    // How fast it stops is measured by bench_host_link; here it must stop
    // cleanly (sanitizer builds add a leak check to the stop).
    EXPECT_EQ(core.stop(sig, 10s), 0) << core.log();
    EXPECT_TRUE(host.wait_closed());
    // Once the process has stopped, nothing accepts connections on its port.
    EXPECT_FALSE(RawConnection(core.rpc_port()).ok());
  }
}

}  // namespace
}  // namespace vexa::test
