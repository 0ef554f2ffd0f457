// Forward_Open, Large_Forward_Open and Forward_Close: requests as a scanner
// sends them, and the replies byte by byte.
#include <gtest/gtest.h>

#include <array>

#include "hex.h"
#include "stacks/enip/enip_cm.h"

using namespace enip;
using enip_test::Bytes;
using enip_test::cat;
using enip_test::hex;

namespace {

// Copies a span from a parsed record into a Bytes, so it can be compared with hex() results in
// EXPECT_EQ.
Bytes view(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Fields up to the O->T RPI: priority/tick 0A, 240 ticks, O->T id 0,
// T->O id 0x80FE0001, serial 0x1234, vendor 0x004D, originator serial
// 0x12345678, multiplier 1, reserved.
const char* kFixed = "0A F0 00 00 00 00 01 00 FE 80 34 12 4D 00 78 56 34 12 01 00 00 00";
// Key (vendor 0x4D, type 0x0C, product 1, compatible 2.5), configuration
// instance 0x66, O->T point 0x64, T->O point 0x65, two words of
// configuration data: 12 words.
const char* kPath = "0C 34 04 4D 00 0C 00 01 00 82 05 20 04 24 66 2C 64 2C 65 80 02 AA BB CC DD";

// O->T RPI 10 ms, point-to-point / scheduled / fixed / 36 bytes (0x4824);
// T->O RPI 20 ms, multicast / scheduled / variable / 32 bytes (0x2A20);
// class 1 cyclic.
Bytes forward_open() {
  // The 16-bit layout after kFixed is: O->T RPI (10 27 00 00 = 10000 µs), O->T parameters (24 48),
  // T->O RPI (20 4E 00 00 = 20000 µs), T->O parameters (20 2A) and the transport byte 01. That is
  // 22 + 13 = 35 bytes, so kPath's size byte sits at offset 35.
  return cat({hex(kFixed), hex("10 27 00 00 24 48 20 4E 00 00 20 2A 01"), hex(kPath)});
}
// The same with 32-bit parameters: point-to-point / scheduled / variable /
// 1000 bytes (0x4A0003E8) and multicast / high / fixed / 500 (0x240001F4).
Bytes large_forward_open() {
  // Each parameter field grows to four bytes, so the path size byte moves to offset 39. Under the
  // 16-bit reading, the transport byte and path size fall on the wrong bytes.
  return cat({hex(kFixed), hex("10 27 00 00 E8 03 00 4A 20 4E 00 00 F4 01 00 24 01"), hex(kPath)});
}

}  // namespace

TEST(EnipForwardOpen, ParsesEveryField) {
  const Bytes data = forward_open();
  ForwardOpen q;
  // A default CipStatus is the success value. The path size 0C (12 words) must match exactly the
  // 24 path bytes that follow.
  ASSERT_EQ(parse_forward_open(data, false, &q), CipStatus{});
  EXPECT_FALSE(q.large);
  EXPECT_EQ(q.priority_tick, 0x0A);
  EXPECT_EQ(q.timeout_ticks, 0xF0);
  EXPECT_EQ(q.ot_connection_id, 0u);
  EXPECT_EQ(q.to_connection_id, 0x80FE0001u);
  EXPECT_EQ(q.connection_serial, 0x1234);
  EXPECT_EQ(q.originator_vendor_id, 0x004D);
  EXPECT_EQ(q.originator_serial, 0x12345678u);
  EXPECT_EQ(q.timeout_multiplier, 1);
  EXPECT_EQ(q.ot_rpi_us, 10000u);
  EXPECT_EQ(q.ot_params_raw, 0x4824u);
  EXPECT_EQ(q.ot.type, kConnTypePointToPoint);
  EXPECT_EQ(q.ot.priority, 2);
  EXPECT_FALSE(q.ot.variable);
  EXPECT_FALSE(q.ot.redundant_owner);
  EXPECT_EQ(q.ot.size, 36);
  EXPECT_EQ(q.to_rpi_us, 20000u);
  EXPECT_EQ(q.to.type, kConnTypeMulticast);
  EXPECT_TRUE(q.to.variable);
  EXPECT_EQ(q.to.size, 32);
  EXPECT_EQ(q.transport_class(), 1);
  EXPECT_EQ(q.production_trigger(), 0);
  EXPECT_FALSE(q.server_direction());
  // path_bytes starts after the size byte and covers every segment, the data segment included.
  EXPECT_EQ(view(q.path_bytes), hex("34 04 4D 00 0C 00 01 00 82 05 20 04 24 66 2C 64 2C 65 80 02 AA BB CC DD"));
  ASSERT_TRUE(q.path.key);
  // The key segment (34 04) carries compatibility in the high bit of 0x82 with major 2, then minor
  // 5.
  EXPECT_EQ(*q.path.key, (ElectronicKey{0x4D, 0x0C, 1, true, 2, 5}));
  EXPECT_EQ(q.path.class_id, 4u);
  EXPECT_EQ(q.path.instance, 0x66u);
  ASSERT_EQ(q.path.point_count, 2u);
  EXPECT_EQ(q.path.points[0], 0x64u);
  EXPECT_EQ(q.path.points[1], 0x65u);
  ASSERT_TRUE(q.path.data);
  EXPECT_EQ(view(*q.path.data), hex("AA BB CC DD"));
}

TEST(EnipForwardOpen, LargeForwardOpenHas32BitParameters) {
  ForwardOpen q;
  ASSERT_EQ(parse_forward_open(large_forward_open(), true, &q), CipStatus{});
  EXPECT_TRUE(q.large);
  EXPECT_EQ(q.ot_params_raw, 0x4A0003E8u);
  EXPECT_EQ(q.ot.type, kConnTypePointToPoint);
  EXPECT_EQ(q.ot.priority, 2);
  EXPECT_TRUE(q.ot.variable);
  EXPECT_EQ(q.ot.size, 1000);
  EXPECT_EQ(q.to.type, kConnTypeMulticast);
  EXPECT_EQ(q.to.priority, 1);
  EXPECT_FALSE(q.to.variable);
  EXPECT_EQ(q.to.size, 500);
  EXPECT_EQ(q.path.point_count, 2u);
  // Read as a 16-bit Forward_Open the same bytes do not line up.
  EXPECT_FALSE(parse_forward_open(large_forward_open(), false, &q).ok());
}

// In the 16-bit form the table puts redundant owner at bit 15, type at bits 13-14, priority at
// bits 10-11, variable at bit 9 and size at bits 0-8. For example, 0x4824 gives type 2, priority
// 2, fixed, size 0x24 = 36. The large form keeps the same flags in the upper half and widens size
// to bits 0-15.
TEST(EnipForwardOpen, NetworkParameters) {
  struct Case {
    uint32_t raw;
    bool large;
    NetworkParams p;
  };
  const Case cases[] = {
      {0x4824, false, {false, kConnTypePointToPoint, 2, false, 36}},
      {0x2A20, false, {false, kConnTypeMulticast, 2, true, 32}},
      {0x81FF, false, {true, kConnTypeNull, 0, false, 511}},
      {0x0E00, false, {false, kConnTypeNull, 3, true, 0}},
      {0x4A0003E8, true, {false, kConnTypePointToPoint, 2, true, 1000}},
      {0x8C00FFFF, true, {true, kConnTypeNull, 3, false, 0xFFFF}},
  };
  for (const Case& c : cases) {
    const NetworkParams p = decode_network_params(c.raw, c.large);
    EXPECT_EQ(p.redundant_owner, c.p.redundant_owner) << std::hex << c.raw;
    EXPECT_EQ(p.type, c.p.type) << std::hex << c.raw;
    EXPECT_EQ(p.priority, c.p.priority) << std::hex << c.raw;
    EXPECT_EQ(p.variable, c.p.variable) << std::hex << c.raw;
    EXPECT_EQ(p.size, c.p.size) << std::hex << c.raw;
    // Decoding and then encoding must give back the raw word. This holds for these cases because
    // none of them sets a bit outside the fields.
    EXPECT_EQ(encode_network_params(p, c.large), c.raw) << std::hex << c.raw;
  }
}

// By kFixed's offsets, the connection serial is at 10-11, the vendor at 12-13 and the originator
// serial at 14-17. A cut at 14 therefore stops before the originator serial, and a cut at 35
// leaves out the path size.
TEST(EnipForwardOpen, MalformedRequests) {
  const Bytes good = forward_open();
  struct Case {
    const char* what;
    Bytes data;
    CipStatus status;
  };
  // The symbolic segment (91) and a key segment with format 5 are both refused as
  // kExtInvalidSegment, not as short data.
  const Case cases[] = {
      {"empty", {}, {kCipNotEnoughData, 0}},
      {"cut in the serial numbers", Bytes(good.begin(), good.begin() + 14), {kCipNotEnoughData, 0}},
      {"no path size", Bytes(good.begin(), good.begin() + 35), {kCipNotEnoughData, 0}},
      {"path cut", Bytes(good.begin(), good.end() - 1), {kCipNotEnoughData, 0}},
      {"byte after the path", cat({good, hex("00")}), {kCipTooMuchData, 0}},
      {"symbolic segment", cat({hex(kFixed), hex("10 27 00 00 24 48 20 4E 00 00 20 2A 01 02 91 01 61 00")}),
       {kCipConnectionFailure, kExtInvalidSegment}},
      {"key format 5",
       cat({hex(kFixed), hex("10 27 00 00 24 48 20 4E 00 00 20 2A 01 07 34 05 4D 00 0C 00 01 00 82 05 20 04 24 66")}),
       {kCipConnectionFailure, kExtInvalidSegment}},
  };
  for (const Case& c : cases) {
    ForwardOpen q;
    EXPECT_EQ(parse_forward_open(c.data, false, &q), c.status) << c.what;
  }
  // Cut short after the serial numbers: the failure reply still carries them.
  ForwardOpen q;
  // Thirty bytes reach into the T->O RPI, past all three serial fields. The parser has already
  // copied those fields into q when it reports the short request.
  EXPECT_EQ(parse_forward_open(Bytes(good.begin(), good.begin() + 30), false, &q).general, kCipNotEnoughData);
  EXPECT_EQ(q.connection_serial, 0x1234);
  EXPECT_EQ(q.originator_vendor_id, 0x004D);
  EXPECT_EQ(q.originator_serial, 0x12345678u);
}

TEST(EnipForwardOpen, Replies) {
  ForwardOpen q;
  ASSERT_TRUE(parse_forward_open(forward_open(), false, &q).ok());
  std::array<uint8_t, 64> out{};
  // The reply is D4 (0x54 | 0x80), reserved, general 0, extended size 0, then both ids, the triad,
  // both actual intervals, remaining path size and a reserved byte: 30 bytes in all.
  size_t n = build_forward_open_success(out, q, 0x11111111, 0x80FE0001, 10000, 20000);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            hex("D4 00 00 00 11 11 11 11 01 00 FE 80 34 12 4D 00 78 56 34 12 10 27 00 00 20 4E 00 00 00 00"));
  // A buffer one byte too small makes the builder return 0.
  EXPECT_EQ(build_forward_open_success(std::span<uint8_t>(out.data(), n - 1), q, 1, 2, 3, 4), 0u);

