// DNS message pieces the mDNS responder needs: domain names in wire form
// (from dotted text, and read from a datagram with compression pointers),
// and a bounded writer that compresses the names it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::mdns {

constexpr size_t kMaxNameLength = 255;  // a name in wire form, with its length bytes and the final zero
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLabels = 64;   // labels read from a datagram
constexpr size_t kMaxNameJumps = 16;    // compression pointers followed for one name

// A name in uncompressed wire form: each label as a length byte and its
// bytes, then the zero byte of the root.
using WireName = std::vector<uint8_t>;

// "a.b.local." (or without the final dot) → wire form. nullopt for an empty
// label, a label over 63 bytes or a name over 255 bytes. "." and "" are the root.
std::optional<WireName> wire_name(std::string_view text);

// Reads the name at `offset` of `message`, following compression pointers.
// On success `name` holds it uncompressed and `offset` points past it (past
// the first pointer, if any). False for a name that runs off the end, uses a
// reserved label type, follows more than kMaxNameJumps pointers, has more
// than kMaxNameLabels labels or is longer than kMaxNameLength.
bool read_name(std::span<const uint8_t> message, size_t& offset, WireName& name);

// ASCII case-insensitive equality of two wire names.
bool same_name_ignoring_case(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Writes into a fixed buffer and never past its end: a write that does not
// fit fails, and every later write fails too, until rollback() to a mark
// taken before it. Names are compressed against the names written earlier.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> buffer) : buffer_(buffer) {}

  bool u8(uint8_t value);
  bool u16(uint16_t value);
  bool u32(uint32_t value);
  bool bytes(std::span<const uint8_t> data);
  // With `compress`, the longest suffix already in the message is written as
  // a pointer. Without it the name is written in full (it can still be
  // pointed at by later names).
  bool name(const WireName& name, bool compress = true);
  // Overwrites two bytes already written (a count or a data length).
  void patch_u16(size_t offset, uint16_t value);

  struct Mark {
    size_t size;
    size_t suffixes;
  };
  Mark mark() const { return {size_, suffixes_.size()}; }
  // Forgets everything written since `mark` and clears the failure.
  void rollback(Mark mark);

  bool ok() const { return ok_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> written() const { return buffer_.first(size_); }

 private:
  struct Suffix {
    uint16_t offset;  // where the suffix starts in the message
    WireName name;    // the suffix itself, uncompressed
  };
  bool room(size_t count);

  std::span<uint8_t> buffer_;
  size_t size_ = 0;
  bool ok_ = true;
  std::vector<Suffix> suffixes_;
};

}  // namespace vexa::mdns
