// Broadcast, multicast, binding to a device and raw Ethernet frames between
// two network namespaces joined by a veth pair. Runs under
// `scripts/netns-run --peer`: the test runs in the device namespace, and the
// peer's sockets are opened by a thread that entered the peer namespace
// (a socket stays in the namespace it was made in). Without that launcher
// every test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_net.h"
#include "tests/support/netns.h"

namespace vexa::test {
namespace {

using plat::DatagramInfo;
using plat::IoStatus;
using plat::RawSocket;
using plat::UdpOptions;
using plat::UdpSocket;
using plat::Waiter;

constexpr uint64_t kLimitNs = 5'000'000'000;
constexpr uint32_t kDevIp = 0xC000020A;         // 192.0.2.10
constexpr uint32_t kPeerIp = 0xC0000214;        // 192.0.2.20
constexpr uint32_t kSubnetBroadcast = 0xC00002FF;  // 192.0.2.255
constexpr uint32_t kGroup = 0xEF000007;         // 239.0.0.7
constexpr uint16_t kProfinetType = 0x8892;
constexpr uint16_t kOtherType = 0x88B5;

using Bytes = std::vector<uint8_t>;
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class Peer : public testing::Test {
 protected:
  void SetUp() override {
    if (env("NETNS_PEER").empty()) GTEST_SKIP() << "needs scripts/netns-run --peer";
    dev_if_ = env("NETNS_DEV_IF");
    dev_index_ = if_nametoindex(dev_if_.c_str());
    ASSERT_NE(dev_index_, 0u);
  }

  // Runs `fn` on a thread inside the peer namespace.
  static void in_peer(const std::function<void()>& fn) {
    ASSERT_TRUE(vexa::test::in_netns(env("NETNS_PEER"), fn)) << "cannot enter the peer namespace: " << std::strerror(errno);
  }

  static UdpSocket udp(const UdpOptions& options) {
    auto socket = UdpSocket::open(options);
    EXPECT_TRUE(socket.has_value()) << std::strerror(errno);
    return std::move(*socket);
  }

  static UdpSocket peer_udp() {
    std::optional<UdpSocket> socket;
    in_peer([&] { socket = UdpSocket::open(UdpOptions{}); });
    EXPECT_TRUE(socket.has_value());
    return std::move(*socket);
  }

  // The next datagram (bounded wait); empty payload when none came.
  static Bytes next_datagram(UdpSocket& socket, DatagramInfo* info) {
    if (!readable(socket.fd())) return {};
    uint8_t buffer[256];
    const auto r = socket.receive(buffer, info);
    return r.ok() ? Bytes(buffer, buffer + r.bytes) : Bytes{};
  }

  static bool readable(int fd) {
    auto waiter = Waiter::create();
    if (!waiter || !waiter->add(fd, 1)) return false;
    Waiter::Ready ready[1];
    return waiter->wait_until(plat::mono_ns() + kLimitNs, ready).count == 1;
  }

  std::string dev_if_;
  uint32_t dev_index_ = 0;
};

TEST_F(Peer, BroadcastNeedsTheOptionAndArrivesWithItsDestination) {
  UdpOptions options;
  options.reuse_address = true;
  UdpSocket device = udp(options);
  const uint16_t port = device.local().port;
  UdpSocket peer = peer_udp();

  const auto refused = peer.send_to(bytes("x"), {kSubnetBroadcast, port});
  EXPECT_EQ(refused.status, IoStatus::kError);
  EXPECT_EQ(refused.error, EACCES) << "broadcast without SO_BROADCAST";

  ASSERT_TRUE(peer.set_broadcast(true));
  for (const uint32_t destination : {kSubnetBroadcast, plat::kIpv4Broadcast}) {
    SCOPED_TRACE(plat::ipv4_text(destination));
    const Bytes payload = bytes("hello " + plat::ipv4_text(destination));
    ASSERT_TRUE(peer.send_to(payload, {destination, port}).ok());
    DatagramInfo info;
    EXPECT_EQ(next_datagram(device, &info), payload);
    EXPECT_EQ(info.destination, destination);
    EXPECT_EQ(info.ifindex, dev_index_);
    EXPECT_EQ(info.source.address, kPeerIp);
  }
}

TEST_F(Peer, MulticastArrivesWhileJoinedOnTheNamedInterface) {
  UdpOptions options;
  options.reuse_address = true;
  UdpSocket device = udp(options);
  const uint16_t port = device.local().port;
  UdpSocket peer = peer_udp();
  bool interface_set = false;  // names resolve in the namespace of the calling thread
  in_peer([&] { interface_set = peer.set_multicast_interface(env("NETNS_PEER_IF")); });
  ASSERT_TRUE(interface_set);
  ASSERT_TRUE(peer.set_multicast_ttl(1));
  ASSERT_TRUE(peer.set_multicast_loop(false));

  ASSERT_TRUE(device.join_group(kGroup, dev_if_));
  const Bytes joined = bytes("to the group");
  ASSERT_TRUE(peer.send_to(joined, {kGroup, port}).ok());
  DatagramInfo info;
  EXPECT_EQ(next_datagram(device, &info), joined);
  EXPECT_EQ(info.destination, kGroup);
  EXPECT_EQ(info.ifindex, dev_index_);

  // After leaving, the group's datagram is not delivered: the unicast one
  // sent after it is the next to arrive.
  ASSERT_TRUE(device.leave_group(kGroup, dev_if_));
  ASSERT_TRUE(peer.send_to(bytes("after leave"), {kGroup, port}).ok());
  const Bytes marker = bytes("unicast marker");
  ASSERT_TRUE(peer.send_to(marker, {kDevIp, port}).ok());
  EXPECT_EQ(next_datagram(device, &info), marker);
  EXPECT_EQ(info.destination, kDevIp);
}

TEST_F(Peer, SocketBoundToADeviceIgnoresOtherInterfaces) {
  UdpOptions options;
  options.device = dev_if_;
  UdpSocket device = udp(options);
  const uint16_t port = device.local().port;

  UdpOptions loopback;
  loopback.local.address = plat::kIpv4Loopback;
  UdpSocket local = udp(loopback);
  ASSERT_TRUE(local.send_to(bytes("over lo"), {plat::kIpv4Loopback, port}).ok());
  UdpSocket peer = peer_udp();
  const Bytes payload = bytes("over the veth");
  ASSERT_TRUE(peer.send_to(payload, {kDevIp, port}).ok());

  DatagramInfo info;
  EXPECT_EQ(next_datagram(device, &info), payload);
  EXPECT_EQ(info.ifindex, dev_index_);
}

Bytes ethernet_frame(uint16_t ethertype, const std::string& payload) {
  Bytes frame(60, 0);  // minimum frame without the FCS
  const uint8_t header[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1,
                              static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype & 0xFF)};
  std::copy(std::begin(header), std::end(header), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + 14);
  return frame;
}

TEST_F(Peer, RawFramesOfOneEtherTypeOnOneInterface) {
  int error = 0;
  auto device = RawSocket::open(dev_if_, kProfinetType, &error);
  ASSERT_TRUE(device.has_value()) << std::strerror(error);
  EXPECT_EQ(device->ifindex(), dev_index_);
  auto device_other = RawSocket::open(dev_if_, kProfinetType);  // a second listener on the same side
  ASSERT_TRUE(device_other.has_value());
  uint8_t buffer[1518];
  EXPECT_EQ(device->receive(buffer).status, IoStatus::kWouldBlock);

  std::optional<RawSocket> peer;
  std::optional<RawSocket> peer_other_type;
  in_peer([&] {
    peer = RawSocket::open(env("NETNS_PEER_IF"), kProfinetType);
    peer_other_type = RawSocket::open(env("NETNS_PEER_IF"), kOtherType);
  });
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer_other_type.has_value());

