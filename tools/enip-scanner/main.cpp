// vexa-enip-scanner: an EtherNet/IP scanner for trying a device without a PLC.
#include <iostream>

#include "eips_cli.h"

int main(int argc, char** argv) { return vexa::eips::cli_main(argc, argv, std::cout, std::cerr); }
