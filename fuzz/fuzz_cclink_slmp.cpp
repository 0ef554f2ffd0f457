// CC-Link IE Field Basic slave, SLMP side: arbitrary datagrams (mostly on
// UDP 61451 and 45237) and time steps through a fresh engine, with
// parameters behind the callbacks; every answer must be well framed and no
// parameter callback may be asked for what the engine should have refused.
// Input format in cclink_fuzz_steps.h.
#include "fuzz/cclink_fuzz_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cclink_fuzz::run(data, size, {CL_SLMP_PORT, CL_SLMP_PORT, CL_SLMP_ALT_PORT, CL_CYCLIC_PORT});
  return 0;
}
