// DCP engine: requests written byte by byte from the protocol's frame
// layouts, answers read back field by field, against a recording stack.
#include "stacks/orvo/orvo_dcp.h"
#include "tests/unit/stacks/orvo/orvo_dcp_fake_stack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using orvo::dcp::Mac;
using FakeStack = orvo::test::DcpFakeStack;

// kOurs is the MAC that run passes to handle as the device's own address, and the answers' source
// address. kTool is the requester, and answers are addressed back to it.
const Mac kOurs{0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
const Mac kTool{0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
// A unicast address that is neither ours nor the tool's; requests sent to it must go unanswered.
const Mac kOther{0x02, 0x00, 0x00, 0x99, 0x99, 0x99};
// The default destination of Identify requests; Set requests sent to it are ignored.
const Mac kIdentifyMc{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};

// ---- frames by hand -------------------------------------------------------------

void put16(Bytes& b, uint16_t v) {
  // DCP fields are big-endian, high byte first, unlike the little-endian helpers of the ENIP test.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
}

// One TLV block, padded to even length.
Bytes blk(uint8_t option, uint8_t suboption, const Bytes& data) {
  // Layout: option, suboption, 16-bit data length, data. The length leaves out the pad byte, so
  // blk(2, 2, "abc") gives 02 02 00 03 61 62 63 00.
  Bytes b{option, suboption};
  put16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2) b.push_back(0);
  return b;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// In Set requests a qualifier of 0 makes the change temporary and 1 makes it permanent; in answers
// the same two bytes carry block info.
Bytes qual(uint16_t qualifier, const Bytes& value) {
  Bytes b;
  put16(b, qualifier);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
// Three big-endian words: address, mask, gateway.
Bytes ip_bytes(uint32_t a, uint32_t m, uint32_t g) {
  Bytes b;
  put32(b, a);
  put32(b, m);
  put32(b, g);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Layout: destination, source, EtherType 0x8892, FrameID, service, type, xid, response delay,
// DCPDataLength, blocks.
Bytes frame(const Mac& dst, const Mac& src, uint16_t frame_id, uint8_t service, uint8_t type, uint32_t xid,
            uint16_t delay, const Bytes& blocks, bool pad60 = true) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, 0x8892);
  put16(f, frame_id);
  f.push_back(service);
  f.push_back(type);
  put32(f, xid);
  put16(f, delay);
  put16(f, static_cast<uint16_t>(blocks.size()));
  f.insert(f.end(), blocks.begin(), blocks.end());
  // Short frames are padded to 60 bytes. The padding lies past DCPDataLength, so the parser has to
  // ignore it. The cut tests pass pad60 = false, so that every byte of the frame belongs to the
  // DCP data.
  if (pad60 && f.size() < 60) f.resize(60, 0);
  return f;
}
Bytes identify(const Bytes& filters, const Mac& dst = kIdentifyMc, uint16_t delay = 1) {
  // Identify: FrameID 0xFEFE, service 5, request type 0, with a response delay factor of 1 by
  // default.
  return frame(dst, kTool, 0xFEFE, 5, 0, 0x01020304, delay, filters);
}
// Set and Get share FrameID 0xFEFD and are unicast to us by default. Only the service differs: 4
// for Set, 3 for Get. Each has its own xid, so the echo in the answer can be checked.
Bytes set_req(const Bytes& blocks, const Mac& dst = kOurs) { return frame(dst, kTool, 0xFEFD, 4, 0, 0x0A0B0C0D, 0, blocks); }
// A Get request's data is a bare list of option/suboption pairs, with no lengths, so odd-sized
// data is malformed.
Bytes get_req(const Bytes& pairs, const Mac& dst = kOurs) { return frame(dst, kTool, 0xFEFD, 3, 0, 0x11223344, 0, pairs); }

// The match-all filter. It must carry no data: with one data byte the request goes unanswered.
const Bytes kAll = blk(0xFF, 0xFF, {});

// ---- answers read back -------------------------------------------------------------

struct Answer {
  Mac dst{}, src{};
  uint16_t frame_id = 0;
  uint8_t service = 0, type = 0;
  uint32_t xid = 0;
  // Blocks are kept in frame order under their (option, suboption) pair, and repeats are kept too.
  std::vector<std::pair<std::pair<uint8_t, uint8_t>, Bytes>> blocks;
  // Returns the first block with that pair. It gives empty Bytes when there is none, so an empty
  // result cannot tell a missing block from an empty one.
  Bytes block(uint8_t o, uint8_t s) const {
    for (const auto& b : blocks)
      if (b.first == std::make_pair(o, s)) return b.second;
    return {};
  }
  // The BlockErrors of Control/Response blocks, keyed by the option they answer.
  std::vector<std::array<uint8_t, 3>> errors() const {
    // Takes only (5, 4) blocks whose data is exactly 3 bytes (the option and suboption answered,
    // then the error code) and keeps them in answer order.
    std::vector<std::array<uint8_t, 3>> out;
    for (const auto& b : blocks)
      if (b.first == std::make_pair<uint8_t, uint8_t>(5, 4) && b.second.size() == 3)
        out.push_back({b.second[0], b.second[1], b.second[2]});
    return out;
  }
};

// at() throws std::out_of_range on a frame that is too short, instead of reading past its end.
uint16_t rd16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

Answer read(const Bytes& f) {
  Answer a;
  // 60 to 1514 bytes is the Ethernet frame size without FCS, so answers must be padded and must
  // fit one frame.
  EXPECT_GE(f.size(), 60u);
  EXPECT_LE(f.size(), 1514u);
  std::copy_n(f.begin(), 6, a.dst.begin());
  std::copy_n(f.begin() + 6, 6, a.src.begin());
  EXPECT_EQ(rd16(f, 12), 0x8892);
  a.frame_id = rd16(f, 14);
  a.service = f.at(16);
  a.type = f.at(17);
  a.xid = static_cast<uint32_t>(rd16(f, 18)) << 16 | rd16(f, 20);
  // Answers must send the response delay field as 0, whatever the request carried.
  EXPECT_EQ(rd16(f, 22), 0) << "reserved in answers";
  const size_t length = rd16(f, 24);
  EXPECT_LE(26 + length, f.size());
  size_t at = 26;
  // Each step moves past the 4-byte header, the data and one pad byte when the length is odd; a
  // 9-byte block advances 14 bytes.
  while (at < 26 + length) {
    const size_t n = rd16(f, at + 2);
    EXPECT_LE(at + 4 + n, 26 + length);
    a.blocks.push_back({{f.at(at), f.at(at + 1)}, Bytes(f.begin() + at + 4, f.begin() + at + 4 + n)});
    at += 4 + n + (n % 2);
  }
  // Unlike the requests in LastOddBlockMayLackItsPadding, answers must pad their last block too,
  // so the walk ends exactly at DCPDataLength.
  EXPECT_EQ(at, 26 + length) << "blocks padded to even lengths fill DCPDataLength";
  return a;
}

// handle returns no value for a frame it does not answer; the tests read that as "ignored".
std::optional<orvo::dcp::Reply> run(FakeStack& stack, const Bytes& f) { return orvo::dcp::handle(f, kOurs, stack); }

// ---- Identify -------------------------------------------------------------------------

TEST(OrvoDcp, IdentifyAllAnswersWithTheIdentity) {
  FakeStack stack;
  const auto reply = run(stack, identify(kAll));
  ASSERT_TRUE(reply);
  const Answer a = read(reply->frame);
  EXPECT_EQ(a.dst, kTool);
  EXPECT_EQ(a.src, kOurs);
  EXPECT_EQ(a.frame_id, 0xFEFF);
  EXPECT_EQ(a.service, 5);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.xid, 0x01020304u);
  // The name and type-of-station blocks start with two bytes of block info, 0 here, before the
  // text.
  EXPECT_EQ(a.block(2, 2), cat({{0, 0}, str("plc-io-1")}));
  EXPECT_EQ(a.block(2, 1), cat({{0, 0}, str("vexa gateway")}));
  // After the block info come the fake stack's vendor 0x1234 and device 0x5678.
  EXPECT_EQ(a.block(2, 3), (Bytes{0, 0, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(a.block(2, 4), (Bytes{0, 0, 0x01, 0x00}));
  // The IP block info is 1 while an address is set. Clearing the identity's address at the end of
  // this test turns it into 0.
  EXPECT_EQ(a.block(1, 2), cat({{0, 1}, ip_bytes(0xC000020A, 0xFFFFFF00, 0xC0000201)}));
  // The options block lists supported pairs after its 2-byte block info; each expected pair must
  // appear somewhere in that list.
  const Bytes options = a.block(2, 5);
  ASSERT_GE(options.size(), 2u);
  for (const auto& pair : std::vector<Bytes>{{1, 2}, {2, 2}, {5, 3}, {5, 4}})
    EXPECT_NE(std::search(options.begin() + 2, options.end(), pair.begin(), pair.end()), options.end());

  stack.identity.ip = {};
  EXPECT_EQ(read(run(stack, identify(kAll))->frame).block(1, 2), cat({{0, 0}, ip_bytes(0, 0, 0)}))
      << "no address: IP not set";
}

// Every filter in a request must match. Strings are compared whole and case-sensitively, so
// "plc-io-10" and "PLC-IO-1" miss. A multicast or our own MAC are both accepted as destinations,
// and an empty filter list gets no answer.
TEST(OrvoDcp, IdentifyFiltersSelectTheDevice) {
  struct Case {
    const char* what;
    Bytes filters;
    Mac dst;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"by name", blk(2, 2, str("plc-io-1")), kIdentifyMc, true},
      {"by another name", blk(2, 2, str("plc-io-2")), kIdentifyMc, false},
      {"by a longer name", blk(2, 2, str("plc-io-10")), kIdentifyMc, false},
      {"by the name in capitals", blk(2, 2, str("PLC-IO-1")), kIdentifyMc, false},
      {"by name to our MAC", blk(2, 2, str("plc-io-1")), kOurs, true},
      {"all to another MAC", kAll, kOther, false},
      {"by name and device id", cat({blk(2, 2, str("plc-io-1")), blk(2, 3, {0x12, 0x34, 0x56, 0x78})}), kIdentifyMc,
       true},
      {"by name and a wrong device id", cat({blk(2, 2, str("plc-io-1")), blk(2, 3, {0x12, 0x34, 0, 1})}),
       kIdentifyMc, false},
      {"by type of station", blk(2, 1, str("vexa gateway")), kIdentifyMc, true},
      {"by role IO device", blk(2, 4, {0x01, 0x00}), kIdentifyMc, true},
      {"by role controller", blk(2, 4, {0x02, 0x00}), kIdentifyMc, false},
      {"by IP suite", blk(1, 2, ip_bytes(0xC000020A, 0xFFFFFF00, 0xC0000201)), kIdentifyMc, true},
      {"by another IP suite", blk(1, 2, ip_bytes(0xC000020B, 0xFFFFFF00, 0xC0000201)), kIdentifyMc, false},
      {"by alias (not offered)", blk(2, 6, str("port-001.sw1")), kIdentifyMc, false},
      {"by an unknown option", blk(0x42, 1, {1, 2}), kIdentifyMc, false},
      {"all with data", blk(0xFF, 0xFF, {0}), kIdentifyMc, false},
      {"no filter at all", {}, kIdentifyMc, false},
  };
  // A fresh stack for each case, so no case can see an earlier case's state.
  for (const Case& c : cases) {
    FakeStack stack;
    const auto reply = run(stack, identify(c.filters, c.dst));
    EXPECT_EQ(reply.has_value(), c.answered) << c.what;
    if (reply) {
      EXPECT_EQ(read(reply->frame).frame_id, 0xFEFF) << c.what;
    }
  }
}

// Delay factors 0 and 1 mean no wait. A larger factor f yields a multiple of 10 ms below f times
// 10; for f = 7 that is one of 0, 10, …, 60.
TEST(OrvoDcp, IdentifyResponseDelayStaysInsideTheRequestedSpread) {
  FakeStack stack;
  EXPECT_EQ(run(stack, identify(kAll, kIdentifyMc, 0))->delay_ms, 0u);
  EXPECT_EQ(run(stack, identify(kAll, kIdentifyMc, 1))->delay_ms, 0u);
  // Up to 6400, the largest factor tried here, whose limit is 64000 ms.
  for (uint16_t factor : {2, 7, 100, 6400}) {
    const uint32_t d = run(stack, identify(kAll, kIdentifyMc, factor))->delay_ms;
    EXPECT_LT(d, uint32_t{factor} * 10) << factor;
    EXPECT_EQ(d % 10, 0u) << factor;
  }
  // Get and Set never wait.
  EXPECT_EQ(run(stack, get_req({2, 2}))->delay_ms, 0u);
}

// ---- Set ------------------------------------------------------------------------------

TEST(OrvoDcp, SetNameAndIpTemporaryAndPermanent) {
  // The same Set is run once temporary and once permanent, and the flag must reach the stack
  // unchanged.
  for (const bool permanent : {false, true}) {
    FakeStack stack;
    const uint16_t q = permanent ? 1 : 0;
    // (5, 1) and (5, 2) bracket the changes. Each of the four blocks, the bracketing ones
    // included, gets its own response, in the order sent.
    const auto reply = run(stack, set_req(cat({blk(5, 1, {0, 0}), blk(2, 2, qual(q, str("new-name"))),
                                                blk(1, 2, qual(q, ip_bytes(0x0A000005, 0xFF000000, 0))),
                                                blk(5, 2, {0, 0})})));
    ASSERT_TRUE(reply);
    const Answer a = read(reply->frame);
    EXPECT_EQ(a.dst, kTool);
    EXPECT_EQ(a.frame_id, 0xFEFD);
    EXPECT_EQ(a.service, 4);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.xid, 0x0A0B0C0Du);
    EXPECT_EQ(a.errors(), (std::vector<std::array<uint8_t, 3>>{{5, 1, 0}, {2, 2, 0}, {1, 2, 0}, {5, 2, 0}}));
    EXPECT_EQ(stack.names, (std::vector<std::pair<std::string, bool>>{{"new-name", permanent}}));
    ASSERT_EQ(stack.ips.size(), 1u);
    EXPECT_EQ(stack.ips[0].first, (orvo::IpSuite{0x0A000005, 0xFF000000, 0}));
    EXPECT_EQ(stack.ips[0].second, permanent);
    // The next Identify by the new name finds the device.
    EXPECT_TRUE(run(stack, identify(blk(2, 2, str("new-name")))));
  }
}

// Each case sends one block and expects one error code back. In these cases 0 accepts, 1 comes
// with an option the device lacks, 2 with a read-only or unknown suboption, and 5 with a value it
// rejects. The counts show whether the request reached the stack.
TEST(OrvoDcp, SetAnswersEveryBlockWithItsError) {
  struct Case {
    const char* what;
    Bytes block;
    uint8_t error;
    int names, ips, signals;
  };
  const std::vector<Case> cases = {
      {"odd-length name", blk(2, 2, qual(0, str("abc"))), 0, 1, 0, 0},
      {"name removed", blk(2, 2, qual(1, {})), 0, 1, 0, 0},
      {"name with capitals", blk(2, 2, qual(0, str("Plc"))), 5, 0, 0, 0},
      {"name like an address", blk(2, 2, qual(0, str("192.168.0.1"))), 5, 0, 0, 0},
      {"name like a port", blk(2, 2, qual(0, str("port-001"))), 5, 0, 0, 0},
      {"name with an empty label", blk(2, 2, qual(0, str("a..b"))), 5, 0, 0, 0},
      {"name too long", blk(2, 2, qual(0, str(std::string(241, 'a')))), 5, 0, 0, 0},
      {"name without qualifier", blk(2, 2, {}), 5, 0, 0, 0},
      {"IP cleared", blk(1, 2, qual(0, ip_bytes(0, 0, 0))), 0, 0, 1, 0},
      {"IP /31 pair", blk(1, 2, qual(0, ip_bytes(0x0A000000, 0xFFFFFFFE, 0))), 0, 0, 1, 0},
      {"IP with a gateway outside", blk(1, 2, qual(0, ip_bytes(0x0A000005, 0xFFFFFF00, 0x0B000001))), 5, 0, 0, 0},
      {"IP with a broken mask", blk(1, 2, qual(0, ip_bytes(0x0A000005, 0xFF00FF00, 0))), 5, 0, 0, 0},
      {"IP multicast", blk(1, 2, qual(0, ip_bytes(0xE0000001, 0xFFFFFF00, 0))), 5, 0, 0, 0},
      {"IP network address", blk(1, 2, qual(0, ip_bytes(0x0A000000, 0xFFFFFF00, 0))), 5, 0, 0, 0},
      {"IP short", blk(1, 2, qual(0, {10, 0, 0, 5})), 5, 0, 0, 0},
      {"signal", blk(5, 3, qual(0, {0x01, 0x00})), 0, 0, 0, 1},
      {"signal with another value", blk(5, 3, qual(0, {0x02, 0x00})), 5, 0, 0, 0},
      {"MAC is read-only", blk(1, 1, qual(0, {1, 2, 3, 4, 5, 6})), 2, 0, 0, 0},
      {"device id is read-only", blk(2, 3, qual(0, {1, 2, 3, 4})), 2, 0, 0, 0},
      {"unknown control", blk(5, 0x20, qual(0, {})), 2, 0, 0, 0},
      {"DHCP", blk(3, 12, qual(0, {1})), 1, 0, 0, 0},
      {"unknown option", blk(0x42, 1, qual(0, {})), 1, 0, 0, 0},
  };
  // One block per request means exactly one error entry, and it must echo that block's option and
  // suboption.
  for (const Case& c : cases) {
    FakeStack stack;
    const auto reply = run(stack, set_req(c.block));
    ASSERT_TRUE(reply) << c.what;
    const auto errors = read(reply->frame).errors();
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0], (std::array<uint8_t, 3>{c.block[0], c.block[1], c.error})) << c.what;
    // Rejected values must never reach the stack; the counts are 0 for every case with a non-zero
    // error.
    EXPECT_EQ(static_cast<int>(stack.names.size()), c.names) << c.what;
    EXPECT_EQ(static_cast<int>(stack.ips.size()), c.ips) << c.what;
    EXPECT_EQ(stack.signals, c.signals) << c.what;
  }
}