  // Extended size 01 is one word, followed by 0x0100. The failure reply ends with the remaining
  // path size and a reserved byte.
  n = build_forward_open_failure(out, q, {kCipConnectionFailure, kExtConnectionInUse});
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("D4 00 01 01 00 01 34 12 4D 00 78 56 34 12 00 00"));
  // With no extended status, the extended size is 0 and the fourth argument (3) becomes the
  // remaining path size.
  n = build_forward_open_failure(out, q, {kCipNotEnoughData, 0}, 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("D4 00 13 00 34 12 4D 00 78 56 34 12 03 00"));

  ForwardOpen large;
  ASSERT_TRUE(parse_forward_open(large_forward_open(), true, &large).ok());
  // A request parsed as large is answered with service 0xDB (0x5B | 0x80).
  n = build_forward_open_failure(out, large, {kCipConnectionFailure, kExtInvalidOTSize});
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("DB 00 01 01 27 01 34 12 4D 00 78 56 34 12 00 00"));
}

// By these cases the timeout is the RPI multiplied by 4 << multiplier. So 10000 × 4 = 40000 and
// 10000 × 16 = 160000. Multiplier 7 gives ×512, computed in 64 bits without overflow, and
// multiplier 8 is out of range and gives 0.
TEST(EnipForwardOpen, ConnectionTimeout) {
  EXPECT_EQ(connection_timeout_us(10000, 0), 40000u);
  EXPECT_EQ(connection_timeout_us(10000, 2), 160000u);
  EXPECT_EQ(connection_timeout_us(0xFFFFFFFF, 7), uint64_t{0xFFFFFFFF} * 512);
  EXPECT_EQ(connection_timeout_us(10000, 8), 0u);
}

