// The command line of vexa-host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa::tool {

struct Options {
  std::string description_file;
  std::string host = "127.0.0.1";
  uint16_t port = 5150;
  std::optional<std::string> inputs_hex;
  bool show_outputs = false;
  bool verbose = false;
  std::optional<uint64_t> cycles;
  std::optional<std::chrono::milliseconds> duration;
  bool activate = true;
  // --export-device-files DIR: write the device description files there
  // instead of talking to a core.
  std::optional<std::string> export_dir;
  uint32_t reconnect_limit = 10;  // failed reconnect attempts in a row before giving up
  bool help = false;
  bool version = false;
};

struct OptionsResult {
  std::optional<Options> options;
  std::string error;  // when options is absent
};

// `args` without the program name; `env_port` is VEXA_RPC_PORT (or null).
OptionsResult parse_options(std::span<const std::string_view> args, const char* env_port);

std::string usage_text();

}  // namespace vexa::tool
