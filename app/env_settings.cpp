/*
 * Reads the process's settings from VEXA_ environment variables and checks each one: ports must be
 * 1 to 65535, addresses dotted IPv4, and keep-alive values within fixed ranges. A variable that is
 * unset or empty leaves its default in vx_env_settings_t untouched. The checks run in a fixed
 * order and stop at the first bad value, whose refusal text goes to `error` when one is given. The
 * file and socket paths are taken as they stand, and only when every check passed.
 */
#include "app/env_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

std::optional<uint32_t> vx_parse_number(const char* text, uint32_t min, uint32_t max) {
  // The first character must be a digit, which strtoull alone does not require: it skips leading
  // blanks and accepts a sign, so "-1" would wrap to a huge value.
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Overflow, trailing text and out-of-range values are each refused, with inclusive bounds: for 1
  // to 65535, "8080" passes while "8080x", "0" and "70000" do not.
  if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint16_t> vx_parse_port(const char* text) {
  const auto value = vx_parse_number(text, 1, 65535);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

bool vx_is_ipv4_address(const char* text) {
  in_addr addr{};
  // inet_pton returns 1 only for a dotted-quad IPv4 address, so host names are refused.
  return text && ::inet_pton(AF_INET, text, &addr) == 1;
}

namespace {

// The value of `name` when it is set and not empty.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}

std::string refusal(const char* name, const char* what, const char* value) {
  return std::string(name) + ": not " + what + ": \"" + value + "\"";
}

template <typename T>
bool read_number(const char* name, uint32_t min, uint32_t max, T& out, std::string* error) {
  const char* text = setting(name);
  if (!text) return true;
  const auto value = vx_parse_number(text, min, max);
  if (!value) {
    if (error) {
      *error = refusal(name, "a number", text) + " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    }
    return false;
  }
  out = static_cast<T>(*value);
  return true;
}

bool read_port(const char* name, uint16_t& out, std::string* error) {
  const char* text = setting(name);
  if (!text) return true;
  const auto value = vx_parse_port(text);
  if (!value) {
    if (error) *error = refusal(name, "a port number", text);
    return false;
  }
  out = *value;
  return true;
}

bool read_address(const char* name, std::string& out, std::string* error) {
  const char* text = setting(name);
  if (!text) return true;
  if (!vx_is_ipv4_address(text)) {
    if (error) *error = refusal(name, "an IPv4 address", text);
    return false;
  }
  out = text;
  return true;
}

// VEXA_<who>_KEEPALIVE_IDLE, _KEEPALIVE_INTERVAL, _KEEPALIVE_COUNT and
// VEXA_<who>_USER_TIMEOUT_MS.
bool read_keep_alive(const std::string& who, vx::rpc::KeepAlive& ka, std::string* error) {
  const std::string p = "VEXA_" + who;
  // The && chain stops at the first refused variable, so `error` names that one; for example,
  // COUNT set to 200 gives "...: not a number: "200" (1 to 127)".
  return read_number((p + "_KEEPALIVE_IDLE").c_str(), 1, 3600, ka.idle_s, error) &&
         read_number((p + "_KEEPALIVE_INTERVAL").c_str(), 1, 3600, ka.interval_s, error) &&
         read_number((p + "_KEEPALIVE_COUNT").c_str(), 1, 127, ka.count, error) &&
         read_number((p + "_USER_TIMEOUT_MS").c_str(), 1, 3600000, ka.user_timeout_ms, error);
}

}  // namespace

std::optional<vx_env_settings_t> vx_env_settings_load(std::string* error) {
  vx_env_settings_t s;
  const bool ok = read_port("VEXA_RPC_PORT", s.rpc_port, error) &&
                  read_address("VEXA_RPC_ADDRESS", s.rpc_address, error) &&
                  read_port("VEXA_HTTP_PORT", s.http_port, error) &&
                  read_address("VEXA_HTTP_ADDRESS", s.http_address, error) &&
                  read_port("VEXA_ENIP_PORT", s.enip_port, error) &&
                  read_port("VEXA_ENIP_IO_PORT", s.enip_io_port, error) &&
                  read_keep_alive("HOST", s.keep_alive, error) &&
                  read_keep_alive("MODBUS", s.modbus_keep_alive, error);
  if (!ok) return std::nullopt;
  if (const char* file = setting("VEXA_SETTINGS_FILE")) s.settings_file = file;
  if (const char* file = setting("VEXA_QOS_FILE")) s.qos_file = file;
  if (const char* path = setting("VEXA_PN_SIM_SOCKET")) s.pn_sim_socket = path;
  return s;
}
