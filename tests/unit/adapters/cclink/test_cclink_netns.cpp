// The CC-Link shell in a network namespace pair made by scripts/netns-run
// --peer: the rtnetlink address change really moves the device side's
// address, and an SLMP IP address setting sent from the peer side is carried
// out, answered, and followed by cyclic exchange on the new address.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "adapters/cclink/cclink.h"
#include "platform/plat.h"
#include "platform/plat_net.h"
#include "tests/unit/adapters/cclink/cl_peer.h"
#include "tests/support/fake_core_port.h"
#include "tests/support/netns.h"

namespace vexa::test::cclink {
namespace {

using vexa::plat::UdpSocket;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs in the namespace pair only (never on the host's interfaces).
class CclinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("NETNS_PEER").empty() || env("NETNS_DEV_IF").empty()) GTEST_FAIL() << "run under scripts/netns-run --peer";
    dev_if = env("NETNS_DEV_IF");
    ifindex = ::if_nametoindex(dev_if.c_str());
    ASSERT_NE(ifindex, 0u);
  }
  std::optional<plat_netif_info> dev() { return plat_netif_get(dev_if); }

  // A UDP socket that lives in the peer namespace (opened from a thread
  // that entered it; the socket keeps its namespace).
  std::optional<UdpSocket> peer_socket(uint16_t port) {
    std::optional<UdpSocket> socket;
    vexa::test::in_netns(env("NETNS_PEER"), [&] {
      vexa::plat::UdpOptions options;
      options.local = {vexa::plat::kIpv4Any, port};
      options.broadcast = true;
      options.reuse_address = true;
      socket = UdpSocket::open(options);
    });
    return socket;
  }

  std::string dev_if;
  uint32_t ifindex = 0;
};

TEST_F(CclinkNetns, NetlinkChangeMovesTheAddressAndBack) {
  const uint32_t before = ip(192, 0, 2, 10);
  ASSERT_EQ(dev()->ipv4, before);
  cl_ip_change_t change;
  change.ifindex = ifindex;
  std::strncpy(change.ifname, dev_if.c_str(), sizeof change.ifname - 1);
  change.old_ip = before;
  change.old_netmask = ip(255, 255, 255, 0);
  change.new_ip = ip(198, 51, 100, 7);
  change.new_netmask = ip(255, 255, 0, 0);
  std::string error;
  ASSERT_TRUE(vx::cclink::change_ipv4_address(change, &error)) << error;
  EXPECT_EQ(dev()->ipv4, change.new_ip);
  EXPECT_EQ(dev()->netmask, change.new_netmask);
  // The old address is gone, not merely shadowed.
  bool old_present = false;
  for (const plat_netif_info& i : plat_netif_list()) old_present |= i.ipv4 == before;
  EXPECT_FALSE(old_present);

  // Addresses no interface should carry are refused before the kernel is asked.
  for (const uint32_t bad : {0u, ip(127, 0, 0, 2), ip(224, 0, 0, 1), 0xFFFFFFFFu}) {
    cl_ip_change_t refused = change;
    refused.old_ip = change.new_ip;
    refused.old_netmask = change.new_netmask;
    refused.new_ip = bad;
    EXPECT_FALSE(vx::cclink::change_ipv4_address(refused, &error)) << bad;
  }
  cl_ip_change_t holes = change;
  holes.new_netmask = ip(255, 0, 255, 0);
  EXPECT_FALSE(vx::cclink::change_ipv4_address(holes, &error));
  EXPECT_EQ(dev()->ipv4, change.new_ip);

  cl_ip_change_t back = change;
  back.old_ip = change.new_ip;
  back.old_netmask = change.new_netmask;
  back.new_ip = before;
  back.new_netmask = ip(255, 255, 255, 0);
  ASSERT_TRUE(vx::cclink::change_ipv4_address(back, &error)) << error;
  EXPECT_EQ(dev()->ipv4, before);
}

