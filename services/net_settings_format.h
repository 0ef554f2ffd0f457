// Internal to the settings module: the key handler that turns one
// (section, key, value) of the file into a field, the value conversions it
// uses, and the writer's text of the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/net_settings.h"

namespace vx::net_settings_detail {

// The longest leading decimal, octal (leading 0) or hexadecimal (leading 0x)
// number of `text`, 0 when it starts with none; nullopt when that number does
// not fit 32 bits.
std::optional<uint32_t> parse_version(std::string_view text);

// Exactly "true" or "false".
std::optional<bool> parse_dhcp(std::string_view text);

// A dotted-decimal IPv4 address, in network byte order.
std::optional<uint32_t> parse_ipv4(const char* text);

// "%hhu.%hhu.%hhu.%hhu", first octet first.
std::string format_ipv4(uint32_t address);

// Applies one pair read from the file to `settings` without touching
// `changed`. Returns 1 when the section and key name a field (even when the
// value did not convert and the field kept its value), 0 otherwise.
int apply_key(net_settings_t& settings, const char* section, const char* key, const char* value);

// The file as the writer lays it out: sections general, network, snmp, one
// key line each, commented out with ";" where the value is the default.
std::string render(const net_settings_t& settings);

}  // namespace vx::net_settings_detail
