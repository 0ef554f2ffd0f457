// The addresses the mDNS responder announces for an interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::mdns {

// The first IPv4 address of interface `ifname`, when the interface is up.
std::optional<std::array<uint8_t, 4>> interface_ipv4(const std::string& ifname);

// The first IPv6 address of interface `ifname` that is not link-local and is
// preferred (neither tentative, optimistic, deprecated nor failed duplicate
// detection), when the interface is up. Read from /proc/net/if_inet6.
std::optional<std::array<uint8_t, 16>> interface_ipv6(const std::string& ifname);

// The same choice made on the text of /proc/net/if_inet6: one address per
// line as 32 hex digits, then the interface index, prefix length, scope and
// flags in hex, then the interface name.
std::optional<std::array<uint8_t, 16>> preferred_ipv6(std::string_view if_inet6, std::string_view ifname);

}  // namespace vexa::mdns
