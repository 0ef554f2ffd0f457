// The master's encoders and decoders against frames written out byte by byte
// from the cyclic and SLMP frame layouts.

#include <gtest/gtest.h>

#include <string>

#include "ccm_frames.h"

namespace vexa::ccm {
namespace {

// "50 00 FF" -> bytes; "*N xx" repeats byte xx N times.
Bytes hex(const std::string& text) {
  // Spaces are skipped. A "*N" token sets how many copies of the next two-digit hex byte to add,
  // so "*3 00 FF" gives 00 00 00 FF.
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t repeat = 1;
    if (text[i] == '*') {
      // The repeat count runs up to the next space, and the byte it applies to starts right after
      // that space.
      const size_t sp = text.find(' ', i);
      repeat = std::stoul(text.substr(i + 1, sp - i - 1));
      i = sp + 1;
    }
    const auto byte = static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
    out.insert(out.end(), repeat, byte);
    i += 2;
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the u32 form the first dotted component is the most significant byte, so on the wire they
// appear as 14 02 00 C0 and 0A 02 00 C0.
constexpr uint32_t kMaster = 0xC0000214;  // 192.0.2.20
constexpr uint32_t kSlave = 0xC000020A;   // 192.0.2.10

// ---- cyclic request ---------------------------------------------------------------------

// Two stations, both of one slave; RWw word 1 of station 2 = 0xBEEF, RY byte
// 2 of station 1 = 0x5A.
const Bytes kRequestHeader = hex(
    "50 00 00 FF FF 03 00 D2 00"  // subheader, network, station, module I/O, multidrop, length 219-9
    " 00 00 70 0E 00 00"          // monitoring timer, command 0x0E70, subcommand
    " 02 00 00 00 24 00 *14 00"   // protocol version 2, reserved, offset 0x24, reserved
    " 01 00 00 00"                // notification: running
    " 88 77 66 55 44 33 22 11"    // master clock
    " 14 02 00 C0 05 00"          // master IP 192.0.2.20, group 5
    " 34 12 F4 01 03 00 07 00"    // sequence 0x1234, time-out 500 ms x 3, parameter id 7
    " 02 00 03 00 00 00"          // 2 stations, stations 1 and 2 in exchange
    " 0A 02 00 C0 FF FF FF FF");  // station table

// RWw holds 64 bytes per station, so word 1 of station 2 starts at 64 + 2·1 = 66, low byte 0xEF
// first. RY holds 8 bytes per station, so index 2 is RY byte 2 of station 1.
CyclicRequest sample_request() {
  CyclicRequest q;
  q.protocol_version = 2;
  q.notification = 1;
  q.master_clock = 0x1122334455667788ull;
  q.master_ip = kMaster;
  q.group = 5;
  q.sequence = 0x1234;
  q.timeout_ms = 500;
  q.timeout_count = 3;
  q.parameter_id = 7;
  q.cyclic_state = 3;
  q.stations = {kSlave, kStationContinued};
  q.rww.assign(128, 0);
  q.rww[64 + 2] = 0xEF;
  q.rww[64 + 3] = 0xBE;
  q.ry.assign(16, 0);
  q.ry[2] = 0x5A;
  return q;
}

// The header block is 75 bytes: 67 fixed plus a 4-byte station table entry for each of the two
// stations. RWw adds 66 + 2 + 60 = 128 bytes and RY adds 16, for 219 bytes in all. That matches
// the length field 0xD2 = 219 − 9.
TEST(CyclicRequestFrame, EncodesEveryFieldAtItsOffset) {
  const Bytes expected = concat({kRequestHeader, hex("*66 00 EF BE *60 00"), hex("00 00 5A *13 00")});
  ASSERT_EQ(expected.size(), cyclic_request_size(2));
  EXPECT_EQ(encode_cyclic_request(sample_request()), expected);

  auto back = decode_cyclic_request(expected);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back->master_ip, kMaster);
  EXPECT_EQ(back->sequence, 0x1234);
  EXPECT_EQ(back->master_clock, 0x1122334455667788ull);
  EXPECT_EQ(back->stations, (std::vector<uint32_t>{kSlave, kStationContinued}));
  EXPECT_EQ(back->rww, sample_request().rww);
  EXPECT_EQ(back->ry, sample_request().ry);
}

// The encoder refuses both 0 and 17 stations. The largest accepted table, 16 stations, gives 67 +
// 76·16 = 1283 bytes.
TEST(CyclicRequestFrame, StationCountOutside1To16EncodesNothing) {
  CyclicRequest q = sample_request();
  q.stations.clear();
  EXPECT_TRUE(encode_cyclic_request(q).empty());
  q.stations.assign(17, kSlave);
  EXPECT_TRUE(encode_cyclic_request(q).empty());
  q.stations.assign(16, kSlave);
  EXPECT_EQ(encode_cyclic_request(q).size(), 67u + 76u * 16u);
}

// ---- cyclic response ----------------------------------------------------------------------

// Two stations; slave error code 0x1234; RWr word 4 of station 2 = 0xA55A;
// RX byte 2 of station 1 = 0x81.
const Bytes kResponseHeader = hex(
    "D0 00 00 FF FF 03 00 C2 00"  // subheader ... length 203-9
    " 00 00 02 00 00 00 28 00"    // end code, protocol version 2, cyclic end code 0, offset 0x28
    " *14 00"                     // reserved
    " 2A 0F 00 00 02 00 01 00"    // vendor 0x0F2A, reserved, model 0x00010002
    " 01 00 00 00"                // equipment version 1, reserved
    " 01 00 34 12 00 00 00 00"    // application status 1, error code 0x1234, local info 0
    " 0A 02 00 C0 05 00 34 12");  // slave IP, group 5, reserved, sequence 0x1234

// The 59-byte header plus 2 × 72 station bytes makes 203 bytes, and the length field is 0xC2 = 203
// − 9. Word 4 of station 2 sits at offset 64 + 8 = 72 of RWr and is read low byte first, 5A A5 →
// 0xA55A. Re-encoding the decoded value must reproduce the frame byte for byte.
TEST(CyclicResponseFrame, DecodesEveryFieldAndEncodesBack) {
  const Bytes frame = concat({kResponseHeader, hex("*72 00 5A A5 *54 00"), hex("00 00 81 *13 00")});
  ASSERT_EQ(frame.size(), cyclic_response_size(2));
  auto p = decode_cyclic_response(frame);
  ASSERT_TRUE(p) << p.error;
  EXPECT_EQ(p->stations, 2);
  EXPECT_EQ(p->protocol_version, 2);
  EXPECT_EQ(p->cyclic_end_code, 0);
  EXPECT_EQ(p->vendor_code, 0x0F2A);
  EXPECT_EQ(p->model_code, 0x00010002u);
  EXPECT_EQ(p->equipment_ver, 1);
  EXPECT_EQ(p->app_status, 1);
  EXPECT_EQ(p->error_code, 0x1234);
  EXPECT_EQ(p->slave_ip, kSlave);
  EXPECT_EQ(p->group, 5);
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(area_word(p->rwr, 1, 4), 0xA55A);
  EXPECT_EQ(area_word(p->rwr, 0, 4), 0);
  EXPECT_EQ(p->rx[2], 0x81);
  EXPECT_EQ(encode_cyclic_response(*p), frame);
}

// Each case changes a single byte of a valid one-station frame of 59 + 72 = 131 bytes.
TEST(CyclicResponseFrame, RefusesFramesThatBreakTheLayout) {
  CyclicResponse one;
  one.stations = 1;
  const Bytes good = encode_cyclic_response(one);
  ASSERT_TRUE(decode_cyclic_response(good));
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  for (const Case& c : {Case{"subheader", 0, 0xD4}, Case{"station number", 3, 0x00}, Case{"module I/O", 5, 0x00},
                        Case{"data length", 7, 0x00}, Case{"offset field", 15, 0x24}}) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(decode_cyclic_response(bad)) << c.name;
  }
  // Not a whole number of 72-byte stations, even with a matching length field.
  Bytes odd = good;
  odd.push_back(0);
  // The length field is patched to match the extra byte, so only the whole-station check can catch
  // this 132-byte frame.
  odd[7] = static_cast<uint8_t>(odd.size() - 9);
  EXPECT_FALSE(decode_cyclic_response(odd));
  // Every truncation is refused without reading past the end.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_cyclic_response(std::span<const uint8_t>(good).first(n))) << n;
  }
}