// A refusal by the stack (-1) becomes error 5 for both name and signal, yet the name call is still
// recorded in the fake stack.
TEST(OrvoDcp, StackRefusalsAndFactoryResetModes) {
  FakeStack stack;
  stack.refuse = -1;
  auto errors = read(run(stack, set_req(cat({blk(2, 2, qual(1, str("x"))), blk(5, 3, qual(0, {1, 0}))})))->frame).errors();
  EXPECT_EQ(errors, (std::vector<std::array<uint8_t, 3>>{{2, 2, 5}, {5, 3, 5}}));

  stack.refuse = 0;
  // Reset to factory: the mode sits above bit 0 of the qualifier; mode 0 is refused.
  errors = read(run(stack, set_req(cat({blk(5, 6, {0x00, 0x04}), blk(5, 6, {0x00, 0x12}), blk(5, 6, {0, 0}),
                                        blk(5, 5, {0, 0})})))->frame).errors();
  EXPECT_EQ(errors, (std::vector<std::array<uint8_t, 3>>{{5, 6, 0}, {5, 6, 0}, {5, 6, 5}, {5, 5, 0}}));
  EXPECT_EQ(stack.resets, (std::vector<uint16_t>{2, 9, 2}));
}

// ---- Get ------------------------------------------------------------------------------

