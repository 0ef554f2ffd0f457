// vexa-enip-scanner's command line: subcommands list-identity,
// list-services, list-interfaces, get, set, get-all, reset and io. Exit
// status 0 done, 1 the device did not answer or refused, 2 bad command line.
#pragma once

#include <ostream>

namespace vexa::eips {

int cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vexa::eips