TEST(CyclicResponseFrame, ErrorEndCodesAreCarried) {
  for (uint16_t code : {kCyclicOtherMaster, kCyclicWrongStationCount}) {
    CyclicResponse refused;
    refused.cyclic_end_code = code;
    refused.stations = 1;
    Bytes frame = encode_cyclic_response(refused);
    // The cyclic end code sits at bytes 13 and 14, low byte first.
    EXPECT_EQ(frame[13], code & 0xFF);
    EXPECT_EQ(frame[14], code >> 8);
    auto p = decode_cyclic_response(frame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cyclic_end_code, code);
  }
}

// ---- SLMP ---------------------------------------------------------------------------------

const Mac kMasterMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
const Mac kSlaveMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// head holds the first 11 bytes. The length field that follows counts the bytes after itself: node
// search is 30 bytes in all and carries 0x11 = 17 = 30 − 13. The requester MAC goes last octet
// first (20 00 00 00 00 02).
TEST(SlmpFrames, RequestsAsTheTablesLayThemOut) {
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  };
  const std::string head = "54 00 07 00 00 00 00 FF FF 03 00";  // subheader, serial 7, reserved, route
  const std::vector<uint16_t> ids{0x1003, 0x0001};
  const std::vector<ParamValue> entries{{0x1003, {0x34, 0x12}}, {0x2000, {0x01}}};
  SetIpRequest set;
  set.serial = 7;
  set.requester_mac = kMasterMac;
  set.requester_ip = kMaster;
  set.target_mac = kSlaveMac;
  set.new_ip = 0xC000020B;
  set.new_netmask = 0xFFFFFF00;
  const Case cases[] = {
      {"node search", encode_node_search(7, kMasterMac, kMaster),
       hex(head + " 11 00 00 00 30 0E 00 00 20 00 00 00 00 02 04 14 02 00 C0")},
      {"IP address setting", encode_set_ip(set),
       hex(head + " 2D 00 00 00 31 0E 00 00 20 00 00 00 00 02 04 14 02 00 C0"
                  " 55 44 33 22 11 02 04 0B 02 00 C0 00 FF FF FF FF FF FF FF 00 04 FF FF FF FF FF FF 01")},
      {"device information compare",
       encode_device_info_compare(7, DeviceInfoCompare{0x0007, 0x0F2A, 0x00010002, 3}),
       hex(head + " 10 00 00 00 32 0E 00 00 07 00 2A 0F 02 00 01 00 03 00")},
      {"parameter read", encode_param_read(7, ids), hex(head + " 0C 00 00 00 33 0E 00 00 02 00 03 10 01 00")},
      {"parameter write", encode_param_write(7, entries),
       hex(head + " 13 00 00 00 34 0E 00 00 02 00 03 10 02 00 34 12 00 20 01 00 01")},
      {"write start", encode_param_write_start(7), hex(head + " 06 00 00 00 35 0E 00 00")},
      {"write end", encode_param_write_end(7, false), hex(head + " 06 00 00 00 36 0E 00 00")},
      {"write end with flag", encode_param_write_end(7, true), hex(head + " 06 00 00 00 3A 0E 00 00")},
      {"communication settings read", encode_comm_settings_read(7, 3),
       hex(head + " 08 00 00 00 45 0E 00 00 03 00")},
  };
  // Total frame sizes in the order of the cases: each is the 19-byte header plus that command's
  // data, such as 19 + 11 = 30 for node search.
  const size_t lengths[] = {30, 58, 29, 25, 32, 19, 19, 19, 21};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.encoded, c.expected) << c.name;
    EXPECT_EQ(c.encoded.size(), lengths[i]) << c.name;
    auto back = decode_slmp_request(c.encoded);
    ASSERT_TRUE(back) << c.name << ": " << back.error;
    EXPECT_EQ(back->serial, 7) << c.name;
  }
}