TEST(OrvoDcp, GetAnswersKnownOptionsAndFlagsTheRest) {
  FakeStack stack;
  // Pairs asked: name, IP, MAC, alias, and an unknown option 0x42. The known ones come back as
  // blocks, the rest as errors: 2 for the alias suboption and 1 for the unknown option.
  const auto reply = run(stack, get_req({2, 2, 1, 2, 1, 1, 2, 6, 0x42, 1}));
  ASSERT_TRUE(reply);
  const Answer a = read(reply->frame);
  EXPECT_EQ(a.frame_id, 0xFEFD);
  EXPECT_EQ(a.service, 3);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.xid, 0x11223344u);
  EXPECT_EQ(a.block(2, 2), cat({{0, 0}, str("plc-io-1")}));
  EXPECT_EQ(a.block(1, 2), cat({{0, 1}, ip_bytes(0xC000020A, 0xFFFFFF00, 0xC0000201)}));
  // The MAC comes from the kOurs argument run passes to handle, not from the identity.
  EXPECT_EQ(a.block(1, 1), cat({{0, 0}, Bytes(kOurs.begin(), kOurs.end())}));
  EXPECT_EQ(a.errors(), (std::vector<std::array<uint8_t, 3>>{{2, 6, 2}, {0x42, 1, 1}}));

  // A long name asked for again and again: the answer stays one frame.
  stack.identity.station_name = std::string(240, 'n');
  Bytes many;
  for (int i = 0; i < 100; ++i) many.insert(many.end(), {2, 2});
  const Answer big = read(run(stack, get_req(many))->frame);
  EXPECT_GE(big.blocks.size(), 5u);
  EXPECT_LT(big.blocks.size(), 100u);
}

