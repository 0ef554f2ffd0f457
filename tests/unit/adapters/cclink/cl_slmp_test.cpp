// SLMP management of the CC-Link IE Field Basic slave on fake time: node
// search and its delayed broadcast answer, IP address setting, device
// information compare, parameter read and write with the write window,
// communication settings read, the header checks and every end code.
#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/adapters/cclink/cl_peer.h"

namespace vexa::test::cclink {
namespace {

// Expects exactly one datagram. EXPECT_EQ does not stop the test, so an empty list yields a
// default Answer for the caller's checks to fail on instead of indexing out of range; with more
// than one datagram, only the first is decoded.
Answer only_answer(const std::vector<Sent>& sent) {
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? Answer{} : decode_answer(sent[0].data);
}

// The 24-byte error answer for `command`.
void expect_error(const std::vector<Sent>& sent, uint16_t code, uint16_t command, uint16_t serial = 0x1234) {
  // ASSERT_ here returns from this helper only, so the calling test goes on after a mismatch; the
  // later checks are then skipped.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].data.size(), 24u);
  const Answer a = decode_answer(sent[0].data);
  EXPECT_TRUE(a.well_formed);
  EXPECT_EQ(a.serial, serial);
  EXPECT_EQ(a.end_code, code) << std::hex << a.end_code;
  // The error answer's data must be exactly these nine bytes: 0 and 0xFF, 0x03FF little-endian, 0,
  // then the command and a zero word. With the data starting at byte 15, as the MAC offsets in
  // other tests show, they fill the 24 bytes asserted above.
  Bytes tail{0, 0xFF};
  le16(tail, 0x03FF);
  tail.push_back(0);
  le16(tail, command);
  le16(tail, 0);
  EXPECT_EQ(a.data, tail);
}

// ---- node search ------------------------------------------------------------------------

TEST(ClSlmpNodeSearch, AnswerIsDelayedByTheBitReversedMacTail) {
  // The five cases fit one rule. The delay in ms is the low 10 bits of the last two MAC octets
  // read in reverse bit order. For example, 0x44,0x55 gives 0001010101, reversed 1010101000 = 680.
  // The upper six bits of octet 5 play no part: 0xFC,0x01 gives 512, the same as 0x00,0x01 would.
  struct Case {
    uint8_t octet5, octet6;
    uint64_t delay_ms;
  };
  for (const Case& c : {Case{0x44, 0x55, 680}, Case{0x03, 0xFF, 1023}, Case{0x00, 0x00, 0}, Case{0xFC, 0x01, 512},
                        Case{0x01, 0x00, 2}}) {
    SCOPED_TRACE(std::to_string(c.delay_ms));
    // A fresh rig per case, so no pending answer or timer carries over from the previous MAC.
    Rig rig;
    // The MAC is set before start() so the engine sees it from the beginning.
    rig.netif.interfaces[kSlaveIf].mac[4] = c.octet5;
    rig.netif.interfaces[kSlaveIf].mac[5] = c.octet6;
    rig.start();
    std::vector<Sent> sent = rig.tool(slmp(0x0E30, node_search_data(kToolMac, kToolIp)));
    // The search is reported to the rig at once, before any answer is sent.
    EXPECT_EQ(rig.take(), (Calls{"node search 00:1A:2B:3C:4D:5E " + Rig::hex(kToolIp)}));
    // A zero delay means tool() itself already returned the answer.
    if (c.delay_ms > 0) {
      EXPECT_TRUE(sent.empty());
      // Nothing may go out one millisecond early; the answer comes exactly at the delay.
      EXPECT_TRUE(rig.run_ms(c.delay_ms - 1).empty());
      sent = rig.run_ms(1);
    }
    ASSERT_EQ(sent.size(), 1u);
    // A long quiet run proves the answer is sent only once.
    EXPECT_TRUE(rig.run_ms(2000).empty());  // once
  }
}

TEST(ClSlmpNodeSearch, AnswerLayoutAndDestination) {
  for (const bool directed : {false, true}) {
    Rig rig;
    rig.cfg.use_directed_broadcast = directed;
    rig.start();
    rig.tool(slmp(0x0E30, node_search_data(kToolMac, kToolIp), 0x4242));
    // 680 ms is the delay the first test gives for a MAC ending 0x44, 0x55, which matches the
    // slave MAC's last octet checked below.
    const std::vector<Sent> sent = rig.run_ms(680);
    ASSERT_EQ(sent.size(), 1u);
    const Sent& s = sent[0];
    EXPECT_EQ(s.from_ip, kSlaveIp);
    EXPECT_EQ(s.from_port, CL_SLMP_PORT);
    EXPECT_EQ(s.ifindex, kSlaveIf);
    EXPECT_EQ(s.to_ip, directed ? ip(192, 168, 0, 255) : 0xFFFFFFFF);
    EXPECT_EQ(s.to_port, kToolPort);
    ASSERT_EQ(s.data.size(), 66u);
    const Answer a = decode_answer(s.data);
    EXPECT_TRUE(a.well_formed);
    EXPECT_EQ(a.serial, 0x4242);
    EXPECT_EQ(a.end_code, 0);
    const Bytes& b = s.data;
    // The data from byte 15 echoes the requester's MAC and its 4-byte IP, then carries the slave's
    // MAC, IP and mask.
    EXPECT_EQ(rd_mac_wire(b, 15), kToolMac);
    EXPECT_EQ(b[21], 4);
    EXPECT_EQ(rd32(b, 22), kToolIp);
    EXPECT_EQ(rd_mac_wire(b, 26), kSlaveMac);
    // Wire order puts the MAC's last octet first, so rd_mac_wire reverses it.
    EXPECT_EQ(b[26], 0x55);  // last octet first
    EXPECT_EQ(b[32], 4);
    EXPECT_EQ(rd32(b, 33), kSlaveIp);
    EXPECT_EQ(rd32(b, 37), kSlaveMask);
    EXPECT_EQ(rd32(b, 41), 0xFFFFFFFFu);
    EXPECT_EQ(b[45], 0);
    // Vendor, model and version are the rig's own identity, the same values
    // DeviceInformationCompare compares against.
    EXPECT_EQ(rd16(b, 46), 0x0ABC);
    EXPECT_EQ(rd32(b, 48), 0x12345678u);
    EXPECT_EQ(rd16(b, 52), 3);
    EXPECT_EQ(b[54], 4);
    EXPECT_EQ(rd32(b, 55), 0xFFFFFFFFu);
    EXPECT_EQ(rd16(b, 59), 0xFFFF);
    EXPECT_EQ(rd16(b, 61), 0);
    EXPECT_EQ(rd16(b, 63), 61451);
    EXPECT_EQ(b[65], 1);
  }
}

// A second search replaces the first: the delay restarts from the second request and the answer
// carries the second serial.
TEST(ClSlmpNodeSearch, SecondSearchRestartsTheDelayWithItsOwnData) {
  Rig rig;
  rig.start();
  rig.tool(slmp(0x0E30, node_search_data(kToolMac, kToolIp), 1));
  EXPECT_TRUE(rig.run_ms(100).empty());
  // The second search arrives on the alternate port and is handled the same as one on the main
  // port.
  rig.tool(slmp(0x0E30, node_search_data(kToolMac, kToolIp), 2), CL_SLMP_ALT_PORT);
  // By now 779 ms have passed since the first search, beyond its 680 ms delay, yet nothing was
  // sent for it.
  EXPECT_TRUE(rig.run_ms(679).empty());
  const std::vector<Sent> sent = rig.run_ms(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decode_answer(sent[0].data).serial, 2);
  // Only one answer, with no late one left over from the first search.
  EXPECT_TRUE(rig.run_ms(1500).empty());
}

TEST(ClSlmpNodeSearch, InvalidSearchesAreDropped) {
  struct Case {
    const char* name;
    Bytes frame;
    // The UDP source IP defaults to the requester IP inside the search data, so they match unless
    // a case overrides one of them.
    uint32_t source = kToolIp;
  };
  Bytes bad_size = node_search_data(kToolMac, kToolIp);
  // Byte 6 of the search data, after the 6-byte MAC, is the IP size, which must be 4.
  bad_size[6] = 6;
  Bytes longer = node_search_data(kToolMac, kToolIp);
  // A single trailing byte is enough to have the search dropped.
  longer.push_back(0);
  SlmpHeader sub;
  sub.command = 0x0E30;
  sub.subcommand = 1;
  // Each case differs from a valid search in one point.
  const Case cases[] = {
      {"requester not the source", slmp(0x0E30, node_search_data(kToolMac, ip(10, 0, 0, 1)))},
      {"requester IP 0", slmp(0x0E30, node_search_data(kToolMac, 0)), 0},
      {"IP size 6", slmp(0x0E30, bad_size)},
      {"subcommand 1", slmp(sub, node_search_data(kToolMac, kToolIp))},
      {"one byte more", slmp(0x0E30, longer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    // An invalid search gets no immediate answer.
    EXPECT_TRUE(rig.tool(c.frame, CL_SLMP_PORT, c.source).empty());
    // 1100 ms covers the largest delay (1023 ms), so no delayed answer was scheduled either.
    EXPECT_TRUE(rig.run_ms(1100).empty());
    // A dropped search is not reported to the rig at all.
    EXPECT_TRUE(rig.take().empty());
  }
}

// ---- IP address setting --------------------------------------------------------------------

TEST(ClSlmpSetIp, AllowedChangeIsHandedToTheShellAndAnsweredWhenDone) {
  // Runs once for a change the shell completes and once for one that fails.
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    Rig rig;
    rig.start();
    SetIp s;
    // The answer is held back; the request only reaches the shell as an IP change.
    const std::vector<Sent> sent = rig.tool(slmp(0x0E31, set_ip_data(s), 0x7777));
    EXPECT_TRUE(sent.empty());
    // The change record carries the interface, the old address and mask, the requested new ones,
    // and the unchanged gateway.
    ASSERT_EQ(rig.ip_changes, 1);
    EXPECT_EQ(rig.ip_change.ifindex, kSlaveIf);
    EXPECT_STREQ(rig.ip_change.ifname, "eth0");
    EXPECT_EQ(rig.ip_change.old_ip, kSlaveIp);
    EXPECT_EQ(rig.ip_change.old_netmask, kSlaveMask);
    EXPECT_EQ(rig.ip_change.new_ip, s.new_ip);
    EXPECT_EQ(rig.ip_change.new_netmask, s.new_mask);
    EXPECT_EQ(rig.ip_change.gateway, kSlaveGateway);
    // Nothing is reported as a call until the change is done.
    EXPECT_TRUE(rig.take().empty());

    // Cyclic exchange goes on while the change runs; a second request is
    // answered busy at once (from the address still in use) and starts
    // nothing.
    EXPECT_EQ(rig.cyclic(Request{}).size(), 1u);
    // The second request keeps its own serial, 0x7778, in the busy answer.
    const std::vector<Sent> busy = rig.tool(slmp(0x0E31, set_ip_data(s), 0x7778));
    expect_error(busy, 0xCEE0, 0x0E31, 0x7778);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].from_ip, kSlaveIp);
    EXPECT_EQ(busy[0].from_port, CL_SLMP_PORT);
    // SET IP answers are broadcast, not sent to the requester's address as other commands are.
    EXPECT_EQ(busy[0].to_ip, 0xFFFFFFFFu);
    EXPECT_EQ(busy[0].to_port, kToolPort);
    EXPECT_EQ(rig.ip_changes, 1);
    // Discards the calls from the cyclic exchange and the busy answer so the check after
    // completion sees only the set ip record.
    rig.take();

    // Completion is passed back to the engine with the outcome. Its output carries the held
    // answer, still with the first request's serial 0x7777.
    const std::vector<Sent> done = rig.collect(cl_slave_ip_change_done(rig.engine.get(), ok, rig.clock.now_ns()));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].to_ip, 0xFFFFFFFFu);
    EXPECT_EQ(done[0].to_port, kToolPort);
    EXPECT_EQ(done[0].from_port, CL_SLMP_PORT);
    if (ok) {
      // On success the answer comes from the new address: 21 bytes, the 15-byte header plus the
      // slave's MAC.
      EXPECT_EQ(done[0].from_ip, s.new_ip);
      ASSERT_EQ(done[0].data.size(), 21u);
      const Answer a = decode_answer(done[0].data);
      EXPECT_TRUE(a.well_formed);
      EXPECT_EQ(a.serial, 0x7777);
      EXPECT_EQ(a.end_code, 0);
      EXPECT_EQ(rd_mac_wire(done[0].data, 15), kSlaveMac);
    } else {
      // On failure it comes from the old address as a 24-byte error with 0xC05C.
      EXPECT_EQ(done[0].from_ip, kSlaveIp);
      expect_error(done, 0xC05C, 0x0E31, 0x7777);
    }
    // The last two digits: the first is 1 here and 0 in the refused test below; the second follows
    // ok.
    EXPECT_EQ(rig.take(), (Calls{"set ip 00:1A:2B:3C:4D:5E " + Rig::hex(kToolIp) + " " + Rig::hex(s.new_ip) + " " +
                                 Rig::hex(s.new_mask) + " 1" + (ok ? "1" : "0")}));
    // Nothing more to finish.
    EXPECT_TRUE(rig.collect(cl_slave_ip_change_done(rig.engine.get(), true, rig.clock.now_ns())).empty());
  }
}

