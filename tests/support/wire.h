// The test side's own encoder of host-link frames and message bodies, written
// from the frame and header tables, so expected bytes never come from the
// code under test. Used by the rpc and the host tests alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tests/support/bytes.h"

namespace vexa::test {

// CRC-16 of a frame body, bit by bit: polynomial 0x1021, MSB first, initial
// value 0xEF4A, no reflection, no final XOR.
uint16_t crc16_bitwise(std::span<const uint8_t> data);

// Message body: type, method, service, version, sequence (little-endian),
// then the payload.
Bytes body(uint8_t type, uint8_t service, uint8_t method, uint32_t sequence, const Bytes& payload = {},
           uint8_t version = 1);
// A request to the core service (service 1), type 0 unless given.
Bytes request(uint8_t method, uint32_t sequence, const Bytes& payload = {}, uint8_t type = 0);
// A reply of the core service (type 2, service 1).
Bytes reply(uint8_t method, uint32_t sequence, const Bytes& payload = {});
// The host notification (type 1, service 2, method 1), 8 bytes.
Bytes notification(uint32_t sequence);

// Length, CRC of the body, body.
Bytes frame(const Bytes& body);
// A frame with a header of our choosing (for malformed frames).
Bytes raw_frame(uint16_t length, uint16_t crc, const Bytes& body);
// reply() and notification() framed.
inline Bytes reply_frame(uint8_t method, uint32_t sequence, const Bytes& payload) {
  return frame(reply(method, sequence, payload));
}
inline Bytes notification_frame(uint32_t sequence) { return frame(notification(sequence)); }

struct Header {
  uint8_t type = 0, method = 0, service = 0, version = 0;
  uint32_t sequence = 0;
};
std::optional<Header> parse_header(const Bytes& body);

// A whole message body: its header and the arguments after it.
struct Request : Header {
  Bytes args;
};
std::optional<Request> parse_body(const Bytes& body);

}  // namespace vexa::test
