// The Profinet adapter of the process: the configured device as a PROFINET
// IO device on the Orvo stack, through the PUL (the logic:
// adapters/profinet/profinet_adapter.h). This is the glue: the handle and
// images, the stack's persistence in the network settings and its system
// port on Linux, pul_thread, DCP on the main interface and, when set, the
// controller simulator's local socket.
#pragma once

#include "adapters/adapter.h"

// Starts the adapter on the interface list `settings.interface_name`, with
// `settings.profinet` (simulator socket, settings file): configures
// the stack, plugs one module per slot, sets the outputs to their default,
// starts pul_thread (priority 15), then DCP on the main interface (the
// adapter runs without it when the raw socket cannot be opened) and the
// simulator's socket. The first call that succeeds starts everything; later
// calls return the same handle. nullptr, after "Failed to configure
// Profinet. Aborting configuration\n" or "Failed to start Profinet.\n", on
// failure.
vx_adapter_t* vx_profinet_start(vx_device_t* device, const vx_busconf_t* config,
                                const vx_adapter_settings_t& settings, vexa::plat::Clock& clock);

// The host's alarms as PROFINET diagnosis of the slot's submodule: 0, or -1
// before the adapter runs, without an alarm, or while a diagnosis is still
// outstanding (one at a time until the controller confirms it or the
// connection ends).
int32_t vx_profinet_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm);
int32_t vx_profinet_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm);
