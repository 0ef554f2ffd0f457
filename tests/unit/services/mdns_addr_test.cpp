// The IPv6 address chosen from /proc/net/if_inet6.
#include <gtest/gtest.h>

#include <string>

#include "services/mdns_addr.h"

namespace {

using vexa::mdns::preferred_ipv6;

// These lines follow the layout of /proc/net/if_inet6: 32 hex digits of address, four hex fields,
// then the interface name. Each line differs from kGlobal in its address and in a field or in its
// interface, as its name says.
constexpr const char* kLinkLocal = "fe800000000000000011223344556677 03 40 20 80   eth1\n";
constexpr const char* kTentative = "20010db8000000000000000000000001 03 40 00 c0   eth1\n";
constexpr const char* kDeprecated = "20010db8000000000000000000000002 03 40 00 a0   eth1\n";
constexpr const char* kOptimistic = "20010db8000000000000000000000005 03 40 00 04   eth1\n";
constexpr const char* kDadFailed = "20010db8000000000000000000000006 03 40 00 08   eth1\n";
constexpr const char* kOtherInterface = "20010db8000000000000000000000003 02 40 00 80   eth0\n";
constexpr const char* kGlobal = "20010db8000000000000000000000004 03 40 00 80   eth1\n";
constexpr const char* kUniqueLocal = "fd000000000000000000000000000009 03 40 00 00   eth1\n";

TEST(MdnsAddr, FirstPreferredAddressThatIsNotLinkLocal) {
  const std::string table = std::string(kLinkLocal) + kTentative + kDeprecated + kOptimistic + kDadFailed +
                            kOtherInterface + kGlobal + kUniqueLocal;
  // The expected result is kGlobal, the seventh line. So every eth1 line before it is rejected,
  // and it wins over the later kUniqueLocal.
  const auto address = preferred_ipv6(table, "eth1");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ((*address)[0], 0x20);
  EXPECT_EQ((*address)[1], 0x01);
  EXPECT_EQ((*address)[15], 0x04);
  // With kUniqueLocal first it is chosen instead, so among acceptable lines the earlier one wins.
  EXPECT_EQ((*preferred_ipv6(std::string(kUniqueLocal) + kGlobal, "eth1"))[0], 0xfd);
  EXPECT_EQ((*preferred_ipv6(table, "eth0"))[15], 0x03);
}

TEST(MdnsAddr, NoAddressWhenNothingQualifies) {
  const std::string table = std::string(kLinkLocal) + kTentative + kDeprecated + kOtherInterface;
  EXPECT_FALSE(preferred_ipv6(table, "eth1").has_value());
  // "eth" does not match "eth1": interface names are compared whole, not by prefix.
  EXPECT_FALSE(preferred_ipv6(table, "eth").has_value());
  EXPECT_FALSE(preferred_ipv6("", "eth1").has_value());
  // A line with a short address and a line with no fields both yield nothing rather than a wrong
  // address.
  EXPECT_FALSE(preferred_ipv6("20010db8 03 40 00 80 eth1\nnot a line\n", "eth1").has_value());
}

}  // namespace