// The length field is 0x35 = 53 = 66 − 13. Both MACs on the wire are reversed and must come back
// in the usual order.
TEST(SlmpFrames, NodeSearchAnswerTurnsTheMacsAround) {
  const Bytes frame = hex(
      "D4 00 07 00 00 00 00 FF FF 03 00 35 00 00 00"  // answer header, length 66-13, end code 0
      " 20 00 00 00 00 02 04 14 02 00 C0"             // requester MAC (last octet first), IP
      " 55 44 33 22 11 02 04 0A 02 00 C0"             // own MAC, own IP
      " 00 FF FF FF FF FF FF FF 00"                   // netmask 255.255.255.0, gateway, host name size
      " 2A 0F 02 00 01 00 01 00"                      // vendor, model, version
      " 04 FF FF FF FF FF FF 00 00 0B F0 01");        // target IP, target port, status, port 61451, protocol
  ASSERT_EQ(frame.size(), slmp::kNodeSearchAnswer);
  auto n = decode_node_search_answer(frame);
  ASSERT_TRUE(n) << n.error;
  EXPECT_EQ(n->serial, 7);
  EXPECT_EQ(n->requester_mac, kMasterMac);
  EXPECT_EQ(n->requester_ip, kMaster);
  EXPECT_EQ(n->mac, kSlaveMac);
  EXPECT_EQ(n->ip, kSlave);
  EXPECT_EQ(n->netmask, 0xFFFFFF00u);
  EXPECT_EQ(n->gateway, 0xFFFFFFFFu);
  EXPECT_EQ(n->vendor_code, 0x0F2A);
  EXPECT_EQ(n->model_code, 0x00010002u);
  EXPECT_EQ(n->equipment_ver, 1);
  EXPECT_EQ(n->port, 61451);
  EXPECT_EQ(n->protocol, 1);
  EXPECT_EQ(encode_node_search_answer(*n), frame);
  EXPECT_EQ(mac_text(n->mac), "02:11:22:33:44:55");

  Bytes short_frame(frame.begin(), frame.end() - 1);
  // The length field is patched to the shorter size, so only the fixed 66-byte size check refuses
  // this frame.
  short_frame[11] = static_cast<uint8_t>(short_frame.size() - 13);
  EXPECT_FALSE(decode_node_search_answer(short_frame));
}

