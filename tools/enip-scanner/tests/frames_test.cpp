// The scanner's encoders and decoders against frames written byte by byte
// from the encapsulation, CIP and class-1 layouts.
#include <gtest/gtest.h>

#include "eips_frames.h"

namespace vexa::eips {
namespace {

// A ListIdentity reply of one device: vendor 0x1234, device type 12, product
// code 0x42, revision 2.7, status 0x0030, serial 0x12345678, "vexa", state 3,
// socket 192.168.1.10:44818.
const Bytes kListIdentityReply = {
    0x63, 0x00, 0x2C, 0x00,                          // command, length 44
    0x00, 0x00, 0x00, 0x00,                          // session
    0x00, 0x00, 0x00, 0x00,                          // status
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // sender context
    0x00, 0x00, 0x00, 0x00,                          // options
    0x01, 0x00,                                      // item count
    0x0C, 0x00, 0x26, 0x00,                          // identity item, 38 bytes
    0x01, 0x00,                                      // encapsulation version
    0x00, 0x02, 0xAF, 0x12, 0xC0, 0xA8, 0x01, 0x0A,  // AF_INET, port, address (big-endian)
    0, 0, 0, 0, 0, 0, 0, 0,                          // sin_zero
    0x34, 0x12, 0x0C, 0x00, 0x42, 0x00,              // vendor, device type, product code
    0x02, 0x07, 0x30, 0x00,                          // revision, status
    0x78, 0x56, 0x34, 0x12,                          // serial
    0x04, 'v', 'e', 'x', 'a',                        // product name
    0x03,                                            // state
};

TEST(EipsEncap, ListIdentityReplyDecodes) {
  ASSERT_EQ(encap_frame_size(kListIdentityReply), kListIdentityReply.size());
  auto f = decode_encap(kListIdentityReply);
  ASSERT_TRUE(f) << f.error;
  EXPECT_EQ(f->header.command, kCmdListIdentity);
  EXPECT_EQ(f->header.context[7], 0x08);
  auto ids = decode_list_identity(f->data);
  ASSERT_TRUE(ids) << ids.error;
  ASSERT_EQ(ids->size(), 1u);
  const Identity& id = ids->front();
  EXPECT_EQ(id.socket, (SockAddr{2, 44818, 0xC0A8010A}));
  EXPECT_EQ(id.vendor_id, 0x1234);
  EXPECT_EQ(id.device_type, 12);
  EXPECT_EQ(id.product_code, 0x42);
  EXPECT_EQ(id.major_revision, 2);
  EXPECT_EQ(id.minor_revision, 7);
  EXPECT_EQ(id.status, 0x0030);
  EXPECT_EQ(id.serial_number, 0x12345678u);
  EXPECT_EQ(id.product_name, "vexa");
  EXPECT_EQ(id.state, 3);
  // The test's frame and the encoder agree on the item.
  EXPECT_EQ(encode_identity_item(id), Bytes(kListIdentityReply.begin() + 30, kListIdentityReply.end()));
}

TEST(EipsEncap, DamagedListIdentityIsRefusedAtEveryCut) {
  // Every shorter frame, with the length field kept consistent, fails to
  // decode without reading past the end.
  for (size_t cut = 24; cut < kListIdentityReply.size(); ++cut) {
    Bytes b(kListIdentityReply.begin(), kListIdentityReply.begin() + static_cast<std::ptrdiff_t>(cut));
    b[2] = static_cast<uint8_t>(cut - 24);
    auto f = decode_encap(b);
    ASSERT_TRUE(f) << cut;
    EXPECT_FALSE(decode_list_identity(f->data)) << "cut at " << cut;
  }
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"item length beyond the data", 28, 0x27},
      {"product name longer than the item", 62, 0x05},
      {"item count of two", 24, 0x02},
  };
  for (const Case& c : cases) {
    Bytes b = kListIdentityReply;
    b[c.at] = c.value;
    auto f = decode_encap(b);
    ASSERT_TRUE(f);
    EXPECT_FALSE(decode_list_identity(f->data)) << c.what;
  }
  // A length field that disagrees with the bytes.
  Bytes b = kListIdentityReply;
  b[2] = 0x2D;
  EXPECT_FALSE(decode_encap(b));
  EXPECT_EQ(encap_frame_size(std::span<const uint8_t>(b.data(), 23)), 0u);
}

