// Network settings file: the device's network identity (DHCP, IPv4 address,
// netmask, gateway, name server, host name) and a few descriptive strings,
// kept in a small ini file ("INFO" in the working directory by default) so
// that an address a fieldbus controller assigned survives a restart.
//
// One process-wide record, initialised with the defaults. Start-up loads the
// file once; the fieldbus sides get and set single values and save. Every
// operation may be called from any thread: the record is guarded by a lock,
// and a save writes a snapshot taken under it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text fields hold at most this many characters (plus a terminating zero).
inline constexpr size_t NET_SETTINGS_TEXT_MAX = 79;
using net_settings_text_t = std::array<char, NET_SETTINGS_TEXT_MAX + 1>;

// A zero-terminated text field from `text`: cut at its first zero byte and
// after NET_SETTINGS_TEXT_MAX characters.
constexpr net_settings_text_t net_settings_text(std::string_view text) {
  net_settings_text_t out{};
  for (size_t i = 0; i < text.size() && i < NET_SETTINGS_TEXT_MAX && text[i] != '\0'; ++i) out[i] = text[i];
  return out;
}

// An IPv4 address in network byte order: the first octet in the
// lowest-addressed byte of the u32.
constexpr uint32_t net_settings_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if constexpr (std::endian::native == std::endian::little) {
    return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
  } else {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
  }
}

struct net_settings_t {
  std::string path;        // the file given to net_settings_load; save writes it
  bool changed = false;    // set by a setter that changed a value; never cleared
  uint32_t version = 1;    // stored and written back, not interpreted
  bool dhcp = true;
  uint32_t ipaddr = net_settings_ipv4(0, 0, 0, 0);
  uint32_t netmask = net_settings_ipv4(255, 255, 255, 0);
  uint32_t gateway = net_settings_ipv4(192, 168, 0, 1);
  uint32_t nameserver = net_settings_ipv4(192, 168, 0, 1);
  net_settings_text_t hostname = net_settings_text("vexa");
  net_settings_text_t mdnsname = net_settings_text("vexa");
  net_settings_text_t syscontact = net_settings_text("");
  net_settings_text_t sysname = net_settings_text("Vexa");
  net_settings_text_t syslocation = net_settings_text("");

  bool operator==(const net_settings_t&) const = default;
};

// Remembers `path` and reads the file; a missing or unreadable file, unknown
// keys and values that do not convert leave the values as they are. Never
// marks the settings as changed. Always returns 0.
int net_settings_load(std::string_view path);

// Writes the file if any setter changed a value since start: 0 on success
// (or when there was nothing to write), -1 when the file could not be
// written. The file is replaced atomically: a failed save leaves the earlier
// file as it was.
int net_settings_save();

// Per field: get the value, set it (marks the settings changed only when the
// value differs), reset it to its default (without marking a change).
// Addresses are in network byte order. Texts are returned as copies, so a
// concurrent set never tears them; a set keeps at most 79 characters.
uint32_t net_settings_get_version();
void net_settings_set_version(uint32_t value);
void net_settings_reset_version();

bool net_settings_get_dhcp();
void net_settings_set_dhcp(bool value);
void net_settings_reset_dhcp();

uint32_t net_settings_get_ipaddr();
void net_settings_set_ipaddr(uint32_t value);
void net_settings_reset_ipaddr();

uint32_t net_settings_get_netmask();
void net_settings_set_netmask(uint32_t value);
void net_settings_reset_netmask();

uint32_t net_settings_get_gateway();
void net_settings_set_gateway(uint32_t value);
void net_settings_reset_gateway();

uint32_t net_settings_get_nameserver();
void net_settings_set_nameserver(uint32_t value);
void net_settings_reset_nameserver();

std::string net_settings_get_hostname();
void net_settings_set_hostname(std::string_view value);
void net_settings_reset_hostname();

std::string net_settings_get_mdnsname();
void net_settings_set_mdnsname(std::string_view value);
void net_settings_reset_mdnsname();

std::string net_settings_get_syscontact();
void net_settings_set_syscontact(std::string_view value);
void net_settings_reset_syscontact();

std::string net_settings_get_sysname();
void net_settings_set_sysname(std::string_view value);
void net_settings_reset_sysname();

std::string net_settings_get_syslocation();
void net_settings_set_syslocation(std::string_view value);
void net_settings_reset_syslocation();