TEST(SlmpFrames, AnswersWithDataAndErrorAnswers) {
  // IP address setting done: header + own MAC.
  auto done = decode_set_ip_answer(hex("D4 00 09 00 00 00 00 FF FF 03 00 08 00 00 00 55 44 33 22 11 02"));
  ASSERT_TRUE(done) << done.error;
  EXPECT_EQ(done->end_code, 0);
  EXPECT_EQ(done->mac, kSlaveMac);
  // Refused: the 24-byte error answer with 0xC05C, echoing command 0x0E31.
  const Bytes refused = hex("D4 00 09 00 00 00 00 FF FF 03 00 0B 00 5C C0 00 FF FF 03 00 31 0E 00 00");
  EXPECT_EQ(encode_slmp_error(9, 0xC05C, slmp::kSetIp, 0), refused);
  auto r = decode_set_ip_answer(refused);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->end_code, 0xC05C);
  auto a = decode_slmp_answer(refused);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error_command, slmp::kSetIp);
  EXPECT_EQ(a->error_subcommand, 0);
  EXPECT_NE(end_code_text(0xC05C).find("0xC05C"), std::string::npos);

  // Parameter read: two values.
  auto read = decode_slmp_answer(hex("D4 00 01 00 00 00 00 FF FF 03 00 0F 00 00 00"
                                     " 02 00 03 10 02 00 34 12 00 20 01 00 7F"));
  ASSERT_TRUE(read) << read.error;
  auto values = decode_param_read_answer(*read);
  ASSERT_TRUE(values) << values.error;
  EXPECT_EQ(*values, (std::vector<ParamValue>{{0x1003, {0x34, 0x12}}, {0x2000, {0x7F}}}));

  // Device information compare and communication settings.
  auto cmp = decode_slmp_answer(hex("D4 00 01 00 00 00 00 FF FF 03 00 06 00 00 00 07 00 05 40"));
  ASSERT_TRUE(cmp);
  auto cr = decode_device_info_compare_answer(*cmp);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->flags, 7);
  EXPECT_EQ(cr->result, 0x4005);
  // The flags are 03 00. B5 B0 reads as 0xB0B5 = 45237, and 30 75 00 00 reads as 0x7530 = 30000.
  auto cs = decode_slmp_answer(hex("D4 00 01 00 00 00 00 FF FF 03 00 0A 00 00 00 03 00 B5 B0 30 75 00 00"));
  ASSERT_TRUE(cs);
  auto settings = decode_comm_settings_answer(*cs);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->value_a, 45237);
  EXPECT_EQ(settings->value_b, 30000u);
}

