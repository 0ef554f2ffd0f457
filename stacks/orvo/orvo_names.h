// Checks of the values a controller or an engineering tool may assign: the
// name of station and the IP suite.
#pragma once

#include <string_view>

#include "stacks/orvo/orvo.h"

namespace orvo {

// A name of station: at most 240 characters of dot-separated labels, each
// 1 to 63 lower-case letters, digits and '-', neither starting nor ending
// with '-'; the first label is not "port-xyz" or "port-xyz-abcde" (x..e
// digits) and the whole is not written like an IPv4 address. The empty name
// (no name) is allowed.
bool station_name_valid(std::string_view name);

// An IP suite: all zero (no address), or a unicast address outside
// 0.0.0.0/8 and 127.0.0.0/8, a contiguous non-zero netmask, a host part that
// is neither all zeros nor all ones (below /31), and a gateway that is 0 or
// inside the subnet.
bool ip_suite_valid(const IpSuite& ip);

}  // namespace orvo
