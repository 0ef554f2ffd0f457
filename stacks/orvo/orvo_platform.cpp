/*
 * Adapts the platform's interface lookup, host name and IPv4 change calls to the stack's
 * SystemPort interface. set_ipv4 returns 0 on success and -1 on failure, logging either way.
 */
#include "stacks/orvo/orvo_platform.h"

#include <cstring>

#include "platform/plat.h"
#include "platform/plat_ipv4_change.h"
#include "platform/plat_net.h"

namespace orvo {
std::optional<NetifInfo> ProcessSystemPort::netif(const std::string& name) {
  auto info = plat_netif_get(name);
  if (!info) return std::nullopt;
  NetifInfo out;
  out.address = info->ipv4;
  out.netmask = info->netmask;
  out.gateway = info->gateway;
  // Copies the 6 MAC bytes into the array.
  std::memcpy(out.mac.data(), info->mac, out.mac.size());
  return out;
}

std::optional<std::string> ProcessSystemPort::hostname() {
  std::string name = plat_hostname();
  if (name.empty()) return std::nullopt;
  return name;
}

int ProcessSystemPort::set_ipv4(const std::string& name, const IpSuite& ip) {
  const auto info = plat_netif_get(name);
  // Used in the warning when the interface lookup fails, because the change is then never
  // attempted.
  std::string error = "no such interface";
  // A loopback address stays (the new one is added beside it): the
  // process's own local connections run over it.
  const bool keep_old = info && (info->ipv4 >> 24) == 127;
  // When the current address is a loopback one, 0 is passed as the old address, so the new address
  // is added beside it.
  if (info && vexa::plat::change_ipv4_address({info->index, keep_old ? 0 : info->ipv4, info->netmask, ip.address,
                                                ip.netmask, info->gateway, ip.gateway},
                                               &error)) {
    vx_log(LOG_TYPE_INFO, "Profinet: IP address of %s set to %s, netmask %s\n", name.c_str(),
           vexa::plat::ipv4_text(ip.address).c_str(), vexa::plat::ipv4_text(ip.netmask).c_str());
    return 0;
  }
  vx_log(LOG_TYPE_WARN, "Profinet: IP address of %s not changed to %s: %s\n", name.c_str(),
         vexa::plat::ipv4_text(ip.address).c_str(), error.c_str());
  return -1;
}

}  // namespace orvo