  // A frame of another EtherType first: filtered out.
  ASSERT_TRUE(peer_other_type->send(ethernet_frame(kOtherType, "other")).ok());
  const Bytes request = ethernet_frame(kProfinetType, "request");
  ASSERT_TRUE(peer->send(request).ok());
  ASSERT_TRUE(readable(device->fd()));
  auto r = device->receive(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(buffer, buffer + r.bytes), request);

  // The device answers; the peer gets the whole frame, and the device's other
  // socket sees the peer's next frame, not the device's own answer.
  const Bytes answer = ethernet_frame(kProfinetType, "answer");
  ASSERT_TRUE(device->send(answer).ok());
  ASSERT_TRUE(readable(peer->fd()));
  r = peer->receive(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(buffer, buffer + r.bytes), answer);

  ASSERT_TRUE(readable(device_other->fd()));
  r = device_other->receive(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(buffer, buffer + r.bytes), request) << "the first frame queued here is the peer's request";
  const Bytes second = ethernet_frame(kProfinetType, "second");
  ASSERT_TRUE(peer->send(second).ok());
  ASSERT_TRUE(readable(device_other->fd()));
  r = device_other->receive(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(buffer, buffer + r.bytes), second) << "own outgoing frames are not received";

  EXPECT_EQ(device->send(Bytes(13, 0)).status, IoStatus::kError) << "shorter than a frame header";
  EXPECT_FALSE(RawSocket::open("vexa-nosuch0", kProfinetType).has_value());
}

}  // namespace
}  // namespace vexa::test
