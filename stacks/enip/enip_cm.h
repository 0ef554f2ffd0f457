// The Connection Manager's services: Forward_Open (0x54), Large_Forward_Open
// (0x5B) and Forward_Close (0x4E); their requests' fields and their success
// and failure replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stacks/enip/enip_cip.h"
#include "stacks/enip/enip_epath.h"

namespace enip {

// Extended status of a failed connection service (general status 0x01).
constexpr uint16_t kExtConnectionInUse = 0x0100;  // also a duplicate Forward_Open
constexpr uint16_t kExtOwnershipConflict = 0x0106;
constexpr uint16_t kExtConnectionNotFound = 0x0107;
constexpr uint16_t kExtInvalidNetworkParameter = 0x0108;
constexpr uint16_t kExtInvalidConnectionSize = 0x0109;
constexpr uint16_t kExtNotConfigured = 0x0110;
constexpr uint16_t kExtRpiNotSupported = 0x0111;
constexpr uint16_t kExtOutOfConnections = 0x0113;
constexpr uint16_t kExtVendorOrProductMismatch = 0x0114;
constexpr uint16_t kExtDeviceTypeMismatch = 0x0115;
constexpr uint16_t kExtRevisionMismatch = 0x0116;
constexpr uint16_t kExtInvalidApplicationPath = 0x0117;
constexpr uint16_t kExtInvalidConfigurationPath = 0x0118;
constexpr uint16_t kExtNonListenOnlyNotOpened = 0x0119;
constexpr uint16_t kExtInvalidOTSize = 0x0127;
constexpr uint16_t kExtInvalidTOSize = 0x0128;
constexpr uint16_t kExtConnectionTimedOut = 0x0203;
constexpr uint16_t kExtInvalidSegment = 0x0315;

// Connection type of the network connection parameters.
constexpr uint8_t kConnTypeNull = 0;
constexpr uint8_t kConnTypeMulticast = 1;
constexpr uint8_t kConnTypePointToPoint = 2;

// One direction's network connection parameters (16 bits in Forward_Open,
// 32 in Large_Forward_Open).
struct NetworkParams {
  bool redundant_owner = false;
  uint8_t type = 0;      // kConnType*
  uint8_t priority = 0;  // 0 low, 1 high, 2 scheduled, 3 urgent
  bool variable = false;
  uint16_t size = 0;  // bytes, 9 bits (16-bit form) or 16 bits (32-bit form)
};
NetworkParams decode_network_params(uint32_t raw, bool large);
uint32_t encode_network_params(const NetworkParams& p, bool large);

struct ForwardOpen {
  bool large = false;
  uint8_t priority_tick = 0;
  uint8_t timeout_ticks = 0;
  uint32_t ot_connection_id = 0;
  uint32_t to_connection_id = 0;
  uint16_t connection_serial = 0;
  uint16_t originator_vendor_id = 0;
  uint32_t originator_serial = 0;
  uint8_t timeout_multiplier = 0;
  uint32_t ot_rpi_us = 0;
  uint32_t ot_params_raw = 0;
  NetworkParams ot;
  uint32_t to_rpi_us = 0;
  uint32_t to_params_raw = 0;
  NetworkParams to;
  uint8_t transport = 0;  // transport class and trigger
  std::span<const uint8_t> path_bytes;
  Epath path;

  uint8_t transport_class() const { return transport & 0x0F; }
  uint8_t production_trigger() const { return (transport >> 4) & 0x07; }  // 0 cyclic, 1 change of state, 2 application
  bool server_direction() const { return (transport & 0x80) != 0; }
};

// The service's data (after its path), `large` for Large_Forward_Open.
// Fields are filled as far as they could be read, so that a failure reply
// still carries the serial numbers. Status: {kCipNotEnoughData} when the
// fixed fields or the connection path are cut short, {kCipTooMuchData} for
// bytes after the path, {kCipConnectionFailure, kExtInvalidSegment} for a
// malformed connection path.
CipStatus parse_forward_open(std::span<const uint8_t> data, bool large, ForwardOpen* out);

// The connection's time-out: RPI × 4 << multiplier (multiplier 0..7; 0 for
// a multiplier beyond that, which the caller refuses).
uint64_t connection_timeout_us(uint32_t rpi_us, uint8_t multiplier);

// Whole Message Router responses to the request's service (0x54 or 0x5B).
size_t build_forward_open_success(std::span<uint8_t> out, const ForwardOpen& request, uint32_t ot_connection_id,
                                  uint32_t to_connection_id, uint32_t ot_api_us, uint32_t to_api_us);
// The status, its extended word (when not 0), the serial numbers and the
// remaining path size.
size_t build_forward_open_failure(std::span<uint8_t> out, const ForwardOpen& request, CipStatus status,
                                  uint8_t remaining_path_words = 0);

struct ForwardClose {
  uint8_t priority_tick = 0;
  uint8_t timeout_ticks = 0;
  uint16_t connection_serial = 0;
  uint16_t originator_vendor_id = 0;
  uint32_t originator_serial = 0;
  std::span<const uint8_t> path_bytes;
  Epath path;
};
// As parse_forward_open.
CipStatus parse_forward_close(std::span<const uint8_t> data, ForwardClose* out);
size_t build_forward_close_success(std::span<uint8_t> out, const ForwardClose& request);
size_t build_forward_close_failure(std::span<uint8_t> out, const ForwardClose& request, CipStatus status,
                                   uint8_t remaining_path_words = 0);

}  // namespace enip
