/*
 * Decodes and encodes CIP wire values over a fixed byte span. Reader and Writer each advance a
 * position through take and reserve, the only places where bounds are checked, and every typed
 * call builds on those two. The string helpers pair a length prefix with raw bytes. On write they
 * cut the text to what the prefix can hold, and on read they return views into the source buffer.
 */
#include "stacks/enip/enip_wire.h"

#include <cstring>

namespace enip {

const uint8_t* Reader::take(size_t n) {
  // Comparing the remaining space with n, rather than pos_ + n with the size, cannot overflow.
  // Once the reader has failed, every later take returns nullptr.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

uint8_t Reader::u8() {
  const uint8_t* p = take(1);
  return p ? p[0] : 0;
}
uint16_t Reader::u16() {
  const uint8_t* p = take(2);
  return p ? get16(p) : 0;
}
uint32_t Reader::u32() {
  const uint8_t* p = take(4);
  return p ? get32(p) : 0;
}
uint16_t Reader::u16be() {
  const uint8_t* p = take(2);
  // The first byte is the high one, so 0x12 0x34 reads as 0x1234.
  return p ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
}
uint32_t Reader::u32be() {
  const uint8_t* p = take(4);
  return p ? (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | p[3]
           : 0;
}
std::span<const uint8_t> Reader::bytes(size_t n) {
  const uint8_t* p = take(n);
  return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
}
std::span<const uint8_t> Reader::rest() { return bytes(remaining()); }

uint8_t* Writer::reserve(size_t n) {
  if (!ok_ || out_.size() - pos_ < n) {
    ok_ = false;
    return nullptr;
  }
  uint8_t* p = out_.data() + pos_;
  pos_ += n;
  return p;
}

void Writer::u8(uint8_t v) {
  if (uint8_t* p = reserve(1)) p[0] = v;
}
void Writer::u16(uint16_t v) {
  if (uint8_t* p = reserve(2)) put16(p, v);
}
void Writer::u32(uint32_t v) {
  if (uint8_t* p = reserve(4)) put32(p, v);
}
void Writer::u16be(uint16_t v) {
  if (uint8_t* p = reserve(2)) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
}
void Writer::u32be(uint32_t v) {
  if (uint8_t* p = reserve(4)) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}
void Writer::bytes(std::span<const uint8_t> b) {
  // An empty span may carry a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (b.empty()) return;
  if (uint8_t* p = reserve(b.size())) std::memcpy(p, b.data(), b.size());
}
void Writer::zeros(size_t n) {
  if (n == 0) return;
  if (uint8_t* p = reserve(n)) std::memset(p, 0, n);
}

namespace {
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

void put_short_string(Writer& w, std::string_view s) {
  if (s.size() > 255) s = s.substr(0, 255);
  w.u8(static_cast<uint8_t>(s.size()));
  w.bytes(as_bytes(s));
}

std::string_view get_short_string(Reader& r) {
  // A failed length read yields 0, and bytes(0) on a failed reader returns an empty view.
  const uint8_t n = r.u8();
  return as_text(r.bytes(n));
}

void put_string(Writer& w, std::string_view s, bool pad_even) {
  if (s.size() > 0xFFFF) s = s.substr(0, 0xFFFF);
  w.u16(static_cast<uint16_t>(s.size()));
  w.bytes(as_bytes(s));
  // With padding, "abc" takes 2 + 3 + 1 = 6 bytes.
  if (pad_even && (s.size() & 1) != 0) w.u8(0);
}

std::string_view get_string(Reader& r, bool pad_even) {
  const uint16_t n = r.u16();
  const std::string_view s = as_text(r.bytes(n));
  if (pad_even && (n & 1) != 0) r.skip(1);
  // Any failure, including a missing pad byte, gives an empty view instead of a partial one.
  return r.ok() ? s : std::string_view();
}

}  // namespace enip
