// Message Router requests and responses, EPATHs and Unconnected_Send.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "hex.h"
#include "stacks/enip/enip_cip.h"
#include "stacks/enip/enip_epath.h"

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;

namespace {
// Copies a parsed span into Bytes so it can be compared with hex() results.
Bytes view(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// A request is the service byte, a path size in 16-bit words, the path and then data. Size 3 takes
// the next 6 bytes as the path, and whatever follows is data.
TEST(EnipMessageRouter, Requests) {
  MrRequest q;
  const Bytes get = hex("0E 03 20 01 24 01 30 07");
  ASSERT_EQ(parse_mr_request(get, &q), kCipSuccess);
  EXPECT_EQ(q.service, kSvcGetAttributeSingle);
  EXPECT_EQ(view(q.path), hex("20 01 24 01 30 07"));
  EXPECT_TRUE(q.data.empty());

  const Bytes set = hex("10 03 20 04 24 64 30 03 01 02");
  ASSERT_EQ(parse_mr_request(set, &q), kCipSuccess);
  EXPECT_EQ(q.service, kSvcSetAttributeSingle);
  EXPECT_EQ(view(q.data), hex("01 02"));

  ASSERT_EQ(parse_mr_request(hex("01 00"), &q), kCipSuccess) << "empty path";
  EXPECT_TRUE(q.path.empty());

  // Each bad input lacks bytes its size calls for: nothing at all, no size byte, 4 words with only
  // 6 bytes, or 1 word with only 1 byte.
  for (const char* bad : {"", "0E", "0E 04 20 01 24 01 30 07", "0E 01 20"}) {
    EXPECT_EQ(parse_mr_request(hex(bad), &q), kCipPathSizeInvalid) << bad;
  }

  std::array<uint8_t, 16> out{};
  const Bytes path = hex("20 F5 24 01");
  // Building writes the service, size 2 for the 4 path bytes, the path and the data: 7 bytes in
  // all.
  const size_t n = build_mr_request(out, kSvcGetAttributesAll, path, hex("AA"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("01 02 20 F5 24 01 AA"));
  // A one-byte path cannot be sized in whole words, so nothing is built and 0 is returned.
  EXPECT_EQ(build_mr_request(out, 1, hex("20"), {}), 0u) << "odd path";
}

// A reply sets the high bit of the request's service (0x0E becomes 0x8E), followed by a reserved
// byte, the general status, the additional status size in words and the data.
TEST(EnipMessageRouter, Responses) {
  std::array<uint8_t, 16> out{};
  size_t n = build_mr_response(out, kSvcGetAttributeSingle, kCipSuccess, {}, hex("01 02"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("8E 00 00 00 01 02"));
  const uint16_t extended[] = {0x0100};
  // The extended status word 0x0100 is written low byte first after its size of 1, giving '00 01'.
  n = build_mr_response(out, kSvcForwardOpen, kCipConnectionFailure, extended);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("D4 00 01 01 00 01"));
  // Six bytes are needed but the buffer holds five, so 0 is returned.
  EXPECT_EQ(build_mr_response(std::span<uint8_t>(out.data(), 5), kSvcGetAttributeSingle, 0, {}, hex("01 02")), 0u);

  MrResponse r;
  const Bytes failed = hex("D4 00 01 01 00 01 34 12");
  ASSERT_TRUE(parse_mr_response(failed, &r));
  EXPECT_EQ(r.service, 0xD4);
  EXPECT_EQ(r.general_status, kCipConnectionFailure);
  EXPECT_EQ(view(r.additional), hex("00 01"));
  EXPECT_EQ(view(r.data), hex("34 12"));
  EXPECT_FALSE(parse_mr_response(hex("54 00 00 00"), &r)) << "no reply flag";
  // Size 2 calls for 4 bytes of additional status, but only 2 remain.
  EXPECT_FALSE(parse_mr_response(hex("D4 00 01 02 00 01"), &r)) << "additional status cut";
}

// Logical segments come in an 8-bit form, a 16-bit form with a pad byte before the value, and a
// 32-bit form for instances. A repeated class with the same value is accepted, and each connection
// point is appended in order.
TEST(EnipEpath, GoodPaths) {
  struct Expect {
    std::optional<uint32_t> class_id, instance, attribute, member;
    std::vector<uint32_t> points;
  };
  struct Case {
    const char* path;
    Expect e;
  };
  const Case cases[] = {
      {"20 01 24 01 30 07", {1, 1, 7, {}, {}}},
      {"21 00 F5 00 25 00 01 00 31 00 04 01", {0xF5, 1, 0x104, {}, {}}},
      {"20 04 24 66 2C 64 2C 65", {4, 0x66, {}, {}, {0x64, 0x65}}},
      {"20 04 2C 66 20 04 2C 64 20 04 2C 65", {4, {}, {}, {}, {0x66, 0x64, 0x65}}},
      {"20 04 24 05 30 03 28 02", {4, 5, 3, 2, {}}},
      {"20 04 26 00 78 56 34 12", {4, 0x12345678, {}, {}, {}}},
      {"20 04 2D 00 34 12", {4, {}, {}, {}, {0x1234}}},
      {"", {}},
  };
  // point_count bounds how many entries of points are compared. An empty path must parse with
  // nothing set.
  for (const Case& c : cases) {
    Epath p;
    ASSERT_EQ(parse_epath(hex(c.path), &p), kCipSuccess) << c.path;
    EXPECT_EQ(p.class_id, c.e.class_id) << c.path;
    EXPECT_EQ(p.instance, c.e.instance) << c.path;
    EXPECT_EQ(p.attribute, c.e.attribute) << c.path;
    EXPECT_EQ(p.member, c.e.member) << c.path;
    EXPECT_EQ(std::vector<uint32_t>(p.points.begin(), p.points.begin() + p.point_count), c.e.points) << c.path;
  }
}

// One connection path carries an electronic key, a data segment of 2 words (4 bytes), a production
// inhibit time of 10 ms and a class, all in a single parse.
TEST(EnipEpath, KeyDataPortAndNetworkSegments) {
  Epath p;
  const Bytes conn = hex("34 04 4D 00 0C 00 01 00 82 05 43 0A 20 04 24 66 2C 64 80 02 AA BB CC DD");
  ASSERT_EQ(parse_epath(conn, &p), kCipSuccess);
  ASSERT_TRUE(p.key);
  EXPECT_EQ(*p.key, (ElectronicKey{0x4D, 0x0C, 1, true, 2, 5}));
  ASSERT_TRUE(p.data);
  EXPECT_EQ(view(*p.data), hex("AA BB CC DD"));
  EXPECT_EQ(p.production_inhibit_ms, 10);
  EXPECT_EQ(p.class_id, 4u);

  // Port 1 link 0; port 2 with a two-byte link address; port 18 (extended)
  // link 5; port 3 with an odd link address (padded).
  const Bytes route = hex("01 00 12 02 0A 0B 0F 12 00 05 13 03 61 62 63 00");
  ASSERT_EQ(parse_epath(route, &p), kCipSuccess);
  ASSERT_EQ(p.port_count, 4u);
  EXPECT_EQ(p.ports[0].port, 1);
  EXPECT_EQ(view(p.ports[0].link), hex("00"));
  EXPECT_EQ(p.ports[1].port, 2);
  EXPECT_EQ(view(p.ports[1].link), hex("0A 0B"));
  EXPECT_EQ(p.ports[2].port, 18);
  EXPECT_EQ(view(p.ports[2].link), hex("05"));
  EXPECT_EQ(p.ports[3].port, 3);
  EXPECT_EQ(view(p.ports[3].link), hex("61 62 63"));
}

// Running out of bytes gives kCipPathSizeInvalid. Unaccepted forms, changed or repeated segments,
// and more than three connection points or four port segments give kCipPathSegmentError.
TEST(EnipEpath, MalformedPaths) {
  struct Case {
    const char* what;
    const char* path;
    uint8_t status;
  };
  const Case cases[] = {
      {"segment byte alone", "20", kCipPathSizeInvalid},
      {"16-bit value cut", "21 00 01", kCipPathSizeInvalid},
      {"32-bit value cut", "26 00 01 00", kCipPathSizeInvalid},
      {"32-bit class", "22 00 01 00 00 00", kCipPathSegmentError},
      {"32-bit attribute", "20 01 24 01 32 00 01 00 00 00", kCipPathSegmentError},
      {"reserved format", "23 00", kCipPathSegmentError},
      {"service id segment", "38 01", kCipPathSegmentError},
      {"reserved logical type", "3C 01", kCipPathSegmentError},
      {"special other than the key", "35 00", kCipPathSegmentError},
      {"symbolic segment", "91 03 61 62 63 00", kCipPathSegmentError},
      {"symbol segment", "61 00", kCipPathSegmentError},
      {"extended network segment", "50 00", kCipPathSegmentError},
      {"class changes", "20 01 20 02", kCipPathSegmentError},
      {"second instance", "20 04 24 01 24 02", kCipPathSegmentError},
      {"second attribute", "20 04 24 01 30 01 30 02", kCipPathSegmentError},
      {"fourth connection point", "2C 01 2C 02 2C 03 2C 04", kCipPathSegmentError},
      {"key format 5", "34 05 4D 00 0C 00 01 00 82 05", kCipPathSegmentError},
      {"second key", "34 04 4D 00 0C 00 01 00 82 05 34 04 4D 00 0C 00 01 00 82 05", kCipPathSegmentError},
      {"key cut", "34 04 4D 00", kCipPathSizeInvalid},
      {"data segment cut", "80 03 01 02", kCipPathSizeInvalid},
      {"second data segment", "80 01 01 02 80 01 01 02", kCipPathSegmentError},
      {"port 0", "00 05", kCipPathSegmentError},
      {"link address cut", "12 05 01 02", kCipPathSizeInvalid},
      {"pad byte missing", "13 03 61 62 63", kCipPathSizeInvalid},
      {"extended port cut", "0F 12", kCipPathSizeInvalid},
      {"fifth port segment", "01 00 01 00 01 00 01 00 01 00", kCipPathSegmentError},
      {"inhibit time cut", "43", kCipPathSizeInvalid},
  };
  // A fresh Epath for each case keeps one case's fields from carrying into the next.
  for (const Case& c : cases) {
    Epath p;
    EXPECT_EQ(parse_epath(hex(c.path), &p), c.status) << c.what;
  }
}

// build_path picks the smallest form for each value: 0xF5 fits in 8 bits, 0x300 and 0x1234 take
// the 16-bit form with its pad, and 0x10000 needs 32 bits. An omitted attribute is left out of the
// path.
TEST(EnipEpath, Builders) {
  std::array<uint8_t, 64> out{};
  size_t n = build_path(out, 0xF5, 1, 4);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("20 F5 24 01 30 04"));
  n = build_path(out, 0x300, 0x1234);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("21 00 00 03 25 00 34 12"));
  n = build_path(out, 4, 0x10000, 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("20 04 26 00 00 00 01 00 30 03"));

  Writer w(out);
  put_padded_epath(w, kClassEthernetLink, 1);
  // put_padded_epath puts the path's size in words, 2 for its 4 bytes, before the path.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + w.size()), hex("02 00 20 F6 24 01"));

  Writer ports(out);
  const Bytes ip = hex("31 39 32 2E 31 36 38 2E 31 2E 31");  // "192.168.1.1"
  put_port_segment(ports, 1, hex("00"));
  put_port_segment(ports, 2, ip);
  put_port_segment(ports, 18, hex("03"));
  ASSERT_TRUE(ports.ok());
  // The 11-byte link follows 0x12, which marks port 2 with a link-size byte, and its size 0x0B;
  // the odd length adds a pad byte. Port 18 does not fit the segment byte, so 0x0F is followed by
  // the port as 16 bits.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + ports.size()),
            enip_test::cat({hex("01 00"), hex("12 0B"), ip, hex("00"), hex("0F 12 00 03")}));

