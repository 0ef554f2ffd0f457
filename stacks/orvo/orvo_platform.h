// The Orvo stack's system port on Linux interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stacks/orvo/orvo.h"

namespace orvo {

class ProcessSystemPort final : public SystemPort {
 public:
  std::optional<NetifInfo> netif(const std::string& name) override;
  // nullopt when the host name cannot be read.
  std::optional<std::string> hostname() override;
  // Over rtnetlink (platform/plat_ipv4_change.h), from the interface's
  // first IPv4 address (a loopback address is kept); logged either way.
  int set_ipv4(const std::string& name, const IpSuite& ip) override;
};

}  // namespace orvo
