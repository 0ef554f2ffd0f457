// Settings read from the environment at start: ports, addresses, file paths
// and the host link's dead-peer detection, each defaulting to the system's
// standard value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/adapter_settings.h"
#include "rpc/tcp_transport.h"

struct vx_env_settings_t {
  uint16_t rpc_port = 5150;                // VEXA_RPC_PORT
  std::string rpc_address = "0.0.0.0";     // VEXA_RPC_ADDRESS
  uint16_t http_port = 8080;               // VEXA_HTTP_PORT
  std::string http_address = "0.0.0.0";    // VEXA_HTTP_ADDRESS
  std::string settings_file = "INFO";      // VEXA_SETTINGS_FILE
  std::string qos_file = "./enip_qos.cfg";  // VEXA_QOS_FILE
  uint16_t enip_port = 44818;              // VEXA_ENIP_PORT: EtherNet/IP encapsulation, TCP and UDP
  uint16_t enip_io_port = 2222;            // VEXA_ENIP_IO_PORT: EtherNet/IP class-1 I/O, UDP
  std::string pn_sim_socket;               // VEXA_PN_SIM_SOCKET: PROFINET controller simulator socket; empty: off
  // Used while the host has the watchdog enabled: VEXA_HOST_KEEPALIVE_IDLE,
  // VEXA_HOST_KEEPALIVE_INTERVAL (seconds), VEXA_HOST_KEEPALIVE_COUNT,
  // VEXA_HOST_USER_TIMEOUT_MS.
  vx::rpc::KeepAlive keep_alive;
  // Always on for a Modbus master's connection: VEXA_MODBUS_KEEPALIVE_IDLE,
  // VEXA_MODBUS_KEEPALIVE_INTERVAL (seconds), VEXA_MODBUS_KEEPALIVE_COUNT,
  // VEXA_MODBUS_USER_TIMEOUT_MS.
  vx::rpc::KeepAlive modbus_keep_alive = kModbusDefaultKeepAlive;
};

// Reads the settings; on a malformed value writes a message naming the
// variable to `error` and returns nullopt.
std::optional<vx_env_settings_t> vx_env_settings_load(std::string* error);

// Parses a TCP/UDP port number 1..65535 written in decimal.
std::optional<uint16_t> vx_parse_port(const char* text);

// Parses a decimal number in [min, max].
std::optional<uint32_t> vx_parse_number(const char* text, uint32_t min, uint32_t max);

// True for an IPv4 address in dotted-decimal form.
bool vx_is_ipv4_address(const char* text);
