// vexa-host from command line to exit status: 0 done or stopped, 1 the core
// refused or could not be reached, 2 bad description or command line.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace vexa::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCore = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name; `env_port` is VEXA_RPC_PORT (or null).
int run_host_tool(std::span<const std::string_view> args, const char* env_port, std::ostream& out, std::ostream& err);

}  // namespace vexa::tool