TEST(EipsEncap, RegisterSessionRequest) {
  const Bytes expected = {0x65, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x01, 0x00, 0x00, 0x00};
  std::array<uint8_t, 8> ctx{9};
  EXPECT_EQ(encode_encap(kCmdRegisterSession, 0, register_session_data(), ctx), expected);
}

TEST(EipsExplicit, GetAttributeSingleInSendRRData) {
  const Bytes mr = encode_mr_request(kSvcGetAttributeSingle, make_path(1, 1, 7), {});
  EXPECT_EQ(mr, (Bytes{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07}));
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00,  // interface handle
      0x05, 0x00,              // timeout
      0x02, 0x00,              // item count
      0x00, 0x00, 0x00, 0x00,  // null address item
      0xB2, 0x00, 0x08, 0x00,  // unconnected data item, 8 bytes
      0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07,
  };
  EXPECT_EQ(encode_send_rr_data(mr, 5), expected);
  // 16- and 32-bit logical segments.
  EXPECT_EQ(make_path(0x300, 0x12345, 0x101),
            (Bytes{0x21, 0x00, 0x00, 0x03, 0x26, 0x00, 0x45, 0x23, 0x01, 0x00, 0x31, 0x00, 0x01, 0x01}));
  // An odd path is padded to a whole word.
  EXPECT_EQ(encode_mr_request(0x4B, Bytes{0x20}, Bytes{0xAA}), (Bytes{0x4B, 0x01, 0x20, 0x00, 0xAA}));
}

TEST(EipsExplicit, UnconnectedSendWrapsTheRequest) {
  const Bytes inner = {0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07};
  Bytes route;
  append_port(route, 1, 0);  // backplane, slot 0
  const Bytes expected = {
      0x52, 0x02, 0x20, 0x06, 0x24, 0x01,  // Unconnected_Send to the Connection Manager
      0x0A, 0x0E,                          // priority/tick, time-out ticks
      0x08, 0x00,                          // embedded request size
      0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07,
      0x01, 0x00,  // route path size (words), reserved
      0x01, 0x00,  // port 1, link address 0
  };
  EXPECT_EQ(encode_unconnected_send(inner, route), expected);
}

TEST(EipsExplicit, ReplyWithAdditionalStatus) {
  const Bytes ok = {0x8E, 0x00, 0x00, 0x00, 0x04, 'v', 'e', 'x', 'a'};
  auto r = decode_mr_reply(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->general_status, 0);
  EXPECT_EQ(r->data, (Bytes{0x04, 'v', 'e', 'x', 'a'}));
  const Bytes refused = {0x90, 0x00, 0x0E, 0x01, 0x34, 0x12};
  r = decode_mr_reply(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->general_status, 0x0E);
  EXPECT_EQ(r->extended_status(), 0x1234);
  EXPECT_TRUE(r->data.empty());
  const Bytes bad[] = {
      {0x8E, 0x00, 0x00},              // header cut short
      {0x0E, 0x00, 0x00, 0x00},        // reply bit clear
      {0x8E, 0x00, 0x01, 0x02, 0x00},  // two status words promised, half of one given
  };
  for (const Bytes& b : bad) EXPECT_FALSE(decode_mr_reply(b)) << hex_text(b);
}

