// The CC-Link shell's view of the host's network interfaces: a cache of the
// interface table for the engine (refreshed when the kernel reports a change
// of links, addresses or routes), and the IPv4 address change of an accepted
// IP address setting, carried out over rtnetlink.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "adapters/cclink/cl_slave.h"
#include "platform/plat_net.h"

namespace vx::cclink {

// The interfaces as the OS reports them (name, first IPv4 address and its
// netmask, default gateway, MAC), cached: lookup() reads the cache and
// refreshes it only for an unknown index (at most every 100 ms).
class OsNetif final : public cl_netif_t {
 public:
  OsNetif();
  bool lookup(uint32_t ifindex, cl_netif_info_t* info) override;
  // Reads the interface table again.
  void refresh();

 private:
  std::map<uint32_t, cl_netif_info_t> interfaces_;
  uint64_t refreshed_ns_ = 0;
};

// A netlink socket subscribed to link, IPv4 address and IPv4 route changes.
class NetlinkMonitor {
 public:
  static std::optional<NetlinkMonitor> open();
  int fd() const { return fd_.get(); }
  // Reads whatever is queued; true when something was.
  bool drain();

 private:
  explicit NetlinkMonitor(vexa::plat::Fd fd) : fd_(std::move(fd)) {}
  vexa::plat::Fd fd_;
};

// Prefix length of a contiguous netmask (255.255.255.0 → 24); nullopt for a
// mask with holes.
std::optional<uint8_t> prefix_length(uint32_t netmask);

// Carries out `change` over rtnetlink: deletes old_ip/old_netmask from the
// interface (when old_ip is not 0; an address already gone is no failure),
// adds new_ip with the prefix length of new_netmask and its broadcast
// address, and, when gateway is not 0 and the default route through the
// interface went with the old address, adds it back (a gateway outside the
// new subnet is logged and left out). When adding fails, the old address is
// put back. Refuses addresses that no interface can carry (0, loopback,
// multicast and above, a non-contiguous or empty mask). `error` receives a
// short reason on failure.
bool change_ipv4_address(const cl_ip_change_t& change, std::string* error);

}  // namespace vx::cclink
