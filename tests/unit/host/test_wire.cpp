/*
 * Encodes and decodes host-link frames for the tests. body lays out the type, method, service and
 * version bytes, then a little-endian 32-bit sequence, then the payload. frame puts the body's
 * little-endian length and CRC in front of it. eventually polls a condition until a deadline.
 */
#include "test_wire.h"

#include <thread>

namespace vexa::host::test {

// Processes bits most significant first and XORs 0x1021 whenever a set top bit shifts out; empty
// data returns the start value 0xEF4A unchanged.
uint16_t crc16_bitwise(std::span<const uint8_t> data) {
  uint16_t reg = 0xEF4A;
  for (uint8_t byte : data) {
    reg ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      const bool out = reg & 0x8000;
      reg = static_cast<uint16_t>(reg << 1);
      if (out) reg ^= 0x1021;
    }
  }
  return reg;
}

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes body(uint8_t type, uint8_t service, uint8_t method, uint32_t sequence, const Bytes& payload, uint8_t version) {
  // The header order is type, method, service, even though the parameters take service before
  // method.
  return concat({{type, method, service, version}, le32(sequence), payload});
}

Bytes frame(const Bytes& b) {
  return concat({le16(static_cast<uint16_t>(b.size())), le16(crc16_bitwise(b)), b});
}

Bytes reply_frame(uint8_t method, uint32_t sequence, const Bytes& payload) {
  return frame(body(2, 1, method, sequence, payload));
}

Bytes notification_frame(uint32_t sequence) { return frame(body(1, 2, 1, sequence)); }

std::optional<Request> parse_body(const Bytes& b) {
  if (b.size() < 8) return std::nullopt;
  Request r;
  r.type = b[0];
  r.method = b[1];
  r.service = b[2];
  r.version = b[3];
  // b[7] is widened to uint32_t before the 24-bit shift, so the top byte never shifts into the
  // sign bit of an int.
  r.sequence = static_cast<uint32_t>(b[4] | (b[5] << 8) | (b[6] << 16)) | (static_cast<uint32_t>(b[7]) << 24);
  r.args.assign(b.begin() + 8, b.end());
  return r;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tried before the deadline check, so a zero timeout still evaluates it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vexa::host::test
