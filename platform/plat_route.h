// Reading the kernel's IPv4 routing table (/proc/net/route).
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::plat {

// The gateway of the default route (destination and mask 0, gateway flag set)
// through `ifname` in `table` (the text of /proc/net/route), in host byte
// order; 0 when there is none.
uint32_t default_gateway(std::string_view table, std::string_view ifname);

}  // namespace vexa::plat