// With directed broadcast, the completion answer goes to the broadcast address of the new address
// and mask, from the new address, not to 192.168.0.255.
TEST(ClSlmpSetIp, DirectedBroadcastGoesToTheNewSubnet) {
  Rig rig;
  rig.cfg.use_directed_broadcast = true;
  rig.start();
  rig.tool(slmp(0x0E31, set_ip_data(SetIp{})));
  ASSERT_EQ(rig.ip_changes, 1);
  const std::vector<Sent> done = rig.collect(cl_slave_ip_change_done(rig.engine.get(), true, rig.clock.now_ns()));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].to_ip, ip(10, 1, 255, 255));
  EXPECT_EQ(done[0].from_ip, ip(10, 1, 2, 3));
}

// Rig(1, false) sets up the case in which the change is refused at once: no shell call and an
// immediate 0xC05C error.
TEST(ClSlmpSetIp, RefusedWhenNotAllowed) {
  for (const bool directed : {false, true}) {
    Rig rig(1, false);
    rig.cfg.use_directed_broadcast = directed;
    rig.start();
    SetIp s;
    const std::vector<Sent> sent = rig.tool(slmp(0x0E31, set_ip_data(s)));
    EXPECT_EQ(rig.ip_changes, 0);
    expect_error(sent, 0xC05C, 0x0E31);
    EXPECT_EQ(sent[0].from_ip, kSlaveIp);
    // Even a refused change is broadcast to the requested new subnet when directed broadcast is
    // on.
    EXPECT_EQ(sent[0].to_ip, directed ? ip(10, 1, 255, 255) : 0xFFFFFFFF);
    EXPECT_EQ(rig.take(), (Calls{"set ip 00:1A:2B:3C:4D:5E " + Rig::hex(kToolIp) + " " + Rig::hex(s.new_ip) + " " +
                                 Rig::hex(s.new_mask) + " 00"}));
  }
}