  Writer conn(out);
  const ElectronicKey key{0x4D, 0x0C, 1, true, 2, 5};
  put_electronic_key(conn, key);
  put_logical_segment(conn, Logical::kClass, 4);
  put_logical_segment(conn, Logical::kInstance, 0x66);
  put_logical_segment(conn, Logical::kConnectionPoint, 0x64);
  put_data_segment(conn, hex("AA BB"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + conn.size()),
            hex("34 04 4D 00 0C 00 01 00 82 05 20 04 24 66 2C 64 80 01 AA BB"));

  Writer odd(out);
  put_data_segment(odd, hex("AA"));
  EXPECT_FALSE(odd.ok()) << "a data segment holds whole words";
}

// The request follows the priority tick, the timeout ticks and a little-endian 16-bit request size
// (6). The route size in words, a reserved byte and the route come after it, and the route is
// parsed into route.
TEST(EnipUnconnectedSend, UnwrapsTheEmbeddedRequest) {
  UnconnectedSend u;
  const Bytes plain = hex("0A F0 06 00 0E 03 20 01 24 01 01 00 01 00");
  ASSERT_EQ(parse_unconnected_send(plain, &u), kCipSuccess);
  EXPECT_EQ(u.priority_tick, 0x0A);
  EXPECT_EQ(u.timeout_ticks, 0xF0);
  EXPECT_EQ(view(u.request), hex("0E 03 20 01 24 01"));
  EXPECT_EQ(view(u.route_path), hex("01 00"));
  ASSERT_EQ(u.route.port_count, 1u);
  EXPECT_EQ(u.route.ports[0].port, 1);

  // Odd request size: a pad byte follows it.
  const Bytes odd = hex("0A F0 05 00 01 01 20 01 FF 00 02 00 01 00 02 05");
  ASSERT_EQ(parse_unconnected_send(odd, &u), kCipSuccess);
  EXPECT_EQ(view(u.request), hex("01 01 20 01 FF"));
  EXPECT_EQ(view(u.route_path), hex("01 00 02 05"));

  // No route path at all.
  ASSERT_EQ(parse_unconnected_send(hex("0A F0 06 00 0E 03 20 01 24 01"), &u), kCipSuccess);
  EXPECT_TRUE(u.route_path.empty());

  struct Case {
    const char* what;
    const char* data;
    uint8_t status;
  };
  // A cut fixed field or request gives kCipNotEnoughData, and a cut route or a missing reserved
  // byte gives kCipPathSizeInvalid. Trailing bytes give kCipTooMuchData, and a route segment the
  // EPATH parser refuses gives kCipPathSegmentError.
  const Case cases[] = {
      {"fixed fields cut", "0A F0 06", kCipNotEnoughData},
      {"request cut", "0A F0 0A 00 0E 03 20 01 24 01", kCipNotEnoughData},
      {"route path cut", "0A F0 06 00 0E 03 20 01 24 01 02 00 01 00", kCipPathSizeInvalid},
      {"route size without reserved byte", "0A F0 06 00 0E 03 20 01 24 01 01", kCipPathSizeInvalid},
      {"bytes after the route", "0A F0 06 00 0E 03 20 01 24 01 01 00 01 00 00", kCipTooMuchData},
      {"symbolic route", "0A F0 06 00 0E 03 20 01 24 01 01 00 61 00", kCipPathSegmentError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unconnected_send(hex(c.data), &u), c.status) << c.what;
  }
}