TEST(EipsConnection, NetworkParameters) {
  struct Case {
    NetParams p;
    uint16_t v16;
    uint32_t v32;
  } cases[] = {
      {{ConnType::kPointToPoint, Priority::kScheduled, false, false, 10}, 0x480A, 0x4800000A},
      {{ConnType::kMulticast, Priority::kScheduled, false, false, 34}, 0x2822, 0x28000022},
      {{ConnType::kPointToPoint, Priority::kLow, true, false, 0x1FF}, 0x43FF, 0x420001FF},
      {{ConnType::kNull, Priority::kUrgent, false, true, 2}, 0x8C02, 0x8C000002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net_params16(c.p), c.v16);
    EXPECT_EQ(net_params32(c.p), c.v32);
    EXPECT_EQ(decode_net_params16(c.v16), c.p);
    EXPECT_EQ(decode_net_params32(c.v32), c.p);
  }
}

TEST(EipsConnection, ForwardOpenWith16BitParameters) {
  ForwardOpenRequest r;
  r.t2o_id = 0x12345678;
  r.serial = 0x1111;
  r.vendor_id = 0xFFFE;
  r.originator_serial = 0x56455841;
  r.o2t_rpi_us = 10000;
  r.o2t = {ConnType::kPointToPoint, Priority::kScheduled, false, false, 10};
  r.t2o_rpi_us = 20000;
  r.t2o = {ConnType::kMulticast, Priority::kScheduled, false, false, 10};
  r.path = encode_connection_path({std::nullopt, 151, 150, 100, false, {}});
  const Bytes expected = {
      0x54, 0x02, 0x20, 0x06, 0x24, 0x01,  // Forward_Open to the Connection Manager
      0x0A, 0x0E,                          // priority/tick, time-out ticks
      0x00, 0x00, 0x00, 0x00,              // O->T connection id (the target's choice)
      0x78, 0x56, 0x34, 0x12,              // T->O connection id
      0x11, 0x11, 0xFE, 0xFF,              // connection serial, vendor
      0x41, 0x58, 0x45, 0x56,              // originator serial
      0x00, 0x00, 0x00, 0x00,              // time-out multiplier, reserved
      0x10, 0x27, 0x00, 0x00, 0x0A, 0x48,  // O->T RPI 10 ms, point-to-point scheduled 10 bytes
      0x20, 0x4E, 0x00, 0x00, 0x0A, 0x28,  // T->O RPI 20 ms, multicast scheduled 10 bytes
      0x01,                                // class 1, cyclic, client
      0x04,                                // path words
      0x20, 0x04, 0x24, 0x97, 0x2C, 0x96, 0x2C, 0x64,
  };
  EXPECT_EQ(encode_forward_open(r), expected);
  auto back = decode_forward_open_data(std::span<const uint8_t>(expected).subspan(6), false);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back->t2o, r.t2o);
  EXPECT_EQ(back->path, r.path);
}

TEST(EipsConnection, LargeForwardOpenWith32BitParametersAndWidePath) {
  ForwardOpenRequest r;
  r.large = true;
  r.t2o_id = 0x12345678;
  r.serial = 0x1111;
  r.vendor_id = 0xFFFE;
  r.originator_serial = 0x56455841;
  r.timeout_multiplier = 2;
  r.o2t_rpi_us = 10000;
  r.o2t = {ConnType::kPointToPoint, Priority::kScheduled, false, false, 600};
  r.t2o_rpi_us = 20000;
  r.t2o = {ConnType::kMulticast, Priority::kScheduled, false, false, 0x1000};
  ConnectionPath p;
  p.config = 151;
  p.consumed = 150;
  p.produced = 100;
  p.wide = true;
  r.path = encode_connection_path(p);
  const Bytes expected = {
      0x5B, 0x02, 0x20, 0x06, 0x24, 0x01,  // Large_Forward_Open
      0x0A, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
      0x11, 0x11, 0xFE, 0xFF, 0x41, 0x58, 0x45, 0x56,
      0x02, 0x00, 0x00, 0x00,                          // x16
      0x10, 0x27, 0x00, 0x00, 0x58, 0x02, 0x00, 0x48,  // O->T 600 bytes
      0x20, 0x4E, 0x00, 0x00, 0x00, 0x10, 0x00, 0x28,  // T->O 4096 bytes multicast
      0x01, 0x08,
      0x21, 0x00, 0x04, 0x00, 0x25, 0x00, 0x97, 0x00, 0x2D, 0x00, 0x96, 0x00, 0x2D, 0x00, 0x64, 0x00,
  };
  EXPECT_EQ(encode_forward_open(r), expected);
}

