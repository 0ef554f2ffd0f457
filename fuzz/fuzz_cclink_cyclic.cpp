// CC-Link IE Field Basic slave, cyclic side: arbitrary datagrams (mostly on
// UDP 61450) and time steps through a fresh engine; every response must be
// a whole cyclic response or SLMP answer. Input format in cclink_fuzz_steps.h.
#include "fuzz/cclink_fuzz_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cclink_fuzz::run(data, size, {CL_CYCLIC_PORT, CL_CYCLIC_PORT, CL_CYCLIC_PORT, CL_SLMP_PORT});
  return 0;
}
