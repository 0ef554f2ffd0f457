// The Modbus adapter: the configured device as a Modbus TCP server whose
// holding registers carry every input signal, output signal and parameter
// (layout: adapters/modbus/modbus_registers.h; access and connection state:
// adapters/modbus/modbus_adapter.h). This is the process-wide start.
#pragma once

#include "adapters/adapter.h"

// The first call that succeeds announces "_modbus._tcp.local." over mDNS on
// `settings.interface_name` (TXT model-port = `settings.modbus.model_port`,
// the model web endpoint's port, and model-path = /model.json), builds the
// register table and the two images (zero-filled), and starts the server
// engine (thread "tMbSlave", its time on `clock`, its masters' connections
// watched with `settings.modbus.keep_alive`) on the configured port; every
// later call returns the same handle and starts nothing (a later device
// description is not served). Refused (nullptr, with an ERROR line) without
// a Modbus bus configuration or with port 0. The unit id 0 becomes 2; the
// server answers every unit id anyway.
vx_adapter_t* vx_modbus_start(vx_device_t* device, const vx_busconf_t* config, const vx_adapter_settings_t& settings,
                              vexa::plat::Clock& clock);
