// The EtherNet/IP adapter of the process: the configured device as an
// EtherNet/IP adapter device (CIP target) on our stack (stacks/enip). This is
// the shell: the handle and images, the stack with the adapter's hooks
// (adapters/ethernetip/ethernetip_adapter.h), the sockets and the thread
// "ethernet_ip".
#pragma once

#include <cstdint>
#include <string>

#include "adapters/adapter.h"

struct vx_ethernetip_settings_t {
  std::string qos_file = "./enip_qos.cfg";  // where the QoS values are kept
  uint16_t encap_port = 44818;             // encapsulation, TCP and UDP
  uint16_t io_port = 2222;                 // class-1 I/O, UDP
};

// Settings for a later start (from the environment at the process's start).
void vx_ethernetip_configure(const vx_ethernetip_settings_t& settings);

// Starts the adapter: logs "Starting EtherNet/IP adapter", allocates the
// zeroed images and starts the thread "ethernet_ip" (priority 5), which
// starts the stack, opens its sockets and then runs it. The first call that
// succeeds starts everything; later calls return the same handle. nullptr
// (activation then fails) without an EtherNet/IP bus configuration, or when
// two assembly ids are the same instance after the cut to 8 bits or one is
// instance 0 (logged, naming the configured ids). The command line's
// interface may be given by name or by decimal index.
vx_adapter_t* vx_ethernetip_start(vx_device_t* device, const vx_busconf_t* config);
