/*
 * Converts between net_settings_t and the ini text of the settings file. apply_key sets one field
 * from a section, key and value. A value that does not parse leaves the field as it was but still
 * returns 1; only an unknown section and key pair returns 0. render writes the whole record in a
 * fixed order of sections and keys, and puts ';' in front of each line whose value equals the
 * default.
 */
#include "services/net_settings_format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vx::net_settings_detail {
namespace {

constexpr size_t kValueBuffer = NET_SETTINGS_TEXT_MAX + 1;  // value texts are cut to 79 characters

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above any base, so a character that is not a digit ends parse_version's loop.
  return 99;
}

std::string_view text_of(const net_settings_text_t& text) {
  // strnlen is bounded by the array, so a field with no zero byte still gives at most 80
  // characters.
  return {text.data(), strnlen(text.data(), text.size())};
}

// The value text as written: at most 79 characters, and never past a line
// break, which would otherwise start a line of its own in the file.
std::string value_text(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string_view::npos) text = text.substr(0, end);
  // kValueBuffer - 1 is 79, which matches NET_SETTINGS_TEXT_MAX.
  return std::string(text.substr(0, std::min(text.size(), kValueBuffer - 1)));
}

void append_line(std::string& out, bool is_default, const char* key, std::string_view value) {
  if (is_default) out += ';';
  out += key;
  out += " = ";
  out += value_text(value);
  out += '\n';
}

}  // namespace

std::optional<uint32_t> parse_version(std::string_view text) {
  unsigned base = 10;
  size_t pos = 0;
  // Picks the base from a prefix: "0x" followed by a hex digit gives hex, a leading 0 gives octal,
  // anything else decimal; "0x" alone takes the octal branch and reads 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() > 2 &&
      digit_value(text[2]) < 16) {
    base = 16;
    pos = 2;
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = digit_value(text[pos]);
    // Reading stops at the first character outside the base and keeps what was read: "12abc" gives
    // 12, "09" gives 0, and "" gives 0 rather than nullopt.
    if (digit >= static_cast<int>(base)) break;
    value = value * base + static_cast<unsigned>(digit);
    // The 64-bit value checked at every step cannot wrap: at most UINT32_MAX × 16 + 15 before the
    // check.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<bool> parse_dhcp(std::string_view text) {
  // Only the exact lowercase words are accepted.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<uint32_t> parse_ipv4(const char* text) {
  in_addr address{};
  // The address comes back already in network byte order; memcpy keeps that byte layout in the
  // u32.
  if (inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, &address, sizeof value);
  return value;
}

std::string format_ipv4(uint32_t address) {
  unsigned char octets[4];
  // Bytes in memory order put the first octet first, matching net_settings_ipv4.
  std::memcpy(octets, &address, sizeof octets);
  char buffer[kValueBuffer];
  std::snprintf(buffer, sizeof buffer, "%hhu.%hhu.%hhu.%hhu", octets[0], octets[1], octets[2], octets[3]);
  return buffer;
}

int apply_key(net_settings_t& settings, const char* section, const char* key, const char* value) {
  const std::string_view sect(section);
  const std::string_view name(key);
  // Both helpers return 1 whether or not the value was used, so a bad value is ignored without
  // being reported as an unknown key.
  auto address = [&](uint32_t& field) {
    if (auto parsed = parse_ipv4(value)) field = *parsed;
    return 1;
  };
  auto text = [&](net_settings_text_t& field) {
    field = net_settings_text(value);
    return 1;
  };
  if (sect == "general") {
    if (name == "version") {
      if (auto parsed = parse_version(value)) settings.version = *parsed;
      return 1;
    }
  } else if (sect == "network") {
    if (name == "dhcp") {
      if (auto parsed = parse_dhcp(value)) settings.dhcp = *parsed;
      return 1;
    }
    if (name == "ipaddr") return address(settings.ipaddr);
    if (name == "netmask") return address(settings.netmask);
    if (name == "gateway") return address(settings.gateway);
    if (name == "nameserver") return address(settings.nameserver);
    if (name == "hostname") return text(settings.hostname);
    if (name == "mdnsname") return text(settings.mdnsname);
  } else if (sect == "snmp") {
    if (name == "syscontact") return text(settings.syscontact);
    if (name == "sysname") return text(settings.sysname);
    if (name == "syslocation") return text(settings.syslocation);
  }
  // Also reached for an unknown key in a known section.
  return 0;
}

std::string render(const net_settings_t& s) {
  // A default-constructed record, built once, that decides which lines are written as defaults.
  static const net_settings_t d{};
  char version[kValueBuffer];
  // Always written in decimal, although parse_version also reads hex and octal.
  std::snprintf(version, sizeof version, "%u", s.version);

  std::string out;
  out += "[general]\n";
  append_line(out, s.version == d.version, "version", version);
  out += "\n";
  out += "[network]\n";
  append_line(out, s.dhcp == d.dhcp, "dhcp", s.dhcp ? "true" : "false");
  append_line(out, s.ipaddr == d.ipaddr, "ipaddr", format_ipv4(s.ipaddr));
  append_line(out, s.netmask == d.netmask, "netmask", format_ipv4(s.netmask));
  append_line(out, s.gateway == d.gateway, "gateway", format_ipv4(s.gateway));
  append_line(out, s.nameserver == d.nameserver, "nameserver", format_ipv4(s.nameserver));
  // Texts are compared up to their zero byte, so trailing bytes after it never make a value count
  // as changed.
  append_line(out, text_of(s.hostname) == text_of(d.hostname), "hostname", text_of(s.hostname));
  append_line(out, text_of(s.mdnsname) == text_of(d.mdnsname), "mdnsname", text_of(s.mdnsname));
  out += "\n";
  out += "[snmp]\n";
  append_line(out, text_of(s.syscontact) == text_of(d.syscontact), "syscontact", text_of(s.syscontact));
  append_line(out, text_of(s.sysname) == text_of(d.sysname), "sysname", text_of(s.sysname));
  append_line(out, text_of(s.syslocation) == text_of(d.syslocation), "syslocation", text_of(s.syslocation));
  out += "\n";
  return out;
}

}  // namespace vx::net_settings_detail
