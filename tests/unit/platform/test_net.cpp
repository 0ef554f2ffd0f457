// Sockets and the wait of the platform layer on loopback: how datagrams
// arrived, TCP listen/accept/read/write, and what ends a wait. Waits are
// bounded by a deadline; nothing asserts how long anything took.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/plat_net.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

using plat::DatagramInfo;
using plat::Ipv4Endpoint;
using plat::IoStatus;
using plat::TcpListener;
using plat::TcpStream;
using plat::UdpOptions;
using plat::UdpSocket;
using plat::Waiter;

// 5 s is the upper bound on every wait for traffic, so a lost packet fails the test instead of
// hanging it.
constexpr uint64_t kLimitNs = 5'000'000'000;  // bound of every wait for traffic
constexpr uint32_t kLoopback2 = 0x7F000002;   // 127.0.0.2
constexpr uint32_t kLoopback3 = 0x7F000003;   // 127.0.0.3

// The string's characters are copied into a byte vector, without a terminator.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Waits (bounded) until `fd` is readable.
bool readable(int fd) {
  // A fresh Waiter is made for each call, with the fd registered under token 1. The result is true
  // only when that fd is reported readable before the 5 s deadline. It is false if the Waiter
  // cannot be created, the add fails, or the deadline passes.
  auto waiter = Waiter::create();
  if (!waiter || !waiter->add(fd, 1)) return false;
  const uint64_t deadline = plat::mono_ns() + kLimitNs;
  Waiter::Ready ready[1];
  const Waiter::Result r = waiter->wait_until(deadline, ready);
  return r.count == 1 && ready[0].token == 1 && ready[0].readable;
}

// The default port 0 lets the system pick a free port, and the tests read the chosen one back
// through local().
UdpSocket udp(uint32_t address, uint16_t port = 0) {
  UdpOptions options;
  options.local = {address, port};
  auto socket = UdpSocket::open(options);
  EXPECT_TRUE(socket.has_value());
  return std::move(*socket);
}