TEST_F(CclinkNetns, DefaultRouteThatWentWithTheOldAddressComesBack) {
  const uint32_t gateway = ip(192, 0, 2, 20);
  // The test's own set-up of the namespace (not the code under test).
  ASSERT_EQ(std::system(("ip route replace default via 192.0.2.20 dev " + dev_if).c_str()), 0);
  ASSERT_EQ(dev()->gateway, gateway);
  cl_ip_change_t change;
  change.ifindex = ifindex;
  change.old_ip = ip(192, 0, 2, 10);
  change.old_netmask = ip(255, 255, 255, 0);
  change.new_ip = ip(192, 0, 2, 11);
  change.new_netmask = ip(255, 255, 255, 0);
  change.gateway = gateway;
  std::string error;
  ASSERT_TRUE(vx::cclink::change_ipv4_address(change, &error)) << error;
  EXPECT_EQ(dev()->ipv4, change.new_ip);
  EXPECT_EQ(dev()->gateway, gateway);

  // Back; without the gateway the route stays gone with the address.
  std::swap(change.old_ip, change.new_ip);
  change.gateway = 0;
  ASSERT_TRUE(vx::cclink::change_ipv4_address(change, &error)) << error;
  EXPECT_EQ(dev()->ipv4, ip(192, 0, 2, 10));
  EXPECT_EQ(dev()->gateway, 0u);
}

TEST_F(CclinkNetns, SlmpIpSettingFromThePeerIsCarriedOutAndCyclicGoesOn) {
  const std::optional<plat_netif_info> info = dev();
  ASSERT_TRUE(info.has_value());
  Mac dev_mac;
  std::memcpy(dev_mac.data(), info->mac, 6);
  const uint32_t peer_ip = ip(192, 0, 2, 20);
  const uint32_t new_ip = ip(192, 0, 2, 77);

  vx_device_t device;
  device.n_slots = 1;
  device.slots.resize(1);
  vx_cclink_config_t config;
  config.slot_maps.resize(1);
  config.n_slot_maps = 1;
  config.slot_map_ix = {0};
  config.n_slot_map_ix = 1;
  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(device, config, 0, 0);
  ASSERT_TRUE(layout.has_value());
  FakeCorePort port;
  vx::cclink::Adapter adapter(device, config, std::move(*layout), port, 0);
  vx::cclink::OsNetif netif(vexa::plat::RealClock::instance());
  ASSERT_TRUE(adapter.start(netif, vexa::plat::mono_ns()));
  std::unique_ptr<vx::cclink::Shell> shell = vx::cclink::Shell::open(adapter, netif, vexa::plat::RealClock::instance());  // the real ports
  ASSERT_NE(shell, nullptr);

  std::optional<UdpSocket> tool = peer_socket(kToolPort);
  ASSERT_TRUE(tool.has_value());
  SetIp s;
  s.requester_ip = peer_ip;
  s.target_mac = dev_mac;
  s.new_ip = new_ip;
  s.new_mask = ip(255, 255, 255, 0);
  ASSERT_TRUE(tool->send_to(slmp(0x0E31, set_ip_data(s), 0x5151), {0xFFFFFFFF, CL_SLMP_PORT}).ok());

  Bytes buffer(2048);
  std::optional<Answer> answer;
  for (int turn = 0; turn < 5000 && !answer; ++turn) {
    shell->step();
    const vexa::plat::IoResult io = tool->receive(buffer);
    if (io.ok()) answer = decode_answer(Bytes(buffer.begin(), buffer.begin() + io.bytes));
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->well_formed);
  EXPECT_EQ(answer->serial, 0x5151);
  EXPECT_EQ(answer->end_code, 0);
  EXPECT_EQ(shell->ip_changes_done(), 1u);
  EXPECT_EQ(dev()->ipv4, new_ip);

  // The cyclic socket still serves, now on the new address.
  std::optional<UdpSocket> master = peer_socket(0);
  ASSERT_TRUE(master.has_value());
  std::optional<Response> rsp;
  for (const bool active : {false, true}) {  // accepted first, then in data exchange
    Request r;
    r.master_ip = peer_ip;
    r.stations = {new_ip};
    if (active) r.active(1);
    ASSERT_TRUE(master->send_to(encode(r), {new_ip, CL_CYCLIC_PORT}).ok());
    rsp.reset();
    for (int turn = 0; turn < 5000 && !rsp; ++turn) {
      shell->step();
      const vexa::plat::IoResult io = master->receive(buffer);
      if (io.ok()) rsp = decode_response(Bytes(buffer.begin(), buffer.begin() + io.bytes), 1);
    }
    ASSERT_TRUE(rsp.has_value());
    EXPECT_TRUE(rsp->well_formed);
    EXPECT_EQ(rsp->slave_ip, new_ip);
  }
  EXPECT_TRUE(port.running);
}

}  // namespace
}  // namespace vexa::test::cclink