TEST(EipsConnection, ConnectionPathWithKeyAndConfigurationData) {
  ConnectionPath p;
  p.key = ElectronicKey{0x1234, 0x000C, 0x0042, 2, 7, true};
  p.config = 1;
  p.consumed = 0x150;  // does not fit in 8 bits
  p.produced = 100;
  p.config_data = {0xAA, 0xBB, 0xCC};
  const Bytes expected = {
      0x34, 0x04, 0x34, 0x12, 0x0C, 0x00, 0x42, 0x00, 0x82, 0x07,  // key, compatibility bit on the major
      0x20, 0x04, 0x24, 0x01, 0x2D, 0x00, 0x50, 0x01, 0x2C, 0x64,
      0x80, 0x02, 0xAA, 0xBB, 0xCC, 0x00,  // simple data segment, 2 words
  };
  EXPECT_EQ(encode_connection_path(p), expected);
}

TEST(EipsConnection, ForwardOpenReplies) {
  const Bytes success = {
      0xD4, 0x00, 0x00, 0x00,  // reply, general status 0
      0x01, 0x00, 0xAA, 0x00,  // O->T id
      0x78, 0x56, 0x34, 0x12,  // T->O id
      0x11, 0x11, 0xFE, 0xFF, 0x41, 0x58, 0x45, 0x56,
      0x10, 0x27, 0x00, 0x00,  // O->T API
      0x20, 0x4E, 0x00, 0x00,  // T->O API
      0x01, 0x00, 0xCA, 0xFE,  // application reply, 1 word
  };
  auto mr = decode_mr_reply(success);
  ASSERT_TRUE(mr);
  auto r = decode_forward_open_reply(*mr);
  ASSERT_TRUE(r) << r.error;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->o2t_id, 0x00AA0001u);
  EXPECT_EQ(r->t2o_id, 0x12345678u);
  EXPECT_EQ(r->serial, 0x1111);
  EXPECT_EQ(r->vendor_id, 0xFFFE);
  EXPECT_EQ(r->originator_serial, 0x56455841u);
  EXPECT_EQ(r->o2t_api_us, 10000u);
  EXPECT_EQ(r->t2o_api_us, 20000u);
  EXPECT_EQ(r->application_reply, (Bytes{0xCA, 0xFE}));

  const Bytes failure = {
      0xD4, 0x00, 0x01, 0x01, 0x00, 0x01,  // connection failure, extended 0x0100 (connection in use)
      0x11, 0x11, 0xFE, 0xFF, 0x41, 0x58, 0x45, 0x56, 0x00, 0x00,
  };
  mr = decode_mr_reply(failure);
  ASSERT_TRUE(mr);
  r = decode_forward_open_reply(*mr);
  ASSERT_TRUE(r) << r.error;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->general_status, 0x01);
  EXPECT_EQ(r->extended_status, 0x0100);
  EXPECT_EQ(r->serial, 0x1111);

  // A success reply cut anywhere before its end is refused; a reply of
  // another service is not taken for a Forward_Open.
  for (size_t cut = 4; cut < success.size(); ++cut) {
    auto m = decode_mr_reply(std::span<const uint8_t>(success).first(cut));
    ASSERT_TRUE(m);
    EXPECT_FALSE(decode_forward_open_reply(*m)) << cut;
  }
  MrReply other = *decode_mr_reply(success);
  other.service = 0x8E;
  EXPECT_FALSE(decode_forward_open_reply(other));
}