TEST(ClSlmpSetIp, RequestsNotForThisDeviceOrMalformedGetNoAnswer) {
  struct Case {
    const char* name;
    std::function<void(SetIp&)> change;
    std::function<void(Bytes&)> mutate;
    uint32_t source = kToolIp;
  };
  // No-op mutators for cases that change only the SetIp fields or only the frame bytes.
  auto none = [](Bytes&) {};
  auto keep = [](SetIp&) {};
  // Frame offsets count from the frame start, so 17 is the subcommand after the command at 15.
  // 0xFF00FF00 is refused because its one bits are not contiguous.
  const Case cases[] = {
      {"other MAC", [](SetIp& s) { s.target_mac[5] = 0x56; }, none},
      {"mask 0xFF00FF00", [](SetIp& s) { s.new_mask = 0xFF00FF00; }, none},
      {"new IP 0", [](SetIp& s) { s.new_ip = 0; }, none},
      {"requester IP 0", [](SetIp& s) { s.requester_ip = 0; }, none, 0},
      {"requester not the source", keep, none, ip(192, 168, 0, 101)},
      {"gateway not 0xFFFFFFFF", keep, [](Bytes& b) { b[45] = 0; }},
      {"host name size 1", keep, [](Bytes& b) { b[49] = 1; }},
      {"target port", keep, [](Bytes& b) { b[55] = 0; }},
      {"protocol 2", keep, [](Bytes& b) { b[57] = 2; }},
      {"IP size 16", keep, [](Bytes& b) { b[36] = 16; }},
      {"subcommand 1", keep, [](Bytes& b) { b[17] = 1; }},
  };
  // A fresh rig per case, so an accepted case could not hide a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    SetIp s;
    c.change(s);
    Bytes frame = slmp(0x0E31, set_ip_data(s));
    // The frame is mutated after encoding, so the header's data length still matches the (altered)
    // data.
    c.mutate(frame);
    // Each malformed or foreign request gets no answer, starts no change and records no call.
    EXPECT_TRUE(rig.tool(frame, CL_SLMP_PORT, c.source).empty());
    EXPECT_EQ(rig.ip_changes, 0);
    EXPECT_TRUE(rig.take().empty());
  }
  // Any contiguous mask is accepted, including all zeros and all ones.
  for (const uint32_t mask : {0u, 0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFCu}) {  // contiguous masks pass
    Rig rig;
    rig.start();
    SetIp s;
    s.new_mask = mask;
    rig.tool(slmp(0x0E31, set_ip_data(s)));
    EXPECT_EQ(rig.ip_changes, 1) << std::hex << mask;
  }
}