// Forward_Close has no connection ids or RPIs: it has priority/ticks, the triad, then the path
// size in words, a reserved byte and the path.
TEST(EnipForwardClose, RequestAndReplies) {
  // Serial 0x1234, vendor 0x4D, originator serial 0x12345678; path port 1
  // link 0, class 4, instance 0x66 (3 words, reserved byte before it).
  const Bytes data = hex("0A F0 34 12 4D 00 78 56 34 12 03 00 01 00 20 04 24 66");
  ForwardClose q;
  ASSERT_EQ(parse_forward_close(data, &q), CipStatus{});
  EXPECT_EQ(q.connection_serial, 0x1234);
  EXPECT_EQ(q.originator_vendor_id, 0x4D);
  EXPECT_EQ(q.originator_serial, 0x12345678u);
  EXPECT_EQ(view(q.path_bytes), hex("01 00 20 04 24 66"));
  EXPECT_EQ(q.path.port_count, 1u);
  EXPECT_EQ(q.path.instance, 0x66u);

  std::array<uint8_t, 32> out{};
  // The success reply is CE (0x4E | 0x80), status 00 00 00, the triad, remaining path size 0 and a
  // reserved byte.
  size_t n = build_forward_close_success(out, q);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("CE 00 00 00 34 12 4D 00 78 56 34 12 00 00"));
  n = build_forward_close_failure(out, q, {kCipConnectionFailure, kExtConnectionNotFound});
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("CE 00 01 01 07 01 34 12 4D 00 78 56 34 12 00 00"));

  struct Case {
    const char* what;
    const char* data;
    CipStatus status;
  };
  // In "byte after the path" the size is one word (01 00), so the FF is extra. In "bad segment"
  // the one-word path is segment 23 00, which is refused as an invalid segment.
  const Case cases[] = {
      {"cut in the serial numbers", "0A F0 34 12 4D 00 78", {kCipNotEnoughData, 0}},
      {"no path size", "0A F0 34 12 4D 00 78 56 34 12", {kCipNotEnoughData, 0}},
      {"path cut", "0A F0 34 12 4D 00 78 56 34 12 03 00 01 00 20 04", {kCipNotEnoughData, 0}},
      {"byte after the path", "0A F0 34 12 4D 00 78 56 34 12 01 00 01 00 FF", {kCipTooMuchData, 0}},
      {"bad segment", "0A F0 34 12 4D 00 78 56 34 12 01 00 23 00", {kCipConnectionFailure, kExtInvalidSegment}},
  };
  // q is reused across cases; each case sets only its expected status.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_forward_close(hex(c.data), &q), c.status) << c.what;
  }
}