TEST(NetAddress, TextRoundTripAndRejects) {
  EXPECT_EQ(plat::ipv4_parse("192.0.2.10"), 0xC000020Au);
  EXPECT_EQ(plat::ipv4_text(0xC000020A), "192.0.2.10");
  // The rejected inputs are empty text, too few or too many octets, an octet above 255,
  // non-digits, and trailing whitespace.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4 ", "1.2.3.4.5"}) {
    EXPECT_FALSE(plat::ipv4_parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(NetUdp, ArrivalInterfaceAndDestinationOfEachDatagram) {
  UdpSocket receiver = udp(plat::kIpv4Any);
  UdpSocket sender = udp(plat::kIpv4Loopback);
  const uint16_t port = receiver.local().port;
  ASSERT_NE(port, 0);
  const uint32_t lo = if_nametoindex("lo");

  const struct {
    uint32_t destination;
    std::string payload;
  } cases[] = {{plat::kIpv4Loopback, "to .1"}, {kLoopback2, "to .2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::ipv4_text(c.destination));
    const auto payload = bytes(c.payload);
    ASSERT_TRUE(sender.send_to(payload, {c.destination, port}).ok());
    ASSERT_TRUE(readable(receiver.fd()));
    uint8_t buffer[64];
    DatagramInfo info;
    const auto r = receiver.receive(buffer, &info);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r.bytes), payload);
    EXPECT_EQ(info.destination, c.destination);
    EXPECT_EQ(info.ifindex, lo);
    EXPECT_EQ(info.source, sender.local());
    EXPECT_FALSE(info.truncated);
  }
  uint8_t buffer[64];
  // Once both datagrams are read, receive returns kWouldBlock instead of blocking.
  EXPECT_EQ(receiver.receive(buffer).status, IoStatus::kWouldBlock);
}

TEST(NetUdp, SendFromAChosenSourceAddress) {
  UdpSocket receiver = udp(plat::kIpv4Loopback);
  UdpSocket sender = udp(plat::kIpv4Any);
  const auto payload = bytes("from .3");
  ASSERT_TRUE(sender.send_from(payload, receiver.local(), if_nametoindex("lo"), kLoopback3).ok());
  ASSERT_TRUE(readable(receiver.fd()));
  uint8_t buffer[64];
  DatagramInfo info;
  ASSERT_TRUE(receiver.receive(buffer, &info).ok());
  EXPECT_EQ(info.source.address, kLoopback3);
  EXPECT_EQ(info.source.port, sender.local().port);
}

// A 10-byte datagram is read into a 4-byte buffer. Only 4 bytes come back, truncated is set, and
// the other 6 are discarded.
TEST(NetUdp, LongDatagramIsTruncatedAndMarked) {
  UdpSocket receiver = udp(plat::kIpv4Loopback);
  UdpSocket sender = udp(plat::kIpv4Loopback);
  ASSERT_TRUE(sender.send_to(bytes("0123456789"), receiver.local()).ok());
  ASSERT_TRUE(readable(receiver.fd()));
  uint8_t buffer[4];
  DatagramInfo info;
  const auto r = receiver.receive(buffer, &info);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(receiver.receive(buffer).status, IoStatus::kWouldBlock) << "the rest of the datagram is gone";
}

// Binding the exact endpoint of an open socket fails with EADDRINUSE, reported through the error
// out-parameter. An unknown device name is refused, and so is a name of IFNAMSIZ characters.
// Joining a group or setting the multicast interface by an unknown name returns false.
TEST(NetUdp, OpenRefusesWhatCannotBeBound) {
  UdpSocket first = udp(plat::kIpv4Loopback);
  int error = 0;
  UdpOptions taken;
  taken.local = first.local();
  EXPECT_FALSE(UdpSocket::open(taken, &error).has_value());
  EXPECT_EQ(error, EADDRINUSE);

  UdpOptions no_device;
  no_device.local = {plat::kIpv4Loopback, 0};
  no_device.device = "vexa-nosuch0";
  EXPECT_FALSE(UdpSocket::open(no_device, &error).has_value());
  no_device.device = std::string(IFNAMSIZ, 'x');
  EXPECT_FALSE(UdpSocket::open(no_device, &error).has_value());

  UdpSocket socket = udp(plat::kIpv4Loopback);
  EXPECT_FALSE(socket.join_group(0xEF000007, "vexa-nosuch0"));
  EXPECT_FALSE(socket.set_multicast_interface("vexa-nosuch0"));
}

// With reuse_address set on both, the second socket can bind the port the first one got.
TEST(NetUdp, TwoSocketsShareAPortWithReuseAddress) {
  UdpOptions options;
  options.local = {plat::kIpv4Loopback, 0};
  options.reuse_address = true;
  auto first = UdpSocket::open(options);
  ASSERT_TRUE(first.has_value());
  options.local = first->local();
  EXPECT_TRUE(UdpSocket::open(options).has_value());
}

TEST(NetTcp, ListenAcceptReadWriteAndClose) {
  int error = 0;
  // The listener is opened with a backlog of 4. The error out-parameter holds the errno value when
  // the open fails.
  auto listener = TcpListener::open({plat::kIpv4Loopback, 0}, 4, &error);
  ASSERT_TRUE(listener.has_value()) << error;
  const Ipv4Endpoint local = listener->local();
  ASSERT_NE(local.port, 0);

  // Called with true, accept returns at once with EAGAIN while no connection is pending, instead
  // of blocking.
  EXPECT_FALSE(listener->accept(true, &error).has_value()) << "nothing is pending";
  EXPECT_EQ(error, EAGAIN);

  auto client = TcpStream::connect(local, &error);
  ASSERT_TRUE(client.has_value()) << error;
  ASSERT_TRUE(readable(listener->fd()));
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value());
  // The two ends must agree: the server's peer is the client's local endpoint, and the client's
  // peer is the listener's address.
  EXPECT_EQ(server->peer(), client->local());
  EXPECT_EQ(client->peer(), local);

  // The accepted stream is checked through the socket API to have TCP_NODELAY enabled.
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(getsockopt(server->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);

  uint8_t buffer[64];
  EXPECT_EQ(server->read(buffer).status, IoStatus::kWouldBlock) << "nothing sent yet";
  const auto request = bytes("request");
  ASSERT_EQ(client->write(request).bytes, request.size());
  ASSERT_TRUE(readable(server->fd()));
  auto r = server->read(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r.bytes), request);

  const auto answer = bytes("answer");
  ASSERT_EQ(server->write(answer).bytes, answer.size());
  ASSERT_TRUE(readable(client->fd()));
  r = client->read(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r.bytes), answer);

  // Destroying the client closes its end. The server becomes readable and its read reports kClosed
  // for the end of the stream.
  client.reset();
  ASSERT_TRUE(readable(server->fd()));
  EXPECT_EQ(server->read(buffer).status, IoStatus::kClosed);
  // Writing to a closed peer fails (first or second write) without SIGPIPE.
  IoStatus status = IoStatus::kOk;
  // The loop stops at the first write whose status is not kOk, and gives up after 10 attempts.
  for (int i = 0; i < 10 && status == IoStatus::kOk; ++i) status = server->write(answer).status;
  EXPECT_NE(status, IoStatus::kOk);
}

TEST(NetTcp, PortInUseIsRefused) {
  auto first = TcpListener::open({plat::kIpv4Loopback, 0}, 1);
  ASSERT_TRUE(first.has_value());
  int error = 0;
  // A second listener on a port that is already listening fails with EADDRINUSE.
  EXPECT_FALSE(TcpListener::open(first->local(), 1, &error).has_value());
  EXPECT_EQ(error, EADDRINUSE);
}

