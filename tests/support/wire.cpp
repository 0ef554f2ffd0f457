/*
 * Builds host-link message bodies and frames byte by byte for tests. body() lays out type, method,
 * service and version, then the little-endian sequence, then the payload; frame() puts the body's
 * length and CRC in front. parse_header() and parse_body() read the same eight-byte header back.
 */
#include "tests/support/wire.h"

namespace vexa::test {

uint16_t crc16_bitwise(std::span<const uint8_t> data) {
  uint16_t reg = 0xEF4A;
  for (uint8_t byte : data) {
    // Each byte enters the top half of the register, as MSB-first processing needs.
    reg ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      const bool out = (reg & 0x8000) != 0;
      reg = static_cast<uint16_t>(reg << 1);
      // A 1 shifted out of bit 15 brings the polynomial in.
      if (out) reg ^= 0x1021;
    }
  }
  return reg;
}

Bytes body(uint8_t type, uint8_t service, uint8_t method, uint32_t sequence, const Bytes& payload, uint8_t version) {
  // In the bytes, method comes before service, although the parameters list service first.
  return cat({{type, method, service, version}, le32(sequence), payload});
}

Bytes request(uint8_t method, uint32_t sequence, const Bytes& payload, uint8_t type) {
  return body(type, 1, method, sequence, payload);
}

Bytes reply(uint8_t method, uint32_t sequence, const Bytes& payload) { return body(2, 1, method, sequence, payload); }

Bytes notification(uint32_t sequence) { return body(1, 2, 1, sequence); }

// The length field counts only the body and is its size cut to 16 bits.
Bytes frame(const Bytes& b) { return raw_frame(static_cast<uint16_t>(b.size()), crc16_bitwise(b), b); }

Bytes raw_frame(uint16_t length, uint16_t crc, const Bytes& b) { return cat({le16(length), le16(crc), b}); }

std::optional<Header> parse_header(const Bytes& b) {
  // Fewer than eight bytes cannot hold the four single-byte fields and the 32-bit sequence.
  if (b.size() < 8) return std::nullopt;
  return Header{b[0], b[1], b[2], b[3],
                static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 | static_cast<uint32_t>(b[6]) << 16 |
                    static_cast<uint32_t>(b[7]) << 24};
}

std::optional<Request> parse_body(const Bytes& b) {
  const auto header = parse_header(b);
  if (!header) return std::nullopt;
  Request r{*header, {}};
  // Everything after the eight header bytes is the arguments, possibly none.
  r.args.assign(b.begin() + 8, b.end());
  return r;
}

}  // namespace vexa::test
