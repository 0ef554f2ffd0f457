// The mock adapter: no network, only a 4 ms timer that drives the
// host's data cycle. Its output image holds 0x55 in every byte for ever; its
// input image starts as 0xAA and then holds the host's last frame. Engine and
// shell: adapters/mock/mock_engine.h; this is the process-wide start.
#pragma once

#include "adapters/adapter.h"
#include "platform/plat_clock.h"

// Prints "Starting mock adapter\n" on standard output. The first call creates
// the semaphore, the thread "mock" (priority 5) and the 4000 us periodic
// timer on `clock` (on a FakeClock there is no thread: the data cycle runs
// only when the test advances the clock), and the images; every later call
// returns the same handle. `device`, `config` and `settings` are not used.
vx_adapter_t* vx_mock_start(vx_device_t* device, const vx_busconf_t* config, const vx_adapter_settings_t& settings,
                            vexa::plat::Clock& clock);

namespace vx {
// Tests only: the next vx_mock_start builds fresh images with the current
// sizes (for a fresh model). The thread and the timer exist once per process
// and keep running.
void mock_reset_for_tests();
}  // namespace vx