// ---- commands answered to the requester -------------------------------------------------------

TEST(ClSlmp, DeviceInformationCompare) {
  // flags chooses what to compare: bit 0 the vendor, bit 1 the model, bit 2 the version.
  struct Case {
    uint16_t flags, vendor;
    uint32_t model;
    uint16_t version;
    uint16_t result;
  };
  // Own identity: vendor 0x0ABC, model 0x12345678, version 3.
  const Case cases[] = {
      {0, 0, 0, 0, 0x0000},
      {1, 0x0ABC, 0, 0, 0x0000},
      {1, 0x0ABD, 0, 0, 0x0001},
      {2, 0x0ABD, 0x12345678, 0, 0x0000},
      {2, 0, 0x12345679, 0, 0x0002},
      {4, 0, 0, 3, 0xC000},
      {4, 0, 0, 2, 0x8004},
      {4, 0, 0, 4, 0x4004},
      {7, 1, 2, 9, 0x4007},
  };
  // A field whose flag is clear is ignored: flags 2 with a wrong vendor still reports 0. A
  // mismatch sets the flag's bit in the result. For the version the cases give 0xC000 when equal,
  // 0x8004 when lower than 3 and 0x4004 when higher. Flags 7 with all wrong gives 0x4007.
  for (const Case& c : cases) {
    Rig rig;
    rig.start();
    // 10 bytes of request data; 9 or 11 bytes are refused in LengthErrorsOfEachCommand.
    Bytes d;
    le16(d, c.flags);
    le16(d, c.vendor);
    le32(d, c.model);
    le16(d, c.version);
    const std::vector<Sent> sent = rig.tool(slmp(0x0E32, d));
    ASSERT_EQ(sent.size(), 1u);
    // 19 bytes: the 15-byte header plus the echoed flags and the result word.
    EXPECT_EQ(sent[0].data.size(), 19u);
    const Answer a = decode_answer(sent[0].data);
    EXPECT_TRUE(a.well_formed);
    EXPECT_EQ(a.end_code, 0);
    EXPECT_EQ(rd16(a.data, 0), c.flags);
    EXPECT_EQ(rd16(a.data, 2), c.result) << "flags " << c.flags << " version " << c.version;
  }
}

