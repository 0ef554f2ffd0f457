// The EtherNet/IP adapter of the process: the configured device as an
// EtherNet/IP adapter device (CIP target) on our stack (stacks/enip). This is
// the shell: the handle and images, the stack with the adapter's hooks
// (adapters/ethernetip/ethernetip_adapter.h), the sockets and the thread
// "ethernet_ip".
#pragma once

#include "adapters/adapter.h"

// Starts the adapter: logs "Starting EtherNet/IP adapter", allocates the
// zeroed images and starts the thread "ethernet_ip" (priority 5), which
// starts the stack on `settings.ethernetip` (ports, QoS file) and the
// interface `settings.interface_name` (a name or a decimal index), opens its
// sockets and then runs it on `clock`. The first call that succeeds starts
// everything; later calls return the same handle. nullptr (activation then
// fails) without an EtherNet/IP bus configuration, or when two assembly ids
// are the same instance after the cut to 8 bits or one is instance 0
// (logged, naming the configured ids).
vx_adapter_t* vx_ethernetip_start(vx_device_t* device, const vx_busconf_t* config,
                                  const vx_adapter_settings_t& settings, vexa::plat::Clock& clock);
