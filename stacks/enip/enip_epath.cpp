/*
 * Decodes CIP EPATHs into an Epath record and encodes the segments the stack sends. parse_epath
 * reads one segment-type byte at a time and passes the rest of the segment to read_port or
 * read_logical, or handles data and network segments itself. Each reader consumes its whole
 * segment, pad byte included, so the next loop pass starts on the next segment. Reads go through
 * Reader and are checked with ok() once per segment, so a truncated segment gives
 * kCipPathSizeInvalid. The put_ functions append to a Writer and mark it failed on values they
 * cannot encode; build_path and put_padded_epath combine them.
 */
#include "stacks/enip/enip_epath.h"

#include "stacks/enip/enip_cip.h"

namespace enip {

namespace {

// Equals the logical base 0x20 with type 5 in bits 4..2 and format 0, which is why read_logical
// treats type 5 as the key.
constexpr uint8_t kSegKey = 0x34;
constexpr uint8_t kKeyFormat = 0x04;
constexpr uint8_t kSegSimpleData = 0x80;
constexpr uint8_t kSegInhibitTime = 0x43;

// One port segment at r; status as parse_epath.
uint8_t read_port(Reader& r, uint8_t seg, Epath* out) {
  // Counts the segment's bytes so far, including the segment byte already read, to decide whether
  // a pad byte keeps the segment an even length.
  size_t used = 1;
  size_t link_size = 1;
  // Bit 4 set means a length byte follows; otherwise the link address is one byte.
  if (seg & 0x10) {
    link_size = r.u8();
    ++used;
  }
  uint16_t port = seg & 0x0F;
  // Port nibble 15 means the real port number follows as a 16-bit field.
  if (port == 15) {
    port = r.u16();
    used += 2;
  }
  const auto link = r.bytes(link_size);
  used += link_size;
  // Example: port 2 with a 4-byte link is 0x12, 4 and four bytes, so used is 6 and there is no
  // pad; a 3-byte link makes used 5, and one pad byte is skipped.
  if (used & 1) r.skip(1);
  // Checked only after all reads, so any read that ran past the end shows up here.
  if (!r.ok()) return kCipPathSizeInvalid;
  if (port == 0 || out->port_count == kMaxPortSegments) return kCipPathSegmentError;
  // link points into the caller's path buffer, so the Epath is usable only while that buffer
  // lives.
  out->ports[out->port_count++] = PortSegment{port, link};
  return kCipSuccess;
}

uint8_t read_logical(Reader& r, uint8_t seg, Epath* out) {
  // Segment byte 001TTTFF: type in bits 4..2, format in bits 1..0 (0 is 8-bit, 1 is 16-bit, 2 is
  // 32-bit, 3 is reserved).
  const uint8_t type = (seg >> 2) & 0x07;
  const uint8_t format = seg & 0x03;
  if (type == 5) {  // special: electronic key
    if (seg != kSegKey) return kCipPathSegmentError;
    const uint8_t key_format = r.u8();
    ElectronicKey key;
    key.vendor_id = r.u16();
    key.device_type = r.u16();
    key.product_code = r.u16();
    const uint8_t major = r.u8();
    key.compatibility = (major & 0x80) != 0;
    key.major_revision = major & 0x7F;
    key.minor_revision = r.u8();
    if (!r.ok()) return kCipPathSizeInvalid;
    // A second key segment is rejected even when identical.
    if (key_format != kKeyFormat || out->key) return kCipPathSegmentError;
    out->key = key;
    return kCipSuccess;
  }
  // Types 6 and 7 and the reserved format 3 are not taken.
  if (type > 4 || format == 3) return kCipPathSegmentError;
  uint32_t value = 0;
  switch (format) {
    case 0: value = r.u8(); break;
    // The 16- and 32-bit formats have a pad byte after the segment byte, so the value starts on an
    // even offset.
    case 1: r.skip(1); value = r.u16(); break;
    default: r.skip(1); value = r.u32(); break;
  }
  if (!r.ok()) return kCipPathSizeInvalid;
  const auto t = static_cast<Logical>(type);
  // Class and attribute accept only the 8- and 16-bit formats.
  if (format == 2 && (t == Logical::kClass || t == Logical::kAttribute)) return kCipPathSegmentError;
  switch (t) {
    case Logical::kClass:
      // The same class may repeat, so a path can restate the class before each connection point; a
      // different class is an error.
      if (out->class_id && *out->class_id != value) return kCipPathSegmentError;
      out->class_id = value;
      break;
    case Logical::kInstance:
      if (out->instance) return kCipPathSegmentError;
      out->instance = value;
      break;
    case Logical::kMember:
      if (out->member) return kCipPathSegmentError;
      out->member = value;
      break;
    case Logical::kConnectionPoint:
      if (out->point_count == kMaxConnectionPoints) return kCipPathSegmentError;
      out->points[out->point_count++] = value;
      break;
    case Logical::kAttribute:
      if (out->attribute) return kCipPathSegmentError;
      out->attribute = value;
      break;
  }
  return kCipSuccess;
}

}  // namespace

uint8_t parse_epath(std::span<const uint8_t> path, Epath* out) {
  *out = Epath{};
  Reader r(path);
  while (r.remaining() > 0) {
    const uint8_t seg = r.u8();
    uint8_t status = kCipSuccess;
    // Segment bytes 0x00–0x1F are port segments and 0x20–0x3F are logical segments.
    if (seg < 0x20) {
      status = read_port(r, seg, out);
    } else if (seg < 0x40) {
      status = read_logical(r, seg, out);
    } else if (seg == kSegSimpleData) {
      // The size is in 16-bit words, so 3 words take 6 bytes.
      const size_t words = r.u8();
      const auto data = r.bytes(2 * words);
      if (!r.ok()) return kCipPathSizeInvalid;
      if (out->data) return kCipPathSegmentError;
      // data points into path, like the port links.
      out->data = data;
    } else if (seg == 0x41 || seg == 0x42 || seg == kSegInhibitTime) {
      // Network segments of one byte: schedule, fixed tag, production
      // inhibit time (the only one kept).
      const uint8_t v = r.u8();
      if (!r.ok()) return kCipPathSizeInvalid;
      // The schedule and fixed tag segments are consumed and dropped.
      if (seg == kSegInhibitTime) out->production_inhibit_ms = v;
    } else {
      return kCipPathSegmentError;
    }
    if (status != kCipSuccess) return status;
  }
  return kCipSuccess;
}

void put_logical_segment(Writer& w, Logical type, uint32_t value) {
  // kInstance gives 0x24, so value 1 goes out as 24 01; 0x1234 goes out as 0x25, a pad byte, then
  // the 16-bit value.
  const uint8_t base = static_cast<uint8_t>(0x20 | (static_cast<uint8_t>(type) << 2));
  if (value <= 0xFF) {
    w.u8(base);
    w.u8(static_cast<uint8_t>(value));
  } else if (value <= 0xFFFF) {
    w.u8(base | 1);
    w.u8(0);
    w.u16(static_cast<uint16_t>(value));
  } else {
    w.u8(base | 2);
    w.u8(0);
    w.u32(value);
  }
}

void put_electronic_key(Writer& w, const ElectronicKey& key) {
  w.u8(kSegKey);
  w.u8(kKeyFormat);
  w.u16(key.vendor_id);
  w.u16(key.device_type);
  w.u16(key.product_code);
  // Compatibility goes in bit 7 and the revision is masked to 7 bits, the layout read_logical
  // decodes.
  w.u8(static_cast<uint8_t>((key.compatibility ? 0x80 : 0) | (key.major_revision & 0x7F)));
  w.u8(key.minor_revision);
}

void put_port_segment(Writer& w, uint16_t port, std::span<const uint8_t> link) {
  if (port == 0 || link.empty() || link.size() > 0xFF) {
    w.fail();
    return;
  }
  // Only a one-byte link goes without bit 4; any other length needs the flag and a length byte.
  const bool extended_link = link.size() != 1;
  // Port 15 is the escape to the 16-bit field, so it must itself be sent extended.
  const bool extended_port = port >= 15;
  w.u8(static_cast<uint8_t>((extended_link ? 0x10 : 0) | (extended_port ? 15 : port)));
  size_t used = 1;
  if (extended_link) {
    w.u8(static_cast<uint8_t>(link.size()));
    ++used;
  }
  if (extended_port) {
    w.u16(port);
    used += 2;
  }
  w.bytes(link);
  used += link.size();
  // Same pad rule as read_port: port 20 with a one-byte link is 0x0F, 20 as 16 bits, then the link
  // byte, 4 bytes and no pad; port 1 with a 2-byte link is 0x11, 2 and the two bytes, 4 bytes and
  // no pad.
  if (used & 1) w.u8(0);
}

void put_data_segment(Writer& w, std::span<const uint8_t> words) {
  // The count byte holds words, so at most 255 words (510 bytes) fit.
  if ((words.size() & 1) != 0 || words.size() / 2 > 0xFF) {
    w.fail();
    return;
  }
  w.u8(kSegSimpleData);
  w.u8(static_cast<uint8_t>(words.size() / 2));
  w.bytes(words);
}

size_t build_path(std::span<uint8_t> out, uint32_t class_id, uint32_t instance, uint32_t attribute) {
  Writer w(out);
  put_logical_segment(w, Logical::kClass, class_id);
  put_logical_segment(w, Logical::kInstance, instance);
  // Attribute 0 means no attribute, so it cannot be addressed through this builder.
  if (attribute != 0) put_logical_segment(w, Logical::kAttribute, attribute);
  return w.result();
}

void put_padded_epath(Writer& w, uint32_t class_id, uint32_t instance) {
  // Class and instance segments take at most 6 bytes each, so 16 bytes suffice.
  uint8_t path[16];
  const size_t n = build_path(path, class_id, instance);
  // Every segment build_path writes has an even length, so n/2 is exact: class 0xF6, instance 1
  // gives n of 4 and a size of 2 words.
  w.u16(static_cast<uint16_t>(n / 2));
  w.bytes({path, n});
}

}  // namespace enip
