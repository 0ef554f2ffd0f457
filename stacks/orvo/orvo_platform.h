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
};

}  // namespace orvo
