// Settings read from the environment at start: ports, addresses and file
// paths, each defaulting to the system's standard value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct vx_env_settings_t {
  uint16_t rpc_port = 5150;                // VEXA_RPC_PORT
  std::string settings_file = "INFO";      // VEXA_SETTINGS_FILE
};

// Reads the settings; on a malformed value writes a message naming the
// variable to `error` and returns nullopt.
std::optional<vx_env_settings_t> vx_env_settings_load(std::string* error);

// Parses a TCP/UDP port number 1..65535 written in decimal.
std::optional<uint16_t> vx_parse_port(const char* text);