// ---- who is addressed, and what is not a request ----------------------------------------

TEST(OrvoDcp, IgnoresWhatIsNotARequestForUs) {
  FakeStack stack;
  const Bytes name_set = blk(2, 2, qual(1, str("stolen")));
  // Each case is ignored for a different reason: the destination, a source equal to our own MAC, a
  // response type, a FrameID that does not match the service, or a service that has no answer.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"Set to another MAC", set_req(name_set, kOther)},
      {"Set to the Identify multicast", set_req(name_set, kIdentifyMc)},
      {"Set from our own MAC", frame(kOurs, kOurs, 0xFEFD, 4, 0, 1, 0, name_set)},
      {"Set response", frame(kOurs, kTool, 0xFEFD, 4, 1, 1, 0, name_set)},
      {"Set under the Identify FrameID", frame(kIdentifyMc, kTool, 0xFEFE, 4, 0, 1, 0, name_set)},
      {"Identify response", frame(kOurs, kTool, 0xFEFF, 5, 1, 1, 0, kAll)},
      {"Hello", frame(kOurs, kTool, 0xFEFC, 6, 0, 1, 0, kAll)},
      {"cyclic FrameID", frame(kOurs, kTool, 0x8000, 4, 0, 1, 0, name_set)},
  };
  // One stack serves all the cases, so the names check afterwards covers every one of them.
  for (const auto& [what, f] : cases) EXPECT_FALSE(run(stack, f)) << what;
  EXPECT_TRUE(stack.names.empty());

  // A service this device does not offer on Get/Set: "not supported".
  const auto reply = run(stack, frame(kOurs, kTool, 0xFEFD, 0x09, 0, 7, 0, {}));
  ASSERT_TRUE(reply);
  const Answer a = read(reply->frame);
  EXPECT_EQ(a.service, 0x09);
  EXPECT_EQ(a.type, 0x05);
  EXPECT_TRUE(a.blocks.empty());
}

