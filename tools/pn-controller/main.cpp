// vexa-pn-controller: plays the PROFINET IO controller of a running vexa-core
// through its controller simulator's socket.
#include "pn_client.h"

int main(int argc, char** argv) { return vexa::pn::cli_main(argc, argv); }