TEST(ClSlmp, AnswersGoToTheRequesterFromPort45237) {
  // Whichever port the request came in on, the answer leaves from the alternate port and goes to
  // the requester's own address and port.
  for (const uint16_t port : {CL_SLMP_PORT, CL_SLMP_ALT_PORT}) {
    Rig rig;
    rig.start();
    Bytes d;
    le16(d, 3);
    const std::vector<Sent> sent = rig.tool(slmp(0x0E45, d), port);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from_ip, kSlaveIp);
    EXPECT_EQ(sent[0].from_port, CL_SLMP_ALT_PORT);
    EXPECT_EQ(sent[0].to_ip, kToolIp);
    EXPECT_EQ(sent[0].to_port, kToolPort);
    EXPECT_EQ(sent[0].ifindex, kSlaveIf);
  }
}

TEST(ClSlmp, CommunicationSettingsRead) {
  struct Case {
    uint16_t flags;
    uint16_t a;
    uint32_t b;
  };
  // Flag bit 0 selects the first value (45237) and bit 1 the second (30000); an unselected value
  // reads 0, and the other flag bits change nothing (0xFFFC reads zeros).
  for (const Case& c :
       {Case{3, 45237, 30000}, Case{0, 0, 0}, Case{1, 45237, 0}, Case{2, 0, 30000}, Case{0xFFFC, 0, 0}}) {
    Rig rig;
    rig.start();
    Bytes d;
    le16(d, c.flags);
    const std::vector<Sent> sent = rig.tool(slmp(0x0E45, d));
    ASSERT_EQ(sent.size(), 1u);
    // 23 bytes: the 15-byte header plus the echoed flags, a word and a 32-bit value.
    ASSERT_EQ(sent[0].data.size(), 23u);
    const Answer a = decode_answer(sent[0].data);
    EXPECT_TRUE(a.well_formed);
    EXPECT_EQ(a.end_code, 0);
    EXPECT_EQ(rd16(a.data, 0), c.flags);
    EXPECT_EQ(rd16(a.data, 2), c.a);
    EXPECT_EQ(rd32(a.data, 4), c.b);
  }
}

