/*
 * Encodes and decodes the Connection Manager's Forward_Open, Large_Forward_Open and Forward_Close
 * messages. The parsers store each fixed field in *out before checking r.ok(), so even a short
 * request leaves the serial numbers that a failure reply echoes. They then pass the connection
 * path to read_connection_path. The builders write whole Message Router responses: success replies
 * carry no additional status, and failure replies go through put_status, which adds the extended
 * word only when it is nonzero.
 */
#include "stacks/enip/enip_cm.h"

namespace enip {

// Both forms hold the same fields. The 16-bit form has the owner flag at bit 15, type at 13–14,
// priority at 10–11, variable at 9 and a 9-bit size. The 32-bit form moves the flags to the top
// half and gives size all 16 low bits. For example, 16-bit 0x43F8 decodes as type 2 (point to
// point), priority 0, variable 1, size 0x1F8 = 504.
NetworkParams decode_network_params(uint32_t raw, bool large) {
  NetworkParams p;
  if (large) {
    p.redundant_owner = (raw >> 31) & 1;
    p.type = (raw >> 29) & 3;
    p.priority = (raw >> 26) & 3;
    p.variable = (raw >> 25) & 1;
    p.size = static_cast<uint16_t>(raw & 0xFFFF);
  } else {
    p.redundant_owner = (raw >> 15) & 1;
    p.type = (raw >> 13) & 3;
    p.priority = (raw >> 10) & 3;
    p.variable = (raw >> 9) & 1;
    p.size = static_cast<uint16_t>(raw & 0x01FF);
  }
  return p;
}

// Type and priority are masked to 2 bits so they can't spill into neighbouring fields. The 16-bit
// form also masks size to 9 bits, so a size above 511 loses its high bits.
uint32_t encode_network_params(const NetworkParams& p, bool large) {
  if (large) {
    return (uint32_t{p.redundant_owner} << 31) | (uint32_t{p.type & 3u} << 29) | (uint32_t{p.priority & 3u} << 26) |
           (uint32_t{p.variable} << 25) | p.size;
  }
  return (uint32_t{p.redundant_owner} << 15) | (uint32_t{p.type & 3u} << 13) | (uint32_t{p.priority & 3u} << 10) |
         (uint32_t{p.variable} << 9) | (p.size & 0x01FFu);
}

namespace {

// Path size (words) and path at r (Forward_Close has a reserved byte between
// them); then nothing may follow.
CipStatus read_connection_path(Reader& r, bool reserved_byte, std::span<const uint8_t>* bytes, Epath* path) {
  const size_t words = r.u8();
  if (reserved_byte) r.skip(1);
  const auto p = r.bytes(2 * words);
  // A path cut short is reported as missing data, not as a path error.
  if (!r.ok()) return {kCipNotEnoughData, 0};
  if (r.remaining() > 0) return {kCipTooMuchData, 0};
  *bytes = p;
  if (parse_epath(p, path) != kCipSuccess) return {kCipConnectionFailure, kExtInvalidSegment};
  return {};
}

void put_status(Writer& w, uint8_t service, CipStatus status) {
  // The backing word for the one-element span; put_status passes it only when the extended status
  // is nonzero.
  const uint16_t extended[1] = {status.extended};
  put_mr_response_header(w, service, status.general,
                         status.extended != 0 ? std::span<const uint16_t>(extended) : std::span<const uint16_t>());
}

}  // namespace

CipStatus parse_forward_open(std::span<const uint8_t> data, bool large, ForwardOpen* out) {
  *out = ForwardOpen{};
  out->large = large;
  Reader r(data);
  out->priority_tick = r.u8();
  out->timeout_ticks = r.u8();
  out->ot_connection_id = r.u32();
  out->to_connection_id = r.u32();
  out->connection_serial = r.u16();
  out->originator_vendor_id = r.u16();
  out->originator_serial = r.u32();
  out->timeout_multiplier = r.u8();
  // Three reserved bytes follow the time-out multiplier.
  r.skip(3);
  out->ot_rpi_us = r.u32();
  // Large_Forward_Open widens both network parameter words from 16 to 32 bits; the RPIs stay 32
  // bits in both forms.
  out->ot_params_raw = large ? r.u32() : r.u16();
  out->to_rpi_us = r.u32();
  out->to_params_raw = large ? r.u32() : r.u16();
  out->transport = r.u8();
  // This one check covers every fixed-field read above, so a short request fails here with the
  // fields read so far already stored.
  if (!r.ok()) return {kCipNotEnoughData, 0};
  out->ot = decode_network_params(out->ot_params_raw, large);
  out->to = decode_network_params(out->to_params_raw, large);
  // Forward_Open has no reserved byte between the path size and the path.
  return read_connection_path(r, false, &out->path_bytes, &out->path);
}

uint64_t connection_timeout_us(uint32_t rpi_us, uint8_t multiplier) {
  // Multipliers 0 to 7 scale the RPI by 4, 8, … 512. For example, RPI 10000 µs with multiplier 2
  // gives 10000 × 16 = 160000 µs.
  if (multiplier > 7) return 0;
  return uint64_t{rpi_us} * (4u << multiplier);
}

size_t build_forward_open_success(std::span<uint8_t> out, const ForwardOpen& q, uint32_t ot_connection_id,
                                  uint32_t to_connection_id, uint32_t ot_api_us, uint32_t to_api_us) {
  Writer w(out);
  put_mr_response_header(w, q.large ? kSvcLargeForwardOpen : kSvcForwardOpen, kCipSuccess);
  w.u32(ot_connection_id);
  w.u32(to_connection_id);
  w.u16(q.connection_serial);
  w.u16(q.originator_vendor_id);
  w.u32(q.originator_serial);
  w.u32(ot_api_us);
  w.u32(to_api_us);
  w.u8(0);  // application reply size (words)
  w.u8(0);  // reserved
  return w.result();
}

size_t build_forward_open_failure(std::span<uint8_t> out, const ForwardOpen& q, CipStatus status,
                                  uint8_t remaining_path_words) {
  Writer w(out);
  put_status(w, q.large ? kSvcLargeForwardOpen : kSvcForwardOpen, status);
  w.u16(q.connection_serial);
  w.u16(q.originator_vendor_id);
  w.u32(q.originator_serial);
  w.u8(remaining_path_words);
  w.u8(0);
  return w.result();
}

CipStatus parse_forward_close(std::span<const uint8_t> data, ForwardClose* out) {
  *out = ForwardClose{};
  Reader r(data);
  out->priority_tick = r.u8();
  out->timeout_ticks = r.u8();
  out->connection_serial = r.u16();
  out->originator_vendor_id = r.u16();
  out->originator_serial = r.u32();
  if (!r.ok()) return {kCipNotEnoughData, 0};
  // Unlike Forward_Open, Forward_Close has a reserved byte after the path size.
  return read_connection_path(r, true, &out->path_bytes, &out->path);
}

size_t build_forward_close_success(std::span<uint8_t> out, const ForwardClose& q) {
  Writer w(out);
  put_mr_response_header(w, kSvcForwardClose, kCipSuccess);
  w.u16(q.connection_serial);
  w.u16(q.originator_vendor_id);
  w.u32(q.originator_serial);
  w.u8(0);  // application reply size
  w.u8(0);
  return w.result();
}

size_t build_forward_close_failure(std::span<uint8_t> out, const ForwardClose& q, CipStatus status,
                                   uint8_t remaining_path_words) {
  Writer w(out);
  put_status(w, kSvcForwardClose, status);
  w.u16(q.connection_serial);
  w.u16(q.originator_vendor_id);
  w.u32(q.originator_serial);
  w.u8(remaining_path_words);
  w.u8(0);
  return w.result();
}

}  // namespace enip
