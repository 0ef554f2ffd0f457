// EPATHs: the padded segment paths that address CIP objects (logical
// segments), route messages (port segments) and carry a connection's
// configuration (simple data segment) and electronic key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stacks/enip/enip_wire.h"

namespace enip {

// Logical segment types (bits 4..2 of the segment byte).
enum class Logical : uint8_t {
  kClass = 0,
  kInstance = 1,
  kMember = 2,
  kConnectionPoint = 3,
  kAttribute = 4,
};

struct ElectronicKey {
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  bool compatibility = false;  // bit 7 of the major revision byte
  uint8_t major_revision = 0;  // bits 6..0
  uint8_t minor_revision = 0;
  friend bool operator==(const ElectronicKey&, const ElectronicKey&) = default;
};

struct PortSegment {
  uint16_t port = 0;
  std::span<const uint8_t> link;  // link address
};

constexpr size_t kMaxConnectionPoints = 3;
constexpr size_t kMaxPortSegments = 4;

// What a path names. Repeating the class segment with the same class is
// accepted (application paths that spell the class for every point); any
// other repetition of class, instance, attribute or member, a fourth
// connection point, a second key or data segment is a path segment error.
struct Epath {
  std::optional<uint32_t> class_id;
  std::optional<uint32_t> instance;
  std::optional<uint32_t> attribute;
  std::optional<uint32_t> member;
  std::array<uint32_t, kMaxConnectionPoints> points{};  // in path order
  size_t point_count = 0;
  std::optional<ElectronicKey> key;
  std::optional<std::span<const uint8_t>> data;  // simple data segment's words
  std::optional<uint8_t> production_inhibit_ms;  // network segment 0x43
  std::array<PortSegment, kMaxPortSegments> ports{};
  size_t port_count = 0;
};

// kCipSuccess (0); kCipPathSizeInvalid (0x26) when a segment runs past the
// end of the path; kCipPathSegmentError (0x04) for a segment type we do not
// take (symbolic, service id, reserved formats, a 32-bit class or
// attribute), a bad key format, or a repetition as above.
uint8_t parse_epath(std::span<const uint8_t> path, Epath* out);

// Builders: each appends one segment in its padded form, the logical ones in
// the smallest format that holds the value (8, 16 or 32 bits).
void put_logical_segment(Writer& w, Logical type, uint32_t value);
void put_electronic_key(Writer& w, const ElectronicKey& key);
// Port (1..0xFFFF; 15 and above use the extended port field) and link address.
void put_port_segment(Writer& w, uint16_t port, std::span<const uint8_t> link);
// Simple data segment; `words` must hold an even number of bytes.
void put_data_segment(Writer& w, std::span<const uint8_t> words);
// class / instance / attribute (attribute 0: none) as a path; its size or 0.
size_t build_path(std::span<uint8_t> out, uint32_t class_id, uint32_t instance, uint32_t attribute = 0);
// A UINT size in words, then class and instance: the padded EPATH attribute
// type (the TCP/IP Interface's link object path, 02 00 20 F6 24 01).
void put_padded_epath(Writer& w, uint32_t class_id, uint32_t instance);

}  // namespace enip
