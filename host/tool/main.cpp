// vexa-host: brings a device up on the core from a JSON description and
// plays the host's side of the data cycle.
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "host/tool/app.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vexa::tool::run_host_tool(args, std::getenv("VEXA_RPC_PORT"), std::cout, std::cerr);
}
