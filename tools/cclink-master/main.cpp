// vexa-cclink-master: a CC-Link IE Field Basic master and SLMP client for
// trying a device without a PLC.
#include <iostream>

#include "ccm_cli.h"

int main(int argc, char** argv) { return vexa::ccm::cli_main(argc, argv, std::cout, std::cerr); }
