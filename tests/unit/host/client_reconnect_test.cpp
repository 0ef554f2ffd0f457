// Connection life of the client: failed connects, disconnects, the core
// closing the connection or restarting, and reconnects after each.
#include <gtest/gtest.h>

#include <memory>

#include "fake_core.h"
#include "host/client.h"
#include "tests/support/ports.h"

namespace vexa::host::test {
namespace {

using namespace std::chrono_literals;

// Answers only requests that parse with type 0 and method 2, replying with the request's own
// sequence and arguments, so ping(n) is expected to come back as n. Anything else gets an empty
// answer, and FakeCore writes nothing for it.
FakeCore::Responder echo_ping() {
  return [](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    if (!request || request->type != 0 || request->method != 2) return {};
    return reply_frame(2, request->sequence, request->args);
  };
}

// Port 0 lets FakeCore choose a free port; passing the old port brings a restarted core up on the
// same address.
std::unique_ptr<FakeCore> start_core(uint16_t port = 0) {
  auto core = std::make_unique<FakeCore>(port);
  core->set_responder(echo_ping());
  return core;
}

// A port with nothing listening on it (bound once, then released).
uint16_t unused_port() { return vexa::test::free_port(); }

// Sequence number of the newest frame the core recorded: 0 when it has none, and a default
// Request's sequence when the body does not parse.
uint32_t last_sequence(const FakeCore& core) {
  const auto frames = core.frames();
  return frames.empty() ? 0 : parse_body(frames.back().body).value_or(Request{}).sequence;
}

// The client must fail within 200 ms, keep the address, and reach a core started there later
// through reconnect() alone.
TEST(Connect, NothingListeningFailsWithinTheTimeOut) {
  const uint16_t port = unused_port();
  // A zero port would make FakeCore pick any free port, so the later reconnect could not reach the
  // same address.
  ASSERT_NE(port, 0);
  Client client;
  EXPECT_FALSE(client.connect("127.0.0.1", port, 200ms));
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.ping(1).has_value());
  // The address is kept: a core that comes up there later is found.
  auto core = start_core(port);
  ASSERT_TRUE(core->listening());
  EXPECT_TRUE(client.reconnect());
  EXPECT_EQ(client.ping(4), 4u);
}

TEST(Connect, ByName) {
  auto core = start_core();
  Client client;
  ASSERT_TRUE(client.connect("localhost", core->port(), 5s));
  EXPECT_EQ(client.ping(8), 8u);
}

// Ways the first connection ends; after each, reconnect() must reach a core
// on the same address and calls must work again.
struct Ending {
  const char* name;
  bool restart_core;  // the core process goes away and comes back
  // Ends the first connection; it gets the core's owning pointer so an ending can act on the core
  // itself.
  std::function<void(Client&, std::unique_ptr<FakeCore>&)> end;
};

// Makes gtest print the parameter by its name instead of its raw bytes.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class Reconnect : public testing::TestWithParam<Ending> {};

// Connect and ping once, end the connection the way the parameter says, and then require
// reconnect() to bring calls back on the same port.
TEST_P(Reconnect, CallsWorkAgain) {
  auto core = start_core();
  ASSERT_TRUE(core->listening());
  const uint16_t port = core->port();
  Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", port, 5s));
  ASSERT_EQ(client.ping(1), 1u);

  GetParam().end(client, core);
  if (GetParam().restart_core) {
    // Destroying the FakeCore shuts down its connection and listening socket, which is how the
    // core going away is simulated.
    core.reset();
    EXPECT_TRUE(eventually([&] { return !client.connected(); }));
    EXPECT_FALSE(client.ping(2).has_value());
    // Same port as before; FakeCore sets SO_REUSEADDR, so binding it again is expected to succeed
    // while old sockets linger.
    core = start_core(port);
    ASSERT_TRUE(core->listening());
  }

  ASSERT_TRUE(client.reconnect());
  EXPECT_TRUE(client.connected());
  // After a restart the core has recorded only frames from the new connection, so a last sequence
  // above 1 shows numbering was not started over.
  EXPECT_EQ(client.ping(3), 3u);
  // Sequence numbers run on across the new connection.
  EXPECT_GT(last_sequence(*core), 1u);
}

// StillConnected checks that reconnect() also works when nothing ended the first connection.
INSTANTIATE_TEST_SUITE_P(
    Client, Reconnect,
    testing::Values(Ending{"CoreRestarted", true, [](Client&, std::unique_ptr<FakeCore>&) {}},
                    Ending{"CoreClosedConnection", false,
                           [](Client& client, std::unique_ptr<FakeCore>& core) {
                             core->drop_connection();
                             EXPECT_TRUE(eventually([&] { return !client.connected(); }));
                             EXPECT_FALSE(client.ping(2).has_value());
                           }},
                    Ending{"HostDisconnected", false,
                           [](Client& client, std::unique_ptr<FakeCore>& core) {
                             client.disconnect();
                             EXPECT_FALSE(client.connected());
                             EXPECT_TRUE(core->wait_connection_closed());
                           }},
                    Ending{"StillConnected", false, [](Client&, std::unique_ptr<FakeCore>&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each reconnect must open a new connection: after cycle i the core must have counted i + 2 (the
// first connect plus i + 1 reconnects), e.g. 2 after the first cycle and 21 at the end. FakeCore
// accepts only after the previous connection ends, so reaching each count also means the old one
// was closed.
TEST(ReconnectCycles, RepeatedCyclesLeaveOneConnection) {
  constexpr int kCycles = 20;
  auto core = start_core();
  Client client;
  client.set_call_timeout(5s);
  ASSERT_TRUE(client.connect("127.0.0.1", core->port(), 5s));
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(client.reconnect());
    ASSERT_TRUE(core->wait_connections(static_cast<size_t>(i) + 2));
    ASSERT_EQ(client.ping(static_cast<uint32_t>(i)), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(core->connections(), static_cast<size_t>(kCycles) + 1);
}

TEST(ReconnectCycles, NotificationsCountOnAcrossConnections) {
  auto core = start_core();
  Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", core->port(), 5s));
  // Waited for first because FakeCore::send returns false while no connection is current.
  ASSERT_TRUE(core->wait_connections(1));
  ASSERT_TRUE(core->send(notification_frame(1)));
  ASSERT_TRUE(client.wait_notifications(1, 5s));
  ASSERT_TRUE(client.reconnect());
  ASSERT_TRUE(core->wait_connections(2));
  ASSERT_TRUE(core->send(notification_frame(1)));
  // The count is expected to be 2, not 1, after the second notification, so the client's count
  // carries over the reconnect.
  EXPECT_TRUE(client.wait_notifications(2, 5s));
}

// Twenty notifications are sent right before the client goes out of scope, so destruction happens
// with incoming data in flight; the core must still see the connection end.
TEST(Lifetime, DestroyingAConnectedClientClosesTheConnection) {
  auto core = start_core();
  {
    Client client;
    client.set_notification_handler([](uint32_t) {});
    ASSERT_TRUE(client.connect("127.0.0.1", core->port(), 5s));
    ASSERT_TRUE(core->wait_connections(1));
    for (uint32_t i = 1; i <= 20; ++i) ASSERT_TRUE(core->send(notification_frame(i)));
  }
  EXPECT_TRUE(core->wait_connection_closed());
}

}  // namespace
}  // namespace vexa::host::test