TEST(EipsConnection, ForwardClose) {
  ForwardCloseRequest r;
  r.serial = 0x1111;
  r.vendor_id = 0xFFFE;
  r.originator_serial = 0x56455841;
  r.path = {0x20, 0x04, 0x24, 0x97, 0x2C, 0x96, 0x2C, 0x64};
  const Bytes expected = {0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 0x11, 0x11, 0xFE, 0xFF, 0x41, 0x58,
                          0x45, 0x56, 0x04, 0x00, 0x20, 0x04, 0x24, 0x97, 0x2C, 0x96, 0x2C, 0x64};
  EXPECT_EQ(encode_forward_close(r), expected);
  const Bytes reply = {0xCE, 0x00, 0x00, 0x00, 0x11, 0x11, 0xFE, 0xFF, 0x41, 0x58, 0x45, 0x56, 0x00, 0x00};
  auto c = decode_forward_close_reply(*decode_mr_reply(reply));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ok);
  EXPECT_EQ(c->originator_serial, 0x56455841u);
}

TEST(EipsIo, OriginatorToTargetWithRunIdleHeader) {
  IoDatagram d;
  d.connection_id = 0x00AA0001;
  d.encap_sequence = 5;
  d.cip_sequence = 5;
  d.run_idle = 1;
  d.data = {0xDE, 0xAD, 0xBE, 0xEF};
  const Bytes expected = {
      0x02, 0x00,                                      // item count
      0x02, 0x80, 0x08, 0x00,                          // sequenced address item
      0x01, 0x00, 0xAA, 0x00, 0x05, 0x00, 0x00, 0x00,  // connection id, sequence number
      0xB1, 0x00, 0x0A, 0x00,                          // connected data item, 10 bytes
      0x05, 0x00,                                      // CIP sequence count
      0x01, 0x00, 0x00, 0x00,                          // run
      0xDE, 0xAD, 0xBE, 0xEF,
  };
  EXPECT_EQ(encode_io(d), expected);
  // A heartbeat: no header, no data.
  d.run_idle.reset();
  d.data.clear();
  EXPECT_EQ(encode_io(d), (Bytes{0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 0x01, 0x00, 0xAA, 0x00, 0x05, 0x00, 0x00, 0x00,
                                 0xB1, 0x00, 0x02, 0x00, 0x05, 0x00}));
}

TEST(EipsIo, TargetToOriginatorDecodes) {
  const Bytes t2o = {0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00,
                     0xB1, 0x00, 0x06, 0x00, 0x07, 0x00, 0x11, 0x22, 0x33, 0x44};
  auto d = decode_io(t2o, false);
  ASSERT_TRUE(d) << d.error;
  EXPECT_EQ(d->connection_id, 0x12345678u);
  EXPECT_EQ(d->encap_sequence, 7u);
  EXPECT_EQ(d->cip_sequence, 7);
  EXPECT_FALSE(d->run_idle);
  EXPECT_EQ(d->data, (Bytes{0x11, 0x22, 0x33, 0x44}));
  // Read with a run/idle header, the first four data bytes are the header.
  d = decode_io(t2o, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->run_idle, 0x44332211u);
  EXPECT_TRUE(d->data.empty());

  struct Case {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"empty", {}},
      {"no data item", {0x01, 0x00, 0x02, 0x80, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"short address item", {0x02, 0x00, 0x02, 0x80, 0x04, 0x00, 1, 2, 3, 4, 0xB1, 0x00, 0x02, 0x00, 0, 0}},
      {"no sequence count", {0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xB1, 0x00, 0x01, 0x00, 0}},
      {"trailing byte", {0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xB1, 0x00, 0x02, 0x00, 0, 0, 9}},
  };
  for (const Case& c : bad) EXPECT_FALSE(decode_io(c.bytes, false)) << c.what;
}

TEST(EipsText, HexRoundTrip) {
  EXPECT_EQ(parse_hex("01ab:CD-ef 00"), (Bytes{0x01, 0xAB, 0xCD, 0xEF, 0x00}));
  EXPECT_FALSE(parse_hex("0"));
  EXPECT_FALSE(parse_hex("0 1"));
  EXPECT_FALSE(parse_hex("zz"));
  EXPECT_EQ(hex_text(Bytes{0x01, 0xAB}), "01 AB");
}

}  // namespace
}  // namespace vexa::eips
