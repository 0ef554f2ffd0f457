/*
 * Validates a name of station and an IP suite before they are assigned. The station name is split
 * at dots, and each label is checked for length, characters and hyphen placement. Only the first
 * label is checked against the port-name pattern, and the whole name is then refused if it reads
 * as a dotted IPv4 address. ip_suite_valid uses bit arithmetic on host-order 32-bit values.
 */
#include "stacks/orvo/orvo_names.h"

#include <cstddef>

namespace orvo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "port-123" or "port-123-45678".
bool looks_like_port_name(std::string_view label) {
  // 8 is "port-" plus 3 digits; 14 adds '-' and 5 more digits.
  if (label.size() != 8 && label.size() != 14) return false;
  if (label.substr(0, 5) != "port-" || !all_digits(label.substr(5, 3))) return false;
  return label.size() == 8 || (label[8] == '-' && all_digits(label.substr(9, 5)));
}

// Four labels of digits, each 0..255.
bool looks_like_address(std::string_view name) {
  int labels = 0;
  size_t start = 0;
  // The `<=` makes a trailing dot produce a final empty label, which all_digits rejects; e.g.
  // "1.2.3.4." is not an address.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    // The length check keeps the accumulated value at most 999, so it cannot overflow.
    if (!all_digits(label) || label.size() > 3) return false;
    int value = 0;
    for (char c : label) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++labels;
    start = end + 1;
  }
  return labels == 4;
}

}  // namespace

bool station_name_valid(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() > kMaxStationName) return false;
  size_t start = 0;
  bool first = true;
  // As above, "a." or "a..b" yields an empty label, which is refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
    }
    // "port-001.plc" is refused, but "plc.port-001" passes.
    if (first && looks_like_port_name(label)) return false;
    first = false;
    start = end + 1;
  }
  return !looks_like_address(name);
}

bool ip_suite_valid(const IpSuite& ip) {
  if (ip.address == 0 && ip.netmask == 0 && ip.gateway == 0) return true;
  const uint32_t first_octet = ip.address >> 24;
  if (first_octet == 0 || first_octet == 127 || first_octet >= 224) return false;
  const uint32_t mask = ip.netmask;
  // ~mask is the host bits; adding 1 makes a power of two only if those bits are contiguous low
  // ones. E.g. 0xFFFFFF00 gives 0xFF & 0x100 = 0 and passes, while 0xFFFF00FF gives 0xFF00 &
  // 0xFF01 = 0xFF00 and is refused.
  if (mask == 0 || (~mask & (~mask + 1)) != 0) return false;  // ones, then zeros
  const uint32_t host = ip.address & ~mask;
  // Applies only to /30 and shorter prefixes; /31 and /32 accept any host part, while a /24 host
  // part of 0 or 255 is refused.
  if (~mask > 1 && (host == 0 || host == ~mask)) return false;
  if (ip.gateway != 0 && (ip.gateway & mask) != (ip.address & mask)) return false;
  return true;
}

}  // namespace orvo
