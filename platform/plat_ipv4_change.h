// Moving an interface's IPv4 address over rtnetlink (never a shell command
// built from the values): what a fieldbus side does when a controller or
// tool assigns the device a new address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::plat {

// Addresses and masks in host byte order.
struct Ipv4Change {
  uint32_t ifindex = 0;
  uint32_t old_ip = 0;  // 0: the interface had none to delete
  uint32_t old_netmask = 0;
  uint32_t new_ip = 0;
  uint32_t new_netmask = 0;
  uint32_t old_gateway = 0;  // the default route put back when the change fails; 0: none
  uint32_t gateway = 0;      // 0: no default route to put in place
};

// Prefix length of a contiguous netmask (255.255.255.0 → 24); nullopt for a
// mask with holes.
std::optional<uint8_t> prefix_length(uint32_t netmask);

// Carries out `change`: deletes old_ip/old_netmask from the interface (when
// old_ip is not 0; an address already gone is no failure), adds new_ip with
// the prefix length of new_netmask and its broadcast address, and, when
// gateway is not 0, adds the default route via gateway through the
// interface (one that cannot be added, e.g. outside the new subnet, is
// logged and left out; one already there is kept). When adding fails, the
// old address (and the route via old_gateway) is put back. Refuses addresses
// that no interface can carry (0, loopback, multicast and above, a
// non-contiguous or empty mask). `error` receives a short reason on
// failure. Blocks for the kernel's answers (at most a few seconds).
bool change_ipv4_address(const Ipv4Change& change, std::string* error);

}  // namespace vexa::plat