// The tokens 10 and 20 identify the two sockets in the results. Only the socket that received a
// datagram is listed.
TEST(NetWait, ReturnsWithTheReadySocketsOnly) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  UdpSocket quiet = udp(plat::kIpv4Loopback);
  UdpSocket busy = udp(plat::kIpv4Loopback);
  ASSERT_TRUE(waiter->add(quiet.fd(), 10));
  ASSERT_TRUE(waiter->add(busy.fd(), 20));
  UdpSocket sender = udp(plat::kIpv4Loopback);
  ASSERT_TRUE(sender.send_to(bytes("x"), busy.local()).ok());

  Waiter::Ready ready[4];
  const auto r = waiter->wait_until(plat::mono_ns() + kLimitNs, ready);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(ready[0].token, 20u);
  EXPECT_TRUE(ready[0].readable);
  EXPECT_FALSE(r.deadline_passed);
  EXPECT_FALSE(r.woken);

  // Level-triggered: still ready until read; gone once removed.
  EXPECT_EQ(waiter->wait_until(plat::mono_ns() + kLimitNs, ready).count, 1u);
  ASSERT_TRUE(waiter->remove(busy.fd()));
  // A deadline equal to the current time returns without blocking, with no sockets and
  // deadline_passed set.
  const auto after = waiter->wait_until(plat::mono_ns(), ready);
  EXPECT_EQ(after.count, 0u);
  EXPECT_TRUE(after.deadline_passed);
}

TEST(NetWait, WritableIsReportedWhenAsked) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  UdpSocket socket = udp(plat::kIpv4Loopback);
  // The last two flags ask for readable and writable readiness. An idle UDP socket is writable at
  // once, so only writable is reported.
  ASSERT_TRUE(waiter->add(socket.fd(), 5, false, true));
  Waiter::Ready ready[2];
  const auto r = waiter->wait_until(plat::mono_ns() + kLimitNs, ready);
  ASSERT_EQ(r.count, 1u);
  EXPECT_TRUE(ready[0].writable);
  EXPECT_FALSE(ready[0].readable);
  // After modify asks for readable only, the writable socket with nothing queued no longer ends
  // the wait.
  ASSERT_TRUE(waiter->modify(socket.fd(), 5, true, false));
  EXPECT_EQ(waiter->wait_until(plat::mono_ns(), ready).count, 0u) << "no longer asked for writable";
}

TEST(NetWait, ReturnsNoEarlierThanTheDeadline) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  Waiter::Ready ready[1];
  // Deadlines in changing order: each wait must end at or after its own,
  // whatever the one before it was.
  for (const uint64_t offset_ns : {20'000'000u, 2'000'000u, 0u, 5'000'000u, 1'000u}) {
    const uint64_t deadline = plat::mono_ns() + offset_ns;
    const auto r = waiter->wait_until(deadline, ready);
    EXPECT_TRUE(r.deadline_passed) << offset_ns;
    // The monotonic time read after the wait must be at or past the deadline, so the wait cannot
    // end early.
    EXPECT_GE(plat::mono_ns(), deadline) << offset_ns;
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.woken);
  }
}

TEST(NetWait, DeadlineAlreadyPastStillReportsReadySockets) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  UdpSocket socket = udp(plat::kIpv4Loopback);
  ASSERT_TRUE(waiter->add(socket.fd(), 3));
  UdpSocket sender = udp(plat::kIpv4Loopback);
  ASSERT_TRUE(sender.send_to(bytes("x"), socket.local()).ok());
  ASSERT_TRUE(readable(socket.fd()));
  Waiter::Ready ready[1];
  // A deadline of 1 ns is long past. The result sets deadline_passed and still lists the socket
  // that is ready.
  const auto r = waiter->wait_until(1, ready);
  EXPECT_TRUE(r.deadline_passed);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(ready[0].token, 3u);
}

TEST(NetWait, WakeFromAnotherThreadEndsAWaitWithoutDeadline) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  Waiter::Result result;
  // Worker runs the wait on another thread. result is read only after worker.wait() reports that
  // the thread has finished.
  Worker worker([&] {
    Waiter::Ready ready[1];
    result = waiter->wait_until(plat::kNoDeadline, ready);
  });
  // With no deadline and no wake, the wait is still blocked after 50 ms.
  EXPECT_FALSE(worker.wait(milliseconds(50))) << "nothing has happened yet";
  waiter->wake();
  ASSERT_TRUE(worker.wait());
  EXPECT_TRUE(result.woken);
  EXPECT_FALSE(result.deadline_passed);
  EXPECT_EQ(result.count, 0u);
}

TEST(NetWait, WakeBeforeTheWaitIsKeptOnceAndThenConsumed) {
  auto waiter = Waiter::create();
  ASSERT_TRUE(waiter.has_value());
  // Two wakes made before any wait merge into one pending wake.
  waiter->wake();
  waiter->wake();
  Waiter::Ready ready[1];
  EXPECT_TRUE(waiter->wait_until(plat::mono_ns() + kLimitNs, ready).woken);
  // The second wait has a 1 ms deadline. It must run until that deadline, because the earlier wait
  // already used up the wake.
  const auto again = waiter->wait_until(plat::mono_ns() + 1'000'000, ready);
  EXPECT_FALSE(again.woken) << "two wakes before one wait wake it once";
  EXPECT_TRUE(again.deadline_passed);
}

}  // namespace
}  // namespace vexa::test