TEST(OrvoDcp, VlanTaggedRequestsAreAnswered) {
  FakeStack stack;
  Bytes f = identify(kAll);
  const Bytes tag{0x81, 0x00, 0xC0, 0x00};  // priority 6, VLAN 0
  // The tag goes right after the source MAC, which pushes the EtherType and the DCP header 4 bytes
  // further; handle must step over it.
  f.insert(f.begin() + 12, tag.begin(), tag.end());
  const auto reply = run(stack, f);
  ASSERT_TRUE(reply);
  EXPECT_EQ(read(reply->frame).frame_id, 0xFEFF);
}

// ---- malformed frames -----------------------------------------------------------------

TEST(OrvoDcp, MalformedFramesGetNoAnswerAndChangeNothing) {
  const Bytes good = set_req(blk(2, 2, qual(1, str("new-name"))));
  // Overwrites DCPDataLength, which sits at bytes 24 and 25 of an untagged frame.
  auto with_length = [](Bytes f, uint16_t length) {
    f[24] = static_cast<uint8_t>(length >> 8);
    f[25] = static_cast<uint8_t>(length);
    return f;
  };
  const Bytes name_block = blk(2, 2, qual(1, str("new-name")));
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"Ethernet header only", Bytes(good.begin(), good.begin() + 14)},
      {"DCP header cut", Bytes(good.begin(), good.begin() + 25)},
      {"wrong EtherType", [&] { Bytes f = good; f[13] = 0x93; return f; }()},
      {"DCPDataLength past the frame", with_length(good, 2000)},
      {"block length past DCPDataLength", with_length(good, static_cast<uint16_t>(name_block.size() - 2))},
      {"three bytes after the block", frame(kOurs, kTool, 0xFEFD, 4, 0, 1, 0, cat({name_block, {5, 1, 0}}))},
      {"block header cut", frame(kOurs, kTool, 0xFEFD, 4, 0, 1, 0, {2, 2, 0})},
      {"block length 0xFFFF", frame(kOurs, kTool, 0xFEFD, 4, 0, 1, 0, {2, 2, 0xFF, 0xFF, 0, 1})},
      {"odd Get", get_req({2, 2, 1})},
      {"Identify with a broken filter", identify({0xFF, 0xFF, 0x00, 0x08, 0})},
      {"VLAN tag without DCP", {kOurs[0], kOurs[1], kOurs[2], kOurs[3], kOurs[4], kOurs[5], 2, 0, 0, 1, 1, 1, 0x81,
                                0x00, 0, 0}},
  };
  // A fresh stack per case, so names.empty() shows whether this case alone set anything.
  for (const auto& [what, f] : cases) {
    FakeStack stack;
    EXPECT_FALSE(run(stack, f)) << what;
    EXPECT_TRUE(stack.names.empty()) << what;
  }
  // Every cut of a good request (without Ethernet padding): no answer until
  // the DCP data is whole, and nothing set before.
  const Bytes exact = frame(kOurs, kTool, 0xFEFD, 4, 0, 1, 0, name_block, false);
  // Every prefix from empty up to one byte short of the request goes unanswered. Without padding,
  // every byte cut is part of the DCP data.
  for (size_t n = 0; n < exact.size(); ++n) {
    FakeStack stack;
    EXPECT_FALSE(run(stack, Bytes(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    EXPECT_TRUE(stack.names.empty()) << n;
  }
  FakeStack stack;
  // Only the whole request is answered and sets the name once.
  EXPECT_TRUE(run(stack, exact));
  EXPECT_EQ(stack.names.size(), 1u);
}

// The last block may end without its pad byte when its length is odd, unlike three stray bytes
// after a block, which make the frame malformed.
TEST(OrvoDcp, LastOddBlockMayLackItsPadding) {
  FakeStack stack;
  Bytes b = blk(2, 2, qual(0, str("abc")));
  b.pop_back();  // the padding byte
  const auto reply = run(stack, frame(kOurs, kTool, 0xFEFD, 4, 0, 1, 0, b));
  ASSERT_TRUE(reply);
  EXPECT_EQ(read(reply->frame).errors(), (std::vector<std::array<uint8_t, 3>>{{2, 2, 0}}));
  EXPECT_EQ(stack.identity.station_name, "abc");
}

// ---- Hello ----------------------------------------------------------------------------

TEST(OrvoDcp, HelloAnnouncesNameAndAddress) {
  FakeStack stack;
  // hello builds the frame itself from our MAC and the caller's xid. It is sent as a request (type
  // 0) to the multicast address ending in 01, with FrameID 0xFEFC and service 6.
  const Answer a = read(orvo::dcp::hello(kOurs, stack, 0x77));
  EXPECT_EQ(a.dst, (Mac{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x01}));
  EXPECT_EQ(a.src, kOurs);
  EXPECT_EQ(a.frame_id, 0xFEFC);
  EXPECT_EQ(a.service, 6);
  EXPECT_EQ(a.type, 0);
  EXPECT_EQ(a.xid, 0x77u);
  // It carries the same name, IP and device blocks as Identify, with the same block info.
  EXPECT_EQ(a.block(2, 2), cat({{0, 0}, str("plc-io-1")}));
  EXPECT_EQ(a.block(1, 2), cat({{0, 1}, ip_bytes(0xC000020A, 0xFFFFFF00, 0xC0000201)}));
  EXPECT_EQ(a.block(2, 3), (Bytes{0, 0, 0x12, 0x34, 0x56, 0x78}));
}

}  // namespace
