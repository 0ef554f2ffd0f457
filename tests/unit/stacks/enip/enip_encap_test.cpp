// Encapsulation header, TCP framing, the target's own replies and the common
// packet format, against frames written from the protocol's layouts.
#include <gtest/gtest.h>

#include <array>

#include "hex.h"
#include "stacks/enip/enip_cpf.h"
#include "stacks/enip/enip_encap.h"
#include "stacks/enip/enip_wire.h"

using namespace enip;
using enip_test::Bytes;
using enip_test::cat;
using enip_test::hex;

namespace {

// A request header: command, length, session 0x04030201, status 0, context
// "vexactx1", options 0.
Bytes header(const char* command_and_length, const char* session = "01 02 03 04") {
  // The five pieces add up to the 24-byte header (4 bytes of command and length, 4 session, 4
  // status, 8 context, 4 options), so a frame's data starts at offset 24.
  return cat({hex(command_and_length), hex(session), hex("00000000"), hex("76 65 78 61 63 74 78 31"),
              hex("00000000")});
}

// A header that fails to parse is recorded as a non-fatal failure, and the default-constructed
// header is still returned, so the caller's later checks run on it.
EncapHeader parsed(const Bytes& frame) {
  EncapHeader h;
  EXPECT_TRUE(parse_encap_header(frame, &h));
  return h;
}

}  // namespace

// Each multi-byte field is read least significant byte first: 44 33 22 11 at offset 4 becomes
// session 0x11223344, and AA 00 00 00 becomes options 0xAA, while the 8-byte context keeps its
// wire order.
TEST(EnipEncap, HeaderFieldsAreLittleEndian) {
  const Bytes frame = cat({hex("6F 00 10 00 44 33 22 11 05 00 00 00 01 02 03 04 05 06 07 08 AA 00 00 00"),
                           Bytes(16, 0)});
  EncapFrame f;
  ASSERT_EQ(parse_encap_frame(frame, &f), kEncapSuccess);
  EXPECT_EQ(f.header.command, kCmdSendRRData);
  EXPECT_EQ(f.header.length, 16);
  EXPECT_EQ(f.header.session, 0x11223344u);
  EXPECT_EQ(f.header.status, 5u);
  EXPECT_EQ(f.header.context, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(f.header.options, 0xAAu);
  EXPECT_EQ(f.data.size(), 16u);
  // The data span points into the frame at offset 24 instead of holding its own bytes, so it is
  // only valid while the frame buffer lives.
  EXPECT_EQ(f.data.data(), frame.data() + 24);
}

TEST(EnipEncap, FrameLengthMustMatch) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  // The length field is little-endian: 04 00 is 4 and 01 10 is 0x1001 = 4097, one above the
  // 4096-byte cap. Too few bytes, too many bytes or an oversized length all give
  // kEncapInvalidLength.
  const Case cases[] = {
      {"shorter than a header", hex("65 00 04 00 00 00 00 00")},
      {"data shorter than the length", cat({header("65 00 04 00"), hex("01 00 00")})},
      {"data longer than the length", cat({header("65 00 04 00"), hex("01 00 00 00 00")})},
      {"length above the cap", cat({header("6F 00 01 10"), Bytes(0x1001, 0)})},
  };
  for (const Case& c : cases) {
    EncapFrame f;
    EXPECT_EQ(parse_encap_frame(c.frame, &f), kEncapInvalidLength) << c.what;
  }
  EncapFrame f;
  // 00 10 is 0x1000 = 4096 data bytes, which passes, so the cap is inclusive.
  EXPECT_EQ(parse_encap_frame(cat({header("6F 00 00 10"), Bytes(0x1000, 0)}), &f), kEncapSuccess) << "exactly the cap";
}

// check_tcp_frame looks at the bytes received so far on a stream and reports the size of the first
// whole frame, so the caller can take exactly that many bytes and keep the rest.
TEST(EnipEncap, TcpFraming) {
  const Bytes one = cat({header("65 00 04 00"), hex("01 00 00 00")});
  // two is a 28-byte frame followed by a header-only frame; only the first frame's 28 bytes are
  // reported.
  const Bytes two = cat({one, header("66 00 00 00")});
  struct Case {
    const char* what;
    Bytes received;
    FrameState state;
    size_t size;
  };
  // Until all 24 header bytes are in, the length is unknown and the result is kNeedMore. After
  // that a frame needs 24 + length bytes, for example 24 + 4 = 28. A length above 4096 is kInvalid
  // from the header alone, with no data received yet, and size is 0 for every state except kFrame.
  const Case cases[] = {
      {"nothing", {}, FrameState::kNeedMore, 0},
      {"23 bytes of a header", Bytes(one.begin(), one.begin() + 23), FrameState::kNeedMore, 0},
      {"header without its data", Bytes(one.begin(), one.begin() + 27), FrameState::kNeedMore, 0},
      {"one frame", one, FrameState::kFrame, 28},
      {"two frames: the first", two, FrameState::kFrame, 28},
      {"empty data", header("66 00 00 00"), FrameState::kFrame, 24},
      {"length 4096, header only", header("6F 00 00 10"), FrameState::kNeedMore, 0},
      {"length 4097", header("6F 00 01 10"), FrameState::kInvalid, 0},
      {"length 0xFFFF", header("6F 00 FF FF"), FrameState::kInvalid, 0},
  };
  for (const Case& c : cases) {
    const FrameCheck check = check_tcp_frame(c.received);
    EXPECT_EQ(check.state, c.state) << c.what;
    EXPECT_EQ(check.size, c.size) << c.what;
  }
}