TEST(SlmpFrames, MalformedAnswersAreRefused) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // In order: a request subheader on an answer; a length of 3 where only 2 bytes follow; a station
  // byte of 0; a non-zero end code on a frame shorter than 24 bytes; and 14 bytes, one short of
  // the header.
  const Case cases[] = {
      {"request subheader", hex("54 00 01 00 00 00 00 FF FF 03 00 02 00 00 00")},
      {"length field", hex("D4 00 01 00 00 00 00 FF FF 03 00 03 00 00 00")},
      {"station number", hex("D4 00 01 00 00 00 00 00 FF 03 00 02 00 00 00")},
      {"error answer not 24 bytes", hex("D4 00 01 00 00 00 00 FF FF 03 00 02 00 5C C0")},
      {"shorter than the header", hex("D4 00 01 00 00 00 00 FF FF 03 00 02 00 00")},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_slmp_answer(c.frame)) << c.name;

  // A parameter value that runs past the end, a count larger than the entries.
  for (const char* data : {"01 00 03 10 04 00 34 12", "02 00 03 10 01 00 34", "01 00 03 10 01 00 34 99"}) {
    const Bytes d = hex(data);
    SlmpAnswer a;
    a.data = d;
    EXPECT_FALSE(decode_param_read_answer(a)) << data;
  }
  // A non-zero end code is refused even though no data would need parsing.
  SlmpAnswer refused;
  refused.end_code = 0xCF30;
  EXPECT_FALSE(decode_param_read_answer(refused));
}

TEST(Text, AddressesParseAndPrint) {
  EXPECT_EQ(ip_parse("192.0.2.10"), kSlave);
  EXPECT_EQ(ip_text(kSlave), "192.0.2.10");
  // Refused in order: three components, a component above 255, a trailing dot, letters, empty
  // text, an empty component.
  for (const char* bad : {"192.0.2", "192.0.2.256", "192.0.2.10.", "a.b.c.d", "", "1..2.3"}) {
    EXPECT_FALSE(ip_parse(bad)) << bad;
  }
  EXPECT_EQ(mac_parse("02:11:22:33:44:55"), kSlaveMac);
  // The octets may be separated by either ':' or '-'.
  EXPECT_EQ(mac_parse("02-11-22-33-44-55"), kSlaveMac);
  for (const char* bad : {"02:11:22:33:44", "02:11:22:33:44:55:66", "0211:22:33:44:55", "zz:11:22:33:44:55"}) {
    EXPECT_FALSE(mac_parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexa::ccm
