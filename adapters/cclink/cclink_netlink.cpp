// Interface table cache, change monitor and IPv4 address change over
// rtnetlink for the CC-Link shell.
#include "adapters/cclink/cclink_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/plat.h"
#include "platform/plat_ipv4_change.h"

namespace vx::cclink {

namespace {

// Lower bound on the time between two table reads caused by lookups of unknown indices, so a
// stream of datagrams from an unlisted interface rereads the OS table at most ten times a second.
constexpr uint64_t kRefreshMissNs = 100'000'000;  // 100 ms

}  // namespace

// ---- interface cache ------------------------------------------------------------

OsNetif::OsNetif(const vexa::plat::Clock& clock) : clock_(clock) { refresh(); }

// Rebuilds the map from scratch, so interfaces that have gone drop out; entries with OS index 0
// are skipped.
void OsNetif::refresh() {
  interfaces_.clear();
  for (const plat_netif_info& os : plat_netif_list()) {
    if (os.index == 0) continue;
    cl_netif_info_t info;
    // A longer name is cut so that at least the field's last byte is left unwritten.
    const size_t n = std::min(os.name.size(), sizeof info.name - 1);
    std::memcpy(info.name, os.name.data(), n);
    info.ipv4 = os.ipv4;
    info.netmask = os.netmask;
    info.gateway = os.gateway;
    std::memcpy(info.mac, os.mac, 6);
    // An all-zero MAC counts as no MAC.
    info.has_mac = std::any_of(std::begin(os.mac), std::end(os.mac), [](uint8_t b) { return b != 0; });
    interfaces_[os.index] = info;
  }
  refreshed_ns_ = clock_.now_ns();
}

bool OsNetif::lookup(uint32_t ifindex, cl_netif_info_t* info) {
  auto it = interfaces_.find(ifindex);
  // A hit never reads the OS; a miss rereads only when the last read is at least kRefreshMissNs
  // old: read at 0 ms, a miss at 50 ms returns false without reading, a miss at 120 ms rereads and
  // looks again.
  if (it == interfaces_.end() && clock_.now_ns() - refreshed_ns_ >= kRefreshMissNs) {
    refresh();
    it = interfaces_.find(ifindex);
  }
  if (it == interfaces_.end()) return false;
  *info = it->second;
  return true;
}

// ---- change monitor ---------------------------------------------------------------

std::optional<NetlinkMonitor> NetlinkMonitor::open() {
  // Non-blocking, so drain() can read until the queue is empty without waiting.
  vexa::plat::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return std::nullopt;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Only the arrival of notifications matters to drain(); their contents are never parsed.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  return NetlinkMonitor(std::move(fd));
}

bool NetlinkMonitor::drain() {
  uint8_t buffer[8192];
  bool any = false;
  // At most 64 reads per call, so a steady stream of notifications cannot hold the caller here;
  // what is left stays readable for the next call.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: notifications were lost; the caller refreshes anyway.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    // An empty queue, a zero-length read or any other error ends the loop.
    break;
  }
  return any;
}

// ---- address change ---------------------------------------------------------------

bool change_ipv4_address(const cl_ip_change_t& change, std::string* error) {
  // The change's gateway fills both gateway positions of the platform request.
  return vexa::plat::change_ipv4_address(
      {change.ifindex, change.old_ip, change.old_netmask, change.new_ip, change.new_netmask, change.gateway,
       change.gateway},
      error);
}

}  // namespace vx::cclink
