// Network-interface queries and the default-gateway lookup.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <set>
#include <string>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_route.h"

namespace vexa::test {
namespace {

TEST(Netif, LoopbackHasItsFixedAddress) {
  const auto lo = plat_netif_get("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->name, "lo");
  EXPECT_EQ(lo->ipv4, 0x7F000001u);
  EXPECT_EQ(lo->netmask, 0xFF000000u);
  EXPECT_GT(lo->index, 0u);
  EXPECT_TRUE(lo->up);
  EXPECT_EQ(lo->gateway, 0u);
  // Loopback has no hardware address, so every byte of mac is expected to be zero.
  for (const uint8_t byte : lo->mac) EXPECT_EQ(byte, 0);
}

TEST(Netif, UnknownInterfaceIsAbsent) {
  EXPECT_FALSE(plat_netif_get("vexa-nosuch0").has_value());
  // An empty name must also give an empty optional rather than match some interface.
  EXPECT_FALSE(plat_netif_get("").has_value());
}

TEST(Netif, ListNamesEachInterfaceOnceAndAgreesWithGet) {
  const auto list = plat_netif_list();
  std::set<std::string> names;
  for (const auto& info : list) {
    // std::set::insert reports false in .second for a name already present, which marks a
    // duplicate entry in the list.
    EXPECT_TRUE(names.insert(info.name).second) << info.name << " listed twice";
    EXPECT_GT(info.index, 0u) << info.name;
    // Each listed interface is looked up again by name and must report the same index, addresses
    // and gateway, so the list and the single lookup cannot disagree.
    const auto single = plat_netif_get(info.name);
    ASSERT_TRUE(single.has_value()) << info.name;
    EXPECT_EQ(single->index, info.index);
    EXPECT_EQ(single->ipv4, info.ipv4);
    EXPECT_EQ(single->netmask, info.netmask);
    EXPECT_EQ(single->gateway, info.gateway);
  }
  // Loopback must appear exactly once in the list.
  EXPECT_EQ(names.count("lo"), 1u);
}

TEST(Netif, HostnameIsTheNodeName) {
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  // plat_hostname must equal the node name the kernel reports through uname.
  EXPECT_EQ(plat_hostname(), uts.nodename);
}

// One parse case: a label for failure messages, the table lines appended after kHeader, the
// interface asked about, and the gateway expected, 0 meaning none found.
struct RouteCase {
  const char* what;
  const char* table;
  const char* ifname;
  uint32_t gateway;
};

// Column header line of the table; each case's lines follow it, and the empty-table case passes
// the header alone.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Route, DefaultGatewayOfAnInterface) {
  const std::string header = kHeader;
  // The expected gateway is the hex field with its four bytes reversed: 010200C0 expects
  // 0xC0000201. Only lines with zero destination and mask and flags 0003 yield one; flags 0001,
  // 0002, or 0007 with a full mask give 0. The name must match whole, so eth finds nothing; a
  // space before the field is accepted; a short malformed line is skipped; and the last line may
  // lack its newline.
  const std::vector<RouteCase> cases = {
      {"default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", 0xC0000201},
      {"other interface", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "lo", 0},
      {"name prefix only", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth", 0},
      {"subnet route only", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth0", 0},
      {"not a gateway route", "eth0\t00000000\t010200C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", 0},
      {"route is down", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", 0},
      {"host route via gateway", "eth0\t0A01A8C0\t0101A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n", "eth0", 0},
      {"second interface",
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth1\t00000000\t FE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth1", 0xC0A801FE},
      {"malformed line skipped",
       "eth1\tzz\n"
       "eth1\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0",
       "eth1", 0x0A000101},
      {"empty table", "", "eth0", 0},
  };
  for (const auto& c : cases) {
    // Each case's lines are appended to the header and parsed through the same call; the label
    // names the case that failed.
    EXPECT_EQ(vexa::plat::default_gateway(header + c.table, c.ifname), c.gateway) << c.what;
  }
}

}  // namespace
}  // namespace vexa::test
