/*
 * Builds expected bytes by hand: integers split lowest byte first, text copied byte for byte, and
 * strings and binaries as a uint32 length followed by the raw bytes.
 */
#include "tests/support/bytes.h"

namespace vexa::test {

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// For "ab" the result is 02 00 00 00 61 62.
Bytes str(const std::string& s) { return cat({u32(static_cast<uint32_t>(s.size())), text(s)}); }

Bytes bin(const Bytes& b) { return cat({u32(static_cast<uint32_t>(b.size())), b}); }

}  // namespace vexa::test