// The data must be exactly 4 bytes: a 16-bit version that must be 1, then 16-bit options that must
// be 0. The row 01 00 01 00 has options 1 and is refused like a wrong version.
TEST(EnipEncap, RegisterSessionRequest) {
  struct Case {
    const char* data;
    uint32_t status;
  };
  const Case cases[] = {
      {"01 00 00 00", kEncapSuccess},
      {"02 00 00 00", kEncapUnsupportedProtocol},
      {"00 00 00 00", kEncapUnsupportedProtocol},
      {"01 00 01 00", kEncapUnsupportedProtocol},
      {"01 00 00", kEncapInvalidLength},
      {"01 00 00 00 00 00", kEncapInvalidLength},
      {"", kEncapInvalidLength},
  };
  for (const Case& c : cases) {
    RegisterSessionRequest q;
    EXPECT_EQ(parse_register_session(hex(c.data), &q), c.status) << c.data;
  }
}

TEST(EnipEncap, RegisterSessionReply) {
  // The request carries session 0, so the session in the reply can only come from the handle
  // passed to the builder.
  const EncapHeader request = parsed(cat({header("65 00 04 00", "00 00 00 00"), hex("01 00 00 00")}));
  std::array<uint8_t, 64> out{};
  // The reply echoes command, length and context, writes the new session 0x11223344 little-endian
  // at offset 4, and carries version 1 with options 0, 28 bytes in all.
  const size_t n = build_register_session_reply(out, request, 0x11223344);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            hex("65 00 04 00 44 33 22 11 00 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00 01 00 00 00"));
  // A refusal carries session 0 and puts the given status in the header (69 00 00 00), while the
  // data still holds version 1.
  const size_t refused = build_register_session_reply(out, request, 0, kEncapUnsupportedProtocol);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + refused),
            hex("65 00 04 00 00 00 00 00 69 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00 01 00 00 00"));
}

TEST(EnipEncap, ErrorReplyEchoesTheHeader) {
  const EncapHeader request = parsed(header("99 00 00 00"));
  std::array<uint8_t, 24> out{};
  // Only the status changes; command, length 0, session and context come back as sent. The reply
  // needs exactly 24 bytes, and 23 gives 0 instead of a partial header.
  ASSERT_EQ(build_encap_error(out, request, kEncapInvalidCommand), 24u);
  EXPECT_EQ(Bytes(out.begin(), out.end()),
            hex("99 00 00 00 01 02 03 04 01 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00"));
  std::array<uint8_t, 23> small{};
  EXPECT_EQ(build_encap_error(small, request, kEncapInvalidCommand), 0u);
}

TEST(EnipEncap, ListServicesReply) {
  const EncapHeader request = parsed(header("04 00 00 00", "00 00 00 00"));
  std::array<uint8_t, 128> out{};
  // Length 0x1A = 26: a 2-byte item count of 1, then one item of type 0x100 with length 0x14 = 20
  // (16-bit version 1, 16-bit value 0x0120, and a 16-byte zero-padded name). 24 + 26 = 50, so the
  // 49-byte buffer is refused.
  const size_t n = build_list_services_reply(out, request);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            cat({hex("04 00 1A 00 00 00 00 00 00 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00"),
                 hex("01 00 00 01 14 00 01 00 20 01"),
                 hex("43 6F 6D 6D 75 6E 69 63 61 74 69 6F 6E 73 00 00")}));
  std::array<uint8_t, 49> small{};
  EXPECT_EQ(build_list_services_reply(small, request), 0u);
}