TEST(ClSlmp, LengthErrorsOfEachCommand) {
  struct Case {
    uint16_t command;
    size_t data_bytes;  // after the 19-byte header
    uint16_t code;
  };
  // Besides the expected lengths shown elsewhere, 0x0E35, 0x0E36 and 0x0E3A take no data, 0x0E45
  // takes two bytes and 0x0E33 needs more than one. Some wrong lengths give 0xC059 and others
  // 0xC05C, as listed.
  const Case cases[] = {
      {0x0E32, 9, 0xC059},  {0x0E32, 11, 0xC05C}, {0x0E33, 1, 0xC059}, {0x0E33, 0, 0xC059},
      {0x0E34, 1, 0xC059},  {0x0E45, 1, 0xC059},  {0x0E45, 3, 0xC05C}, {0x0E35, 1, 0xC059},
      {0x0E36, 2, 0xC059},  {0x0E3A, 4, 0xC059},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " + " + std::to_string(c.data_bytes));
    Rig rig;
    rig.start();
    // All data bytes are zero; for these lengths the answer depends only on the length.
    expect_error(rig.tool(slmp(c.command, Bytes(c.data_bytes, 0))), c.code, c.command);
  }
}

TEST(ClSlmp, HeaderFaultsAndUnknownCommandsGetNoAnswer) {
  // Flags 3 asks for both communication settings, so a valid request always draws an answer.
  Bytes flags;
  le16(flags, 3);
  struct Case {
    const char* name;
    std::function<void(SlmpHeader&)> change;
  };
  // Each case changes one field of a header that is otherwise valid. Commands outside the handled
  // set are dropped the same as header faults.
  const Case cases[] = {
      {"monitoring timer 1", [](SlmpHeader& h) { h.monitoring_timer = 1; }},
      {"subheader", [](SlmpHeader& h) { h.subheader0 = 0x50; }},
      {"reserved", [](SlmpHeader& h) { h.reserved = 1; }},
      {"network", [](SlmpHeader& h) { h.network = 1; }},
      {"station", [](SlmpHeader& h) { h.station = 0; }},
      {"module I/O", [](SlmpHeader& h) { h.module_io = 0x03FE; }},
      {"multidrop", [](SlmpHeader& h) { h.multidrop = 1; }},
      {"data length", [](SlmpHeader& h) { h.data_length_delta = 1; }},
      {"unknown command", [](SlmpHeader& h) { h.command = 0x0401; }},
      {"command 0x0E37", [](SlmpHeader& h) { h.command = 0x0E37; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    SlmpHeader h;
    h.command = 0x0E45;
    c.change(h);
    EXPECT_TRUE(rig.tool(slmp(h, flags)).empty());
    // The same rig answers a valid request right after, so the silence above came from the fault
    // and not from a broken rig.
    EXPECT_EQ(rig.tool(slmp(0x0E45, flags)).size(), 1u);  // the rig itself is fine
  }
  Rig rig;
  rig.start();
  // A four-byte frame, too short to hold a header.
  EXPECT_TRUE(rig.tool(Bytes{0x54, 0x00, 1, 2}).empty());
  // A source IP of 0 is dropped even when the frame is valid.
  EXPECT_TRUE(rig.tool(slmp(0x0E45, flags), CL_SLMP_PORT, 0).empty());  // no source address
  // A datagram from an interface without an address or MAC, or an unknown one.
  rig.netif.interfaces[kNoIpIf].has_mac = false;
  EXPECT_TRUE(rig.deliver(CL_SLMP_PORT, slmp(0x0E45, flags), kToolIp, kToolPort, kNoIpIf).empty());
  EXPECT_TRUE(rig.deliver(CL_SLMP_PORT, slmp(0x0E45, flags), kToolIp, kToolPort, 77).empty());
}

// ---- parameters ------------------------------------------------------------------------------

class ClSlmpParams : public ::testing::Test {
 protected:
  // Each parameter holds a value and a writable flag; 0x2005 is read-only.
  void SetUp() override {
    rig.params[0x1003] = {Bytes{0x11, 0x22}, true};
    rig.params[0x0001] = {Bytes{0xAA}, true};
    rig.params[0x2005] = {Bytes{1, 2, 3, 4}, false};
    // with_params comes before start. The bare rig below, without it, answers parameter access
    // with 0xCF30.
    rig.with_params();
    rig.start();
  }
  // count overrides the id count in the header so tests can send a count that disagrees with the
  // ids that follow.
  Bytes read_request(std::initializer_list<uint16_t> ids, int count = -1) {
    Bytes d;
    le16(d, static_cast<uint16_t>(count >= 0 ? count : ids.size()));
    for (uint16_t id : ids) le16(d, id);
    return slmp(0x0E33, d);
  }
  struct Entry {
    uint16_t id;
    uint16_t size;
    Bytes value;
  };
  // Each entry's declared size is sent apart from its value bytes, so a size can be made to
  // disagree with the data.
  Bytes write_request(const std::vector<Entry>& entries, int count = -1) {
    Bytes d;
    le16(d, static_cast<uint16_t>(count >= 0 ? count : entries.size()));
    for (const Entry& e : entries) {
      le16(d, e.id);
      le16(d, e.size);
      d.insert(d.end(), e.value.begin(), e.value.end());
    }
    return slmp(0x0E34, d);
  }
  // Command 0x0E35, with no data, opens the write window.
  std::vector<Sent> start_window() { return rig.tool(slmp(0x0E35, {})); }

  Rig rig;
};

TEST_F(ClSlmpParams, ReadsUpToThreeIdsInOrder) {
  // The ids are answered in request order, not sorted: a count, then per id its id, its size and
  // its value.
  const Answer a = only_answer(rig.tool(read_request({0x2005, 0x1003, 0x0001})));
  EXPECT_TRUE(a.well_formed);
  EXPECT_EQ(a.end_code, 0);
  Bytes expected;
  le16(expected, 3);
  for (const auto& [id, value] : std::vector<std::pair<uint16_t, Bytes>>{
           {0x2005, {1, 2, 3, 4}}, {0x1003, {0x11, 0x22}}, {0x0001, {0xAA}}}) {
    le16(expected, id);
    le16(expected, static_cast<uint16_t>(value.size()));
    expected.insert(expected.end(), value.begin(), value.end());
  }
  EXPECT_EQ(a.data, expected);
}

TEST_F(ClSlmpParams, ReadErrors) {
  // Up to three ids are accepted; four are refused as a whole.
  expect_error(rig.tool(read_request({1, 1, 1, 1})), 0xC05C, 0x0E33);        // 4 ids
  expect_error(rig.tool(read_request({}, 0)), 0xC05C, 0x0E33);               // count 0
  // A 19-byte header plus one data byte, too short for the count.
  expect_error(rig.tool(slmp(0x0E33, Bytes{1})), 0xC059, 0x0E33);            // 20 bytes
  // The count claims two ids but only one follows.
  expect_error(rig.tool(read_request({0x1003}, 2)), 0xC05C, 0x0E33);         // count says 2, one id
  // One unknown id fails the whole read; the known 0x1003 is not answered either.
  expect_error(rig.tool(read_request({0x1003, 0x0999})), 0xCF30, 0x0E33);    // unknown id
  rig.params[0x0002] = {Bytes(1483, 0x5A), true};
  // One value of 1483 bytes needs 1483 + 21 bytes: more than a datagram.
  expect_error(rig.tool(read_request({0x0002})), 0xCEE2, 0x0E33);
  // 1479 + 21 = 1500 bytes, the largest answer still sent.
  rig.params[0x0002] = {Bytes(1479, 0x5A), true};
  const std::vector<Sent> sent = rig.tool(read_request({0x0002}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 1500u);
  EXPECT_EQ(decode_answer(sent[0].data).end_code, 0);
  rig.params[0x0003] = {Bytes(1, 0), true};
  // Two entries need 15 + 2 + (4 + 1479) + (4 + 1) = 1505 bytes, over 1500.
  expect_error(rig.tool(read_request({0x0002, 0x0003})), 0xCEE2, 0x0E33);
}

TEST_F(ClSlmpParams, WithoutCallbacksParameterAccessIsNotAvailable) {
  // A plain rig without with_params; only this fixture's request builders are used with it.
  Rig bare;
  bare.start();
  expect_error(bare.tool(read_request({0x1003})), 0xCF30, 0x0E33);
  // The window itself still opens without parameter callbacks.
  EXPECT_EQ(only_answer(bare.tool(slmp(0x0E35, {}))).end_code, 0);
  expect_error(bare.tool(write_request({{0x1003, 2, {1, 2}}})), 0xCF30, 0x0E34);
}

TEST_F(ClSlmpParams, WriteNeedsAnOpenWindow) {
  // A write before any window is refused with 0xCF31.
  expect_error(rig.tool(write_request({{0x1003, 2, {5, 6}}})), 0xCF31, 0x0E34);
  EXPECT_EQ(only_answer(start_window()).end_code, 0);
  // Starting an already open window is refused, but the window stays open for the write below.
  expect_error(start_window(), 0xCF31, 0x0E35);  // already open
  // Both entries of one request are stored, in order.
  const std::vector<Sent> sent = rig.tool(write_request({{0x1003, 2, {5, 6}}, {0x0001, 1, {7}}}));
  ASSERT_EQ(sent.size(), 1u);
  // The write answer is the 15-byte header only, with no data.
  EXPECT_EQ(sent[0].data.size(), 15u);
  EXPECT_EQ(decode_answer(sent[0].data).end_code, 0);
  EXPECT_EQ(rig.params[0x1003].first, (Bytes{5, 6}));
  EXPECT_EQ(rig.params[0x0001].first, (Bytes{7}));
  // 0x0E3A closes the window, so the next write is refused again.
  EXPECT_EQ(only_answer(rig.tool(slmp(0x0E3A, {}))).end_code, 0);
  expect_error(rig.tool(write_request({{0x1003, 2, {5, 6}}})), 0xCF31, 0x0E34);
  // 0x0E3A was reported as "write end 1".
  EXPECT_EQ(rig.take(), (Calls{"write start", "write 00001003 2", "write 00000001 1", "write end 1"}));
  // Ending without an open window succeeds too.
  EXPECT_EQ(only_answer(rig.tool(slmp(0x0E36, {}))).end_code, 0);
  // 0x0E36 with no window open is reported as "write end 0".
  EXPECT_EQ(rig.take(), (Calls{"write end 0"}));
}

TEST_F(ClSlmpParams, RefusedWritesChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int count;
    uint16_t code;
  };
  // A count of -1 means the entry count; other counts disagree with the entries on purpose.
  const Case cases[] = {
      {"wrong size", {{0x1003, 1, {9}}}, -1, 0xC05C},
      {"not writable", {{0x2005, 4, {9, 9, 9, 9}}}, -1, 0xC05C},
      {"unknown id", {{0x0999, 1, {9}}}, -1, 0xCF30},
      {"value past the frame", {{0x1003, 2, {9}}}, -1, 0xCEE1},
      {"entry header past the frame", {{0x0001, 1, {9}}}, 2, 0xCEE1},
      {"count 0", {{0x0001, 1, {9}}}, 0, 0xC05C},
      {"count 4", {{0x0001, 1, {9}}}, 4, 0xC05C},
      {"good entry, then a wrong size", {{0x0001, 1, {9}}, {0x1003, 1, {9}}}, -1, 0xC05C},
      {"good entry, then an unknown id", {{0x1003, 2, {9, 9}}, {0x0999, 1, {9}}}, -1, 0xCF30},
  };
  // One rig for all cases, so each case opens its own window and ends it with 0x0E36 before the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only_answer(start_window()).end_code, 0);
    rig.take();
    // The whole request is checked before anything is stored. A good entry before a bad one is not
    // written either.
    expect_error(rig.tool(write_request(c.entries, c.count)), c.code, 0x0E34);
    EXPECT_TRUE(rig.take().empty());  // no write reached the parameters
    EXPECT_EQ(rig.params[0x0001].first, (Bytes{0xAA}));
    EXPECT_EQ(rig.params[0x1003].first, (Bytes{0x11, 0x22}));
    EXPECT_EQ(only_answer(rig.tool(slmp(0x0E36, {}))).end_code, 0);
    rig.take();
  }
  // A store that fails is reported, not answered as done.
  start_window();
  // The entry is valid; only the store fails, and the answer is 0xC05C.
  rig.fail_writes = true;
  expect_error(rig.tool(write_request({{0x0001, 1, {9}}})), 0xC05C, 0x0E34);
}

TEST_F(ClSlmpParams, WindowClosesTenSecondsAfterTheLastStartOrWrite) {
  start_window();
  // The window is still open after 5 s.
  rig.run_ms(5000);
  EXPECT_EQ(only_answer(rig.tool(write_request({{0x0001, 1, {1}}}))).end_code, 0);  // restarts the window
  // The write at 5 s restarted the 10 s, so it is still open here, nearly 15 s after the start.
  rig.run_ms(9999);
  EXPECT_EQ(only_answer(rig.tool(write_request({{0x0001, 1, {2}}}))).end_code, 0);
  // Exactly 10 s after the last write the window is closed.
  rig.run_ms(10000);
  expect_error(rig.tool(write_request({{0x0001, 1, {3}}})), 0xCF31, 0x0E34);
  // The refused third write left the value from the second one.
  EXPECT_EQ(rig.params[0x0001].first, (Bytes{2}));
  // 11 s after a start alone the window is closed; a new start opens it.
  start_window();
  rig.run_ms(11000);
  expect_error(rig.tool(write_request({{0x0001, 1, {3}}})), 0xCF31, 0x0E34);
  // This is the third start recorded in the calls below; neither time-out adds an end record.
  EXPECT_EQ(only_answer(start_window()).end_code, 0);
  EXPECT_EQ(rig.take(), (Calls{"write start", "write 00000001 1", "write 00000001 1", "write start", "write start"}));
  // (a time-out calls nothing)
}

}  // namespace
}  // namespace vexa::test::cclink
