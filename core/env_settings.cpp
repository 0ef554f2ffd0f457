/*
 * Builds the start-up settings from the environment. An unset or empty variable keeps the struct
 * default. A set port must parse as decimal 1..65535, or loading fails.
 */
#include "core/env_settings.h"

#include <cerrno>
#include <cstdlib>

std::optional<uint16_t> vx_parse_port(const char* text) {
  // Requiring a leading digit rejects what strtoul would otherwise accept, such as " 80" or "+80".
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<vx_env_settings_t> vx_env_settings_load(std::string* error) {
  vx_env_settings_t settings;
  if (const char* port = std::getenv("VEXA_RPC_PORT"); port && *port) {
    auto parsed = vx_parse_port(port);
    if (!parsed) {
      if (error) *error = std::string("VEXA_RPC_PORT: not a port number: \"") + port + "\"";
      return std::nullopt;
    }
    settings.rpc_port = *parsed;
  }
  if (const char* file = std::getenv("VEXA_SETTINGS_FILE"); file && *file) settings.settings_file = file;
  return settings;
}