TEST(EnipEncap, ListIdentityReply) {
  const EncapHeader request = parsed(header("63 00 00 00", "00 00 00 00"));
  Identity id;
  id.ip = 0xC0A8010A;  // 192.168.1.10
  id.vendor_id = 0x1234;
  id.device_type = 0x000C;
  id.product_code = 0x0042;
  id.major_revision = 1;
  id.minor_revision = 2;
  id.status = 0x0030;
  id.serial_number = 0xDEADBEEF;
  id.product_name = "vexa";
  id.state = 3;
  std::array<uint8_t, 128> out{};
  const size_t n = build_list_identity_reply(out, request, id);
  // Length 0x2C = 44 = 2 count + 4 item header + 38 item bytes, and 38 = 2 version + 16 socket
  // address + 14 identity fields + 5 name + 1 state. The socket address is big-endian, with port
  // 0xAF12 = 44818 written although the test sets no port, while the identity fields are
  // little-endian.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            cat({hex("63 00 2C 00 00 00 00 00 00 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00"),
                 hex("01 00 0C 00 26 00"),                                    // one item, 38 bytes
                 hex("01 00 00 02 AF 12 C0 A8 01 0A 00 00 00 00 00 00 00 00"),  // version, sockaddr
                 hex("34 12 0C 00 42 00 01 02 30 00 EF BE AD DE"),             // identity
                 hex("04 76 65 78 61 03")}));                                   // name, state
  // Every size short of the whole reply is refused, never cut.
  for (size_t size = 0; size < n; ++size) {
    // Each size from 0 up to n - 1 returns 0.
    EXPECT_EQ(build_list_identity_reply(std::span<uint8_t>(out.data(), size), request, id), 0u) << size;
  }
}

TEST(EnipEncap, ListIdentityNameIsCutAt32) {
  const EncapHeader request = parsed(header("63 00 00 00"));
  Identity id;
  const std::string name(40, 'n');
  id.product_name = name;
  std::array<uint8_t, 256> out{};
  const size_t n = build_list_identity_reply(out, request, id);
  // 24 header + 6 count and item header + 18 version and socket address + 14 identity fields + 1
  // length byte + 32 characters + 1 state byte = 96, so a 40-character name is cut to 32.
  ASSERT_EQ(n, 24u + 6 + 18 + 14 + 1 + 32 + 1);
  // The name's length byte sits at offset 62 and reads 32, not 40.
  EXPECT_EQ(out[24 + 6 + 18 + 14], 32);
}

TEST(EnipEncap, ListInterfacesReplyHasNoItems) {
  const EncapHeader request = parsed(header("64 00 00 00", "00 00 00 00"));
  std::array<uint8_t, 64> out{};
  // The data is just an item count of 0, so the length is 2 and the reply is 26 bytes.
  const size_t n = build_list_interfaces_reply(out, request);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            hex("64 00 02 00 00 00 00 00 00 00 00 00 76 65 78 61 63 74 78 31 00 00 00 00 00 00"));
}

TEST(EnipCpf, SendRRDataWithAnUnconnectedMessage) {
  // Layout: interface handle (4 bytes), time-out 0x0A = 10 (2 bytes), item count 2, then each item
  // as type, 16-bit length and data: a null address item (type 0, length 0) and an unconnected
  // data item (type 0xB2, length 6).
  const Bytes data = hex("00 00 00 00 0A 00 02 00 00 00 00 00 B2 00 06 00 0E 03 20 01 24 01");
  RRData rr;
  ASSERT_EQ(parse_rr_data(data, &rr), kEncapSuccess);
  EXPECT_EQ(rr.interface_handle, 0u);
  EXPECT_EQ(rr.timeout, 10);
  ASSERT_EQ(rr.cpf.count, 2u);
  EXPECT_EQ(rr.cpf.items[0].type, kItemNullAddress);
  EXPECT_TRUE(rr.cpf.items[0].data.empty());
  // find returns the item of that type, or nullptr when the list holds none, as the connected data
  // lookup below shows.
  const CpfItem* item = rr.cpf.find(kItemUnconnectedData);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Bytes(item->data.begin(), item->data.end()), hex("0E 03 20 01 24 01"));
  EXPECT_EQ(rr.cpf.find(kItemConnectedData), nullptr);
}

TEST(EnipCpf, MalformedListsAreIncorrectData) {
  const char* cases[] = {
      "00 00 00 00 0A",                                                // shorter than handle and time-out
      "00 00 00 00 0A 00",                                             // no item count
      "00 00 00 00 0A 00 05 00" /* five items */ "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
      "00 00 00 00 0A 00 01 00 B2 00 07 00 0E 03 20 01 24 01",        // item longer than the rest
      "00 00 00 00 0A 00 02 00 00 00 00 00",                          // second item missing
      "00 00 00 00 0A 00 01 00 00 00 00 00 FF",                       // byte left over
      "00 00 00 00 0A 00 01 00 B2 00",                                // item header cut short
  };
  // One row has an item count of five followed by twenty zero bytes, that is five empty null
  // items, and is refused too. After any failure the count is left at 0, so no partial list can be
  // used.
  for (const char* c : cases) {
    RRData rr;
    EXPECT_EQ(parse_rr_data(hex(c), &rr), kEncapIncorrectData) << c;
    EXPECT_EQ(rr.cpf.count, 0u) << c;
  }
}

