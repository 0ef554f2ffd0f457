/*
 * Finds the addresses announced for an interface, and only when the interface is up and has a
 * non-empty name. IPv4 comes from plat_netif_get. IPv6 is chosen from the text of
 * /proc/net/if_inet6 by preferred_ipv6, which skips link-local addresses and those carrying any
 * non-preferred flag, and returns the first remaining address in file order.
 */
#include "services/mdns_addr.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/plat.h"

namespace vexa::mdns {
namespace {

// Scope and flag values of /proc/net/if_inet6 (the kernel's IFA_* values).
constexpr unsigned kScopeLink = 0x20;
constexpr unsigned kFlagOptimistic = 0x04;
constexpr unsigned kFlagDadFailed = 0x08;
constexpr unsigned kFlagDeprecated = 0x20;
constexpr unsigned kFlagTentative = 0x40;
// An address with any one of these flag bits set is passed over.
constexpr unsigned kNotPreferred = kFlagOptimistic | kFlagDadFailed | kFlagDeprecated | kFlagTentative;

// Returns the value of one hex digit, in upper or lower case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly 32 hex digits. Each pair becomes one byte with the high nibble first; for example,
// "abcd..." gives 0xab, 0xcd, and so on. Any bad digit rejects the whole address.
std::optional<std::array<uint8_t, 16>> parse_address(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> address{};
  for (size_t i = 0; i < 16; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    address[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return address;
}

// Accepts 1 to 8 hex digits so the value fits in 32 bits; for example, "80" gives 128.
std::optional<unsigned> parse_hex(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

bool interface_up(const std::string& ifname) {
  const auto info = plat_netif_get(ifname);
  return info && info->up;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> interface_ipv4(const std::string& ifname) {
  if (ifname.empty()) return std::nullopt;
  const auto info = plat_netif_get(ifname);
  // A down interface, or an IPv4 value of 0, counts as having no address. The host-order value is
  // split with the high byte first.
  if (!info || !info->up || info->ipv4 == 0) return std::nullopt;
  return std::array<uint8_t, 4>{static_cast<uint8_t>(info->ipv4 >> 24), static_cast<uint8_t>(info->ipv4 >> 16),
                                static_cast<uint8_t>(info->ipv4 >> 8), static_cast<uint8_t>(info->ipv4)};
}

std::optional<std::array<uint8_t, 16>> preferred_ipv6(std::string_view if_inet6, std::string_view ifname) {
  std::istringstream lines{std::string(if_inet6)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, index, prefix, scope, flags, name;
    // Lines with fewer than six fields, or for another interface (exact, case-sensitive name), are
    // skipped rather than ending the search.
    if (!(fields >> address >> index >> prefix >> scope >> flags >> name) || name != ifname) continue;
    const auto parsed = parse_address(address);
    const auto scope_value = parse_hex(scope);
    const auto flag_value = parse_hex(flags);
    // A field that does not parse skips only that line; later lines are still checked.
    if (!parsed || !scope_value || !flag_value) continue;
    if (*scope_value == kScopeLink || (*flag_value & kNotPreferred) != 0) continue;
    return parsed;
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 16>> interface_ipv6(const std::string& ifname) {
  if (ifname.empty() || !interface_up(ifname)) return std::nullopt;
  // The whole file is read into memory before parsing. A missing or unreadable file gives no
  // address.
  std::ifstream file("/proc/net/if_inet6");
  if (!file) return std::nullopt;
  const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return preferred_ipv6(table, ifname);
}

}  // namespace vexa::mdns
