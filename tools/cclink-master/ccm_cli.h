// vexa-cclink-master's command line: subcommands search, set-ip,
// param-read, param-write, compare, comm-settings and cyclic. Exit status 0
// done, 1 the device did not answer or refused, 2 bad command line.
#pragma once

#include <ostream>

namespace vexa::ccm {

int cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vexa::ccm