TEST(EnipCpf, BuildsItemsAndRefusesSmallBuffers) {
  const Bytes reply = hex("CE 00 00 00");
  const CpfItem items[] = {{kItemNullAddress, {}}, {kItemUnconnectedData, reply}};
  std::array<uint8_t, 64> out{};
  // build_rr_data writes interface handle 0 and time-out 0 in front of what build_cpf writes: 6 +
  // 2 count + 4 null item + (4 + 4) data item = 20 bytes. One byte less returns 0.
  const size_t n = build_rr_data(out, items);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("00 00 00 00 00 00 02 00 00 00 00 00 B2 00 04 00 CE 00 00 00"));
  EXPECT_EQ(build_rr_data(std::span<uint8_t>(out.data(), n - 1), items), 0u);
  const size_t m = build_cpf(out, items);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + m), hex("02 00 00 00 00 00 B2 00 04 00 CE 00 00 00"));
}

TEST(EnipCpf, Sockaddr) {
  Sockaddr a;
  // Every field is big-endian: family 00 02, port 08 AE = 2222, the address, then 8 zero bytes, 16
  // in all. A family in little-endian order or fewer than 16 bytes fails.
  ASSERT_TRUE(parse_sockaddr(hex("00 02 08 AE C0 A8 01 0A 00 00 00 00 00 00 00 00"), &a));
  EXPECT_EQ(a.port, 2222);
  EXPECT_EQ(a.ip, 0xC0A8010Au);
  EXPECT_FALSE(parse_sockaddr(hex("02 00 08 AE C0 A8 01 0A 00 00 00 00 00 00 00 00"), &a)) << "family LE";
  EXPECT_FALSE(parse_sockaddr(hex("00 02 08 AE C0 A8 01 0A"), &a)) << "short";
  std::array<uint8_t, 16> out{};
  ASSERT_EQ(put_sockaddr(out, Sockaddr{2, 2222, 0xEF000001}), 16u);
  EXPECT_EQ(Bytes(out.begin(), out.end()), hex("00 02 08 AE EF 00 00 01 00 00 00 00 00 00 00 00"));
}

TEST(EnipValues, StringsAndIntegers) {
  std::array<uint8_t, 32> out{};
  Writer w(out);
  w.u8(0x11);
  w.u16(0x2233);
  w.u32(0x44556677);
  put_short_string(w, "abc");
  // With true, a STRING is a 2-byte length and the characters, plus a zero pad byte when the
  // length is odd. "abc" takes 6 bytes and "ab" takes 4; a SHORT_STRING has a 1-byte length.
  put_string(w, "abc", true);
  put_string(w, "ab", true);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + w.size()),
            hex("11 33 22 77 66 55 44 03 61 62 63 03 00 61 62 63 00 02 00 61 62"));

  // The reads follow the writes in the same order and leave the reader exactly at its end.
  Reader r({out.data(), w.size()});
  EXPECT_EQ(r.u8(), 0x11);
  EXPECT_EQ(r.u16(), 0x2233);
  EXPECT_EQ(r.u32(), 0x44556677u);
  EXPECT_EQ(get_short_string(r), "abc");
  EXPECT_EQ(get_string(r, true), "abc");
  EXPECT_EQ(get_string(r, true), "ab");
  EXPECT_TRUE(r.at_end());

  // Reads past the end fail for good and yield nothing.
  const Bytes cut = hex("05 61 62");
  Reader short_read(cut);
  // The length byte 5 asks for more than the two bytes that follow, so the result is empty. The
  // failure sticks: the next u8 returns 0.
  EXPECT_EQ(get_short_string(short_read), "");
  EXPECT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.u8(), 0);

  // A SHORT_STRING holds at most 255 characters.
  std::array<uint8_t, 300> big{};
  Writer wb(big);
  put_short_string(wb, std::string(300, 'x'));
  // 255 characters plus the length byte give 256 bytes.
  EXPECT_EQ(wb.size(), 256u);
  EXPECT_EQ(big[0], 255);

  // A writer that runs out of room writes nothing more and reports 0.
  std::array<uint8_t, 3> tiny{};
  Writer wt(tiny);
  wt.u16(1);
  // The first u16 fits and this second one does not. The u8 after it is not written either
  // (tiny[2] stays 0), and result() reports 0 instead of the 2 bytes written.
  wt.u16(2);
  wt.u8(3);
  EXPECT_FALSE(wt.ok());
  EXPECT_EQ(wt.result(), 0u);
  EXPECT_EQ(tiny[2], 0);
}
