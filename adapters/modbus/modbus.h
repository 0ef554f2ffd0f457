// The Modbus adapter: the configured device as a Modbus TCP server whose
// holding registers carry every input signal, output signal and parameter
// (layout: adapters/modbus/modbus_registers.h; access and connection state:
// adapters/modbus/modbus_adapter.h). This is the process-wide start.
#pragma once

#include "adapters/adapter.h"
#include "rpc/tcp_transport.h"

// The first call that succeeds announces "_modbus._tcp.local." over mDNS
// (TXT model-port = the model web endpoint's port, VEXA_HTTP_PORT or 8080,
// and model-path = /model.json), builds the register table and the two
// images (zero-filled), and starts the server engine (thread "tMbSlave") on
// the configured port; every later call returns the same handle and starts
// nothing (a later device description is not served). Refused (nullptr,
// with an ERROR line) without a Modbus bus configuration or with port 0.
// The unit id 0 becomes 2; the server answers every unit id anyway.
vx_adapter_t* vx_modbus_start(vx_device_t* device, const vx_busconf_t* config);

// The dead-peer detection for the masters of the server started later
// (mb::kDefaultKeepAlive unless set); called at start-up.
void vx_modbus_configure(const vx::rpc::KeepAlive& keep_alive);
