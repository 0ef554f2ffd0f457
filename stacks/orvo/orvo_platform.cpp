#include "stacks/orvo/orvo_platform.h"

#include <cstring>

#include "platform/plat.h"

namespace orvo {
std::optional<NetifInfo> ProcessSystemPort::netif(const std::string& name) {
  auto info = plat_netif_get(name);
  if (!info) return std::nullopt;
  NetifInfo out;
  out.address = info->ipv4;
  out.netmask = info->netmask;
  out.gateway = info->gateway;
  std::memcpy(out.mac.data(), info->mac, out.mac.size());
  return out;
}

std::optional<std::string> ProcessSystemPort::hostname() {
  std::string name = plat_hostname();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvo
