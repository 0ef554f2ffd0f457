// Byte vectors built on the test side: little-endian integers, text and
// concatenation, so that expected bytes never come from the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexa::test {

using Bytes = std::vector<uint8_t>;

Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes le64(uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);
// The characters of `s`, without length or terminator.
Bytes text(const std::string& s);

// Values as the host link's codec writes them: integers little-endian and
// without padding, strings and binaries as a uint32 length then the bytes
// (no terminator).
inline Bytes u8(uint8_t v) { return {v}; }
inline Bytes u16(uint16_t v) { return le16(v); }
inline Bytes u32(uint32_t v) { return le32(v); }
inline Bytes i32(int32_t v) { return le32(static_cast<uint32_t>(v)); }
inline Bytes u64(uint64_t v) { return le64(v); }
Bytes str(const std::string& s);
Bytes bin(const Bytes& b);

}  // namespace vexa::test
