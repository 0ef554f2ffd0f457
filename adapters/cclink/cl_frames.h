// Frames of CC-Link IE Field Basic: the cyclic request and response, and the
// SLMP request header, answer header and error answer. Parsing checks every
// fixed field; building writes whole frames. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "adapters/cclink/cl_wire.h"

namespace cl {

// A cyclic request that passed every check of its layout (a view of the
// datagram, valid while the datagram is).
struct CyclicRequest {
  uint16_t protocol_version = 0;
  uint16_t notification_bits = 0;
  const uint8_t* master_clock = nullptr;  // 8 bytes
  uint32_t master_ip = 0;
  uint8_t group = 0;
  uint16_t sequence = 0;
  uint16_t timeout_value = 0;
  uint16_t timeout_count = 0;
  uint16_t parameter_id = 0;
  uint16_t total_stations = 0;  // n, 1 to 16
  uint16_t cyclic_state = 0;    // bit s-1: station s is in data exchange
  const uint8_t* frame = nullptr;

  // Station table entry of station s (1..n).
  uint32_t station_ip(unsigned s) const { return get32(frame + req::kStationTable + 4 * (s - 1)); }
  bool station_active(unsigned s) const { return s >= 1 && s <= 16 && ((cyclic_state >> (s - 1)) & 1) != 0; }
  // RWw (64 bytes) and RY (8 bytes) of station s (1..n).
  const uint8_t* rww(unsigned s) const { return frame + req::kStationTable + 4 * total_stations + kRwwBytes * (s - 1); }
  const uint8_t* ry(unsigned s) const {
    return frame + req::kStationTable + (4 + kRwwBytes) * total_stations + kRyBytes * (s - 1);
  }
};

// False for anything that is not a well-formed cyclic request (the source
// address is checked by the caller).
bool parse_cyclic_request(std::span<const uint8_t> datagram, CyclicRequest* out);

// Writes the parts of a cyclic response for `stations` stations that never
// change (subheader, routing, data length, protocol version 2, offset,
// identity) and zeroes the rest.
void init_cyclic_response(uint8_t* frame, unsigned stations, uint16_t vendor_code, uint32_t model_code,
                          uint16_t equipment_ver);
// The per-response fields.
struct ResponseFields {
  uint16_t cyclic_end_code = kCyclicOk;
  uint16_t app_status = 1;
  uint16_t error_code = 0;
  uint32_t local_info = 0;
  uint32_t slave_ip = 0;
  uint8_t group = 0;
  uint16_t sequence = 0;
};
void set_cyclic_response_fields(uint8_t* frame, const ResponseFields& fields);

// An SLMP request whose header passed its checks.
struct SlmpRequest {
  uint16_t serial = 0;
  uint16_t command = 0;
  uint16_t subcommand = 0;
  std::span<const uint8_t> frame;  // the whole datagram
};
bool parse_slmp_request(std::span<const uint8_t> datagram, SlmpRequest* out);

// Answer header for an answer of `total` bytes; returns 15.
size_t put_slmp_answer_header(uint8_t* out, uint16_t serial, uint16_t end_code, size_t total);
// The 24-byte error answer; returns 24.
size_t put_slmp_error_answer(uint8_t* out, uint16_t serial, uint16_t end_code, uint16_t command,
                             uint16_t subcommand);

// MAC addresses travel last octet first.
inline void put_mac_reversed(uint8_t* out, const uint8_t* mac) {
  for (int i = 0; i < 6; ++i) out[i] = mac[5 - i];
}
inline void get_mac_reversed(uint8_t* mac, const uint8_t* in) {
  for (int i = 0; i < 6; ++i) mac[i] = in[5 - i];
}

}  // namespace cl
