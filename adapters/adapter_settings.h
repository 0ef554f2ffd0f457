// What a start operation gets from the process besides the device and its
// bus configuration: the settings read once at start-up (app/env_settings.h)
// and handed to activation (vx_activation_configure in adapters/vx_activate.h).
#pragma once

#include <cstdint>
#include <string>

#include "rpc/tcp_transport.h"

struct vx_ethernetip_settings_t {
  std::string qos_file = "./enip_qos.cfg";  // where the QoS values are kept
  uint16_t encap_port = 44818;             // encapsulation, TCP and UDP
  uint16_t io_port = 2222;                 // class-1 I/O, UDP
};

struct vx_profinet_settings_t {
  std::string sim_socket;  // the controller simulator's Unix socket; empty: none
  // The network settings file: the permanent station name and IP suite go
  // there; the whole station name and the I&M1-4 records a controller wrote
  // go into files beside it ("<file>.station-name", "<file>.im1" ...).
  // Empty: the settings' values alone, no I&M record kept.
  std::string settings_file;
};

// Dead-peer detection on a Modbus master's connection: keep-alive probes
// after 5 s of silence, one a second, and TCP_USER_TIMEOUT 8 s (data or
// probes unacknowledged that long end the connection). A master that
// vanished (link down, power lost) or that stopped reading its replies is
// dropped after about 8 s, and the port listens again; a live master that
// merely pauses answers the probes and keeps its connection.
inline constexpr vx::rpc::KeepAlive kModbusDefaultKeepAlive{true, 5, 1, 3, 8000};

struct vx_modbus_settings_t {
  vx::rpc::KeepAlive keep_alive = kModbusDefaultKeepAlive;
  // The model web endpoint's port, announced as TXT "model-port".
  uint16_t model_port = 8080;
};

struct vx_adapter_settings_t {
  // The network interface of the command line (PROFINET: one name or three,
  // comma-separated; EtherNet/IP: a name or a decimal index); empty: none.
  std::string interface_name;
  vx_ethernetip_settings_t ethernetip;
  vx_profinet_settings_t profinet;
  vx_modbus_settings_t modbus;
};
