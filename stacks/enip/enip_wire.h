// Byte-level reading and writing of EtherNet/IP frames, and the CIP
// elementary values the objects use (USINT, UINT, UDINT, SHORT_STRING,
// STRING). Every multi-byte field is little-endian; the only exception on the
// wire are the socket-address fields (family, port, IPv4 address), which are
// big-endian and have their own calls.
//
// Reader and Writer are sticky: the first read past the end (or write past
// the buffer) sets them failed, later calls return zeros / write nothing,
// and one check of ok() at the end covers the whole chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/plat_bytes.h"

namespace enip {

using vexa::plat::le::get16;
using vexa::plat::le::get32;
using vexa::plat::le::put16;
using vexa::plat::le::put32;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint16_t u16be();
  uint32_t u32be();
  // The next n bytes as a view (empty and failed when fewer remain).
  std::span<const uint8_t> bytes(size_t n);
  void skip(size_t n) { (void)bytes(n); }
  // Everything not read yet.
  std::span<const uint8_t> rest();

  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == data_.size(); }

 private:
  const uint8_t* take(size_t n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u16be(uint16_t v);
  void u32be(uint32_t v);
  void bytes(std::span<const uint8_t> b);
  void zeros(size_t n);
  // Reserves n bytes to be filled later (nullptr when they do not fit).
  uint8_t* reserve(size_t n);
  // Marks the writer failed (a value that cannot be encoded).
  void fail() { ok_ = false; }

  size_t size() const { return pos_; }
  bool ok() const { return ok_; }
  // The bytes written, or 0 when anything did not fit.
  size_t result() const { return ok_ ? pos_ : 0; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// SHORT_STRING: a USINT length and that many characters. Text longer than
// 255 characters is cut at 255.
void put_short_string(Writer& w, std::string_view s);
std::string_view get_short_string(Reader& r);

// STRING: a UINT length and that many characters; with pad_even, one zero
// byte follows an odd length (the padded form of the TCP/IP Interface host
// and domain names).
void put_string(Writer& w, std::string_view s, bool pad_even = false);
std::string_view get_string(Reader& r, bool pad_even = false);

}  // namespace enip
