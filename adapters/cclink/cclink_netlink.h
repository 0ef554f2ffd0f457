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
// refreshes it only for an unknown index (at most every 100 ms of `clock`,
// which outlives it).
class OsNetif final : public cl_netif_t {
 public:
  explicit OsNetif(const vexa::plat::Clock& clock);
  bool lookup(uint32_t ifindex, cl_netif_info_t* info) override;
  // Reads the interface table again.
  void refresh();

 private:
  const vexa::plat::Clock& clock_;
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

// Carries out `change` with vexa::plat::change_ipv4_address
// (platform/plat_ipv4_change.h): the old address deleted, the new one added,
// the default route via `gateway` (when not 0) put back; on failure the old
// address and route come back. `error` receives a short reason on failure.
bool change_ipv4_address(const cl_ip_change_t& change, std::string* error);

}  // namespace vx::cclink
