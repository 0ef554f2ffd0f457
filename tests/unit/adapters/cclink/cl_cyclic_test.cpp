// The cyclic side of the CC-Link IE Field Basic slave on fake time: station
// assignment, acceptance, data exchange, the checks on requests, a second
// master, a duplicated slave, the link time-out and the run state.
#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/adapters/cclink/cl_peer.h"

namespace vexa::test::cclink {
namespace {

// Drives a CC-Link IE Field Basic slave engine through the Rig from cl_peer.h. Each test builds a
// master Request, encodes it and delivers it on the cyclic port, then checks four things: the
// datagrams sent back (read with decode_response), the callback calls recorded as text, the engine
// state and the reported next deadline. Time moves only on the rig's fake clock, either in 1 ms
// ticks through run_ms or by direct advances, so time-outs and report holds are exact to the
// millisecond. Every test uses a fresh rig and calls start first, and take clears the recorded
// calls between steps so each expectation sees only the last step.
const std::string kMasterHex = Rig::hex(kMasterIp);

// A request that this slave accepts, occupying `stations` from station 3.
Request at_station3(unsigned occupied) {
  Request r;
  r.stations = {kOtherSlaveIp, ip(192, 168, 0, 21), kSlaveIp};
  // One kUnused entry per extra occupied station follows the own entry, so occupied = 1 adds none.
  for (unsigned i = 1; i < occupied; ++i) r.stations.push_back(kUnused);
  // A trailing slave ensures the table extends past the own stations.
  r.stations.push_back(ip(192, 168, 0, 30));
  return r;
}

TEST(ClSlaveInit, RefusesStationCountsOutside1To4AndBroadcastBindAddresses) {
  struct Case {
    uint16_t occupied;
    uint32_t ip_addr;
    bool accepted;
  };
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{4, 0, true}, Case{5, 0, false},
                        Case{1, ip(192, 168, 0, 10), true}, Case{1, 0xDFFFFFFE, true}, Case{1, 0xDFFFFFFF, false},
                        Case{1, 0xFFFFFFFF, false}}) {
    Rig rig;
    rig.cfg.num_occupied_stations = c.occupied;
    rig.cfg.ip_addr = c.ip_addr;
    // The start time 0 is enough here, since no datagram or tick follows.
    cl_slave_ptr engine = cl_slave_init(rig.cfg, rig.netif, 0);
    EXPECT_EQ(engine != nullptr, c.accepted) << c.occupied << " " << c.ip_addr;
    if (engine) {
      // A successful init starts out waiting for a master.
      EXPECT_EQ(cl_slave_state(engine.get()), CL_STATE_WAIT_MASTER);
    }
  }
}

TEST(ClSlaveCyclic, AcceptsAtStation3WithOneFollowingEntryAndExchangesData) {
  // Two occupied stations, so responses carry 2 × 72 bytes of data after the 59-byte header.
  Rig rig(2);
  rig.start();
  // Accepted while the master does not yet mark the stations as exchanging.
  Request r = at_station3(2);
  r.sequence = 77;
  r.group = 5;
  std::vector<Sent> sent = rig.cyclic(r);
  // The connect call carries the master address, group 5 and first station 3, and the master call
  // reports connected and running for version 2 with notification bit 0.
  EXPECT_EQ(rig.take(), (Calls{"connect " + kMasterHex + " 5 3", "master 110 v2 b1", "state 2", "cyclic",
                               "cyclic done"}));
  EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_CYCLIC);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_ip, kMasterIp);
  EXPECT_EQ(sent[0].to_port, kMasterPort);
  EXPECT_EQ(sent[0].from_port, CL_CYCLIC_PORT);
  EXPECT_EQ(sent[0].ifindex, kSlaveIf);
  // 59 + 2 × 72 = 203 bytes: 64 bytes of RWr plus 8 bytes of RX per occupied station.
  ASSERT_EQ(sent[0].data.size(), 59u + 2 * 72);
  Response rsp = decode_response(sent[0].data, 2);
  EXPECT_TRUE(rsp.well_formed);
  EXPECT_EQ(rsp.end_code, 0);
  EXPECT_EQ(rsp.version, 2);
  EXPECT_EQ(rsp.cyclic_end_code, 0);
  EXPECT_EQ(rsp.vendor_code, 0x0ABC);
  EXPECT_EQ(rsp.model_code, 0x12345678u);
  EXPECT_EQ(rsp.equipment_ver, 3);
  EXPECT_EQ(rsp.app_status, 1);
  EXPECT_EQ(rsp.error_code, 0);
  EXPECT_EQ(rsp.local_info, 0u);
  EXPECT_EQ(rsp.slave_ip, kSlaveIp);
  EXPECT_EQ(rsp.group, 5);
  EXPECT_EQ(rsp.sequence, 77);
  EXPECT_EQ(rsp.rwr[0], Bytes(64, 0));  // not yet exchanging: the empty frame
  // The cyclic callback did fill RX and RWr, but the response still carries zeros because
  // cyclic_state marks no station yet.
  EXPECT_EQ(rsp.rx[1], Bytes(8, 0));

  // Bits 2 and 3 (cyclic_state 0x000C) mark stations 3 and 4 as exchanging.
  r.active(3).active(4);
  r.sequence = 78;
  sent = rig.cyclic(r);
  EXPECT_EQ(rig.take(), (Calls{"cyclic", "cyclic done"}));
  ASSERT_EQ(sent.size(), 1u);
  rsp = decode_response(sent[0].data, 2);
  EXPECT_TRUE(rsp.well_formed);
  EXPECT_EQ(rsp.sequence, 78);
  for (unsigned s = 0; s < 2; ++s) {
    // These are the bytes the rig's cyclic callback wrote for zero-based station s: RWr 0xB0 + s
    // and RX 0xA0 + s.
    EXPECT_EQ(rsp.rwr[s], Bytes(64, static_cast<uint8_t>(0xB0 + s)));
    EXPECT_EQ(rsp.rx[s], Bytes(8, static_cast<uint8_t>(0xA0 + s)));
  }
  // The received area holds stations 3 and 4 of the request.
  Bytes ry(8, ry_fill(3)), rww(64, rww_fill(3));
  ry.insert(ry.end(), 8, ry_fill(4));
  rww.insert(rww.end(), 64, rww_fill(4));
  EXPECT_EQ(rig.ry, ry);
  EXPECT_EQ(rig.rww, rww);
}

TEST(ClSlaveCyclic, WrongOccupiedCountIsAnsweredWithCfe1AndReported) {
  // The slave occupies one station, but at_station3(2) gives it two, so the count mismatches.
  Rig rig(1);
  rig.start();
  const std::vector<Sent> sent = rig.cyclic(at_station3(2));
  // The error is reported as type 2, info 0, value 2.
  EXPECT_EQ(rig.take(), (Calls{"error 2 00000000 2"}));
  // The mismatch is answered but not accepted, so the engine stays waiting and makes no connect
  // call.
  EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_WAIT_MASTER);
  ASSERT_EQ(sent.size(), 1u);
  const Response rsp = decode_response(sent[0].data, 1);
  EXPECT_TRUE(rsp.well_formed);
  EXPECT_EQ(rsp.cyclic_end_code, 0xCFE1);
  EXPECT_EQ(rsp.rwr[0], Bytes(64, 0));
  EXPECT_EQ(rsp.rx[0], Bytes(8, 0));
  // Even the refusal carries the slave's own address.
  EXPECT_EQ(rsp.slave_ip, kSlaveIp);
}

TEST(ClSlaveCyclic, MasterAnnouncingAnotherStationCountDropsTheLink) {
  Rig rig(1);
  rig.start();
  Request r = at_station3(1);
  // The first request, with the right count of 1, is accepted.
  rig.cyclic(r);
  rig.take();
  r = at_station3(2);
  r.parameter_id = 0x2222;  // a new configuration
  const std::vector<Sent> sent = rig.cyclic(r);
  // The changed configuration is refused, and the link that was up is torn down: disconnect,
  // master reported as not connected, state 1.
  EXPECT_EQ(rig.take(), (Calls{"error 2 00000000 2", "disconnect", "master 000 v0 b0", "state 1"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decode_response(sent[0].data, 1).cyclic_end_code, 0xCFE1);
}

TEST(ClSlaveCyclic, DuplicatedSlaveIsNotAnsweredAndReportedOncePerBurst) {
  Rig rig(1);
  rig.start();
  Request r;
  // The own station is already marked as exchanging before this slave was accepted, which the
  // engine treats as a duplicated slave: no answer goes out.
  r.active(1);
  EXPECT_TRUE(rig.cyclic(r).empty());
  EXPECT_EQ(rig.take(), (Calls{"error 0 00000000 0"}));
  // A burst: every 200 ms for 3 s, not reported again.
  for (int i = 0; i < 15; ++i) {
    rig.run_ms(200);
    EXPECT_TRUE(rig.cyclic(r).empty());
  }
  EXPECT_TRUE(rig.take().empty());
  // After a second without it, reported again.
  rig.run_ms(1000);
  rig.cyclic(r);
  EXPECT_EQ(rig.take(), (Calls{"error 0 00000000 0"}));
  EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_WAIT_MASTER);
}

TEST(ClSlaveCyclic, ReportOfAnotherTypeIsPassedDuringTheHold) {
  Rig rig(1);
  rig.start();
  Request dup;
  dup.active(1);
  rig.cyclic(dup);
  rig.run_ms(100);
  rig.cyclic(at_station3(2));  // wrong count
  rig.run_ms(100);
  // Between two reports of the same type, a report of another type intervened, so the second
  // duplicate report is not suppressed.
  rig.cyclic(dup);  // the type changed since: passed again
  EXPECT_EQ(rig.take(), (Calls{"error 0 00000000 0", "error 2 00000000 2", "error 0 00000000 0"}));
}

TEST(ClSlaveCyclic, SecondMasterIsAnsweredWithCfe0AndTheFirstStaysServed) {
  Rig rig(1);
  rig.start();
  Request first;
  // The first master is accepted with no station exchanging yet.
  rig.cyclic(first);
  rig.take();
  first.active(1);
  // The copy carries the same table and active bit but names the other master, which is also the
  // datagram's source.
  Request other = first;
  other.master_ip = kOtherMasterIp;
  other.sequence = 9;
  // The other master is answered at its own address and source port 50001.
  const std::vector<Sent> sent = rig.cyclic(other, kOtherMasterIp, 50001);
  // The report carries the other master's address as its info.
  EXPECT_EQ(rig.take(), (Calls{"error 1 " + Rig::hex(kOtherMasterIp) + " 0"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_ip, kOtherMasterIp);
  EXPECT_EQ(sent[0].to_port, 50001);
  const Response rsp = decode_response(sent[0].data, 1);
  EXPECT_EQ(rsp.cyclic_end_code, 0xCFE0);
  // Even a refusal echoes the requester's sequence number, and it carries zero data.
  EXPECT_EQ(rsp.sequence, 9);
  EXPECT_EQ(rsp.rwr[0], Bytes(64, 0));
  // A repeat from the same other master is answered again, but its report falls inside the hold.
  rig.cyclic(other, kOtherMasterIp, 50001);
  EXPECT_TRUE(rig.take().empty());  // held

  first.sequence = 2;
  // The first master is still served normally after the refusals.
  const std::vector<Sent> again = rig.cyclic(first);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(decode_response(again[0].data, 1).cyclic_end_code, 0);
  EXPECT_EQ(rig.take(), (Calls{"cyclic", "cyclic done"}));
  EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_CYCLIC);
}

TEST(ClSlaveCyclic, LinkDropsAfterTimeoutValueTimesCount) {
  struct Case {
    uint16_t value, count;
    uint64_t expected_ms;
  };
  // Value 0 means 500 ms and count 0 means 3, so the expected times are 0 × 0 → 500 × 3 = 1500 ms,
  // 10 × 0 → 30 ms and 0 × 1 → 500 ms. The largest case checks that 65535 × 65535 ms is computed
  // without overflowing.
  for (const Case& c : {Case{0, 0, 1500}, Case{100, 2, 200}, Case{10, 0, 30}, Case{0, 1, 500}, Case{1000, 5, 5000},
                        Case{65535, 65535, 65535ull * 65535}}) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.count));
    Rig rig(1);
    rig.start();
    Request r;
    r.timeout_value = c.value;
    r.timeout_count = c.count;
    rig.cyclic(r);
    // Half the time-out passes before the second request, so the check below shows that the timer
    // restarted rather than ran from the first request.
    rig.clock.advance(c.expected_ms / 2 * kNsPerMs);
    r.sequence = 2;
    rig.cyclic(r);  // restarts the link timer
    rig.take();
    // The deadline reported with the answer is exactly the restart time plus the full time-out.
    EXPECT_EQ(rig.last_deadline, rig.clock.now_ns() + c.expected_ms * kNsPerMs);
    // Ticking 65535 × 65535 ms one by one is not feasible. The clock is jumped to 2 ms before the
    // deadline, and one tick then brings it to 1 ms before.
    if (c.expected_ms > 100000) {  // jump to just before the end, then tick
      rig.clock.advance((c.expected_ms - 2) * kNsPerMs);
      rig.run_ms(1);
    } else {
      rig.run_ms(c.expected_ms - 1);
    }
    EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_CYCLIC);
    // The tick that reaches the deadline drops the link.
    rig.run_ms(1);
    EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_WAIT_MASTER);
    EXPECT_EQ(rig.take(), (Calls{"disconnect", "master 000 v0 b0", "state 1"}));
  }
}

TEST(ClSlaveCyclic, InactiveStationGetsZeroDataBothWays) {
  Rig rig(1);
  rig.start();
  Request r;
  rig.cyclic(r);  // accepted while not yet in data exchange
  r.active(1);
  r.sequence = 2;
  // While station 1 is exchanging, the callback sees the request's RY.
  rig.cyclic(r);
  EXPECT_EQ(rig.ry, Bytes(8, ry_fill(1)));
  // Clearing the station's bit stops the exchange without dropping the link: the answer still has
  // end code 0.
  r.cyclic_state = 0;
  r.sequence = 3;
  const std::vector<Sent> sent = rig.cyclic(r);
  ASSERT_EQ(sent.size(), 1u);
  const Response rsp = decode_response(sent[0].data, 1);
  EXPECT_EQ(rsp.cyclic_end_code, 0);
  EXPECT_EQ(rsp.rwr[0], Bytes(64, 0));
  EXPECT_EQ(rsp.rx[0], Bytes(8, 0));
  // The callback still ran, but it saw zeroed received areas instead of the request's RWw and RY.
  EXPECT_EQ(rig.ry, Bytes(8, 0));
  EXPECT_EQ(rig.rww, Bytes(64, 0));
}

TEST(ClSlaveCyclic, ErrorCodeIsCarriedFromTheNextResponseOn) {
  Rig rig(1);
  rig.start();
  Request r;
  EXPECT_EQ(decode_response(rig.cyclic(r).at(0).data, 1).error_code, 0);
  // The error code set between requests appears in the next response.
  cl_slave_set_error_code(rig.engine.get(), 0x1234);
  r.sequence = 2;
  EXPECT_EQ(decode_response(rig.cyclic(r).at(0).data, 1).error_code, 0x1234);
  r.master_ip = kOtherMasterIp;
  // The answer to the refused second master carries the error code too.
  EXPECT_EQ(decode_response(rig.cyclic(r, kOtherMasterIp).at(0).data, 1).error_code, 0x1234);
  cl_slave_set_error_code(rig.engine.get(), 0);
  r.master_ip = kMasterIp;
  r.sequence = 3;
  EXPECT_EQ(decode_response(rig.cyclic(r).at(0).data, 1).error_code, 0);
}

TEST(ClSlaveCyclic, MasterRunStateFollowsTheNotificationBits) {
  Rig rig(1);
  rig.start();
  struct Step {
    uint16_t version, bits;
    // The version and bits are sent with an incrementing sequence so that each step is a fresh
    // request.
    const char* call;  // nullptr: no call, nothing changed
  };
  uint16_t sequence = 1;
  // The flags read connected, running, stopped. Bits 1 and 3 run, bits 0 stop nothing, and bits 2
  // stop. An unchanged version and bits pair makes no call. Version 1 maps its bit 0 in the same
  // way.
  for (const Step& s : {Step{2, 1, "master 110 v2 b1"}, Step{2, 1, nullptr}, Step{2, 0, "master 100 v2 b0"},
                        Step{2, 2, "master 101 v2 b2"}, Step{2, 3, "master 110 v2 b3"}, Step{1, 1, "master 110 v1 b1"},
                        Step{1, 0, "master 100 v1 b0"}}) {
    Request r;
    r.version = s.version;
    r.notification_bits = s.bits;
    r.sequence = sequence++;
    const std::vector<Sent> sent = rig.cyclic(r);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode_response(sent[0].data, 1).version, 2);  // always 2, also to a version 1 master
    Calls calls = rig.take();
    // Only master-state calls are compared, so the connect and state calls of the first step are
    // ignored.
    std::erase_if(calls, [](const std::string& c) { return c.rfind("master", 0) != 0; });
    EXPECT_EQ(calls, s.call ? Calls{s.call} : Calls{}) << s.version << "/" << s.bits;
  }
}

// Each case starts from the default one-station request, changes one thing, and expects the frame
// to be dropped without answer, callback or state change.
TEST(ClSlaveCyclic, MalformedOrForeignRequestsAreDropped) {
  using Mutate = std::function<void(Bytes&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    uint32_t source = kMasterIp;
    uint32_t ifindex = kSlaveIf;
  };
  // Writes a little-endian 16-bit value at a byte offset of the encoded request (offsets as laid
  // out in encode).
  auto set16 = [](size_t at, uint16_t v) {
    return [=](Bytes& b) {
      b[at] = static_cast<uint8_t>(v);
      b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
  };
  auto set8 = [](size_t at, uint8_t v) { return [=](Bytes& b) { b[at] = v; }; };
  auto none = [](Bytes&) {};
  const Case cases[] = {
      {"subheader", set8(0, 0x51)},
      {"subheader 2", set8(1, 1)},
      {"network", set8(2, 1)},
      {"station", set8(3, 0)},
      {"module I/O", set16(4, 0x03FE)},
      {"multidrop", set8(6, 1)},
      {"data length", set16(7, 67 + 76 - 9 + 1)},
      {"monitoring timer", set16(9, 1)},
      {"command", set16(11, 0x0E71)},
      {"subcommand", set16(13, 1)},
      {"version 0", set16(15, 0)},
      {"version 3", set16(15, 3)},
      {"reserved 17", set16(17, 1)},
      {"offset", set16(19, 0x0028)},
      {"reserved 21..34", set8(30, 1)},
      {"version 1 with bit 1", [](Bytes& b) { b[15] = 1; b[35] = 3; }},
      {"version 2 with bit 2", set16(35, 4)},
      {"reserved 37", set16(37, 1)},
      {"master IP 0", [](Bytes& b) { std::fill(b.begin() + 47, b.begin() + 51, 0); }, 0},
      {"master IP not the source", none, kOtherMasterIp},
      {"source address 0", none, 0},
      {"group 0", set8(51, 0)},
      {"group 65", set8(51, 65)},
      {"reserved 52", set8(52, 1)},
      {"stations 0", set16(61, 0)},
      {"stations 17", set16(61, 17)},
      {"stations 2 in a frame for 1", set16(61, 2)},
      {"reserved 65", set16(65, 1)},
      {"one byte more", [](Bytes& b) { b.push_back(0); b[7]++; }},
      {"one byte less", [](Bytes& b) { b.pop_back(); b[7]--; }},
      {"14 bytes", [](Bytes& b) { b.resize(14); }},
      {"interface without IPv4", none, kMasterIp, kNoIpIf},
      {"unknown interface", none, kMasterIp, 99},
      {"not listed", [](Bytes& b) { b[67] = 11; }},
      {"listed twice", [](Bytes&) {}},  // replaced below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1);
    rig.start();
    Request r;
    // The table lists the slave twice, which also makes it a two-station frame, and the slave is
    // built for one station.
    if (std::string(c.name) == "listed twice") r.stations = {kSlaveIp, kSlaveIp};
    Bytes frame = encode(r);
    c.mutate(frame);
    // Source, interface index and frame vary per case, and the destination is always the slave
    // address.
    EXPECT_TRUE(rig.deliver(CL_CYCLIC_PORT, frame, c.source, kMasterPort, c.ifindex).empty());
    EXPECT_TRUE(rig.take().empty());
    EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_WAIT_MASTER);
    // The unchanged request is accepted: the case above failed for its own reason.
    EXPECT_EQ(rig.cyclic(Request{}).size(), 1u);
  }
}

TEST(ClSlaveCyclic, AcceptedMasterRequestsThatAreNotForThisSlave) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    bool answered;
    bool reconnects;
  };
  // A request that is not for this slave is dropped silently. A new parameter id or sequence 0 on
  // a table that still places the slave at a usable station is answered as a fresh connect. A new
  // id that marks the own station already exchanging is not answered.
  const Case cases[] = {
      {"same configuration", [](Request&) {}, true, false},
      {"other group", [](Request& r) { r.group = 2; }, false, false},
      {"own station emptied", [](Request& r) { r.stations[2] = 0; }, false, false},
      {"own station given to another slave", [](Request& r) { r.stations[2] = kOtherSlaveIp; }, false, false},
      {"table too short for the own station", [](Request& r) { r.stations.resize(2); }, false, false},
      {"new parameter id", [](Request& r) { r.parameter_id = 0x9999; }, true, true},
      {"sequence 0", [](Request& r) { r.sequence = 0; }, true, true},
      {"new parameter id, own station active", [](Request& r) { r.parameter_id = 0x9999; r.active(3); }, false, false},
      {"new parameter id, slave moved to station 1",
       [](Request& r) { r.parameter_id = 0x9999; r.stations = {kSlaveIp, kOtherSlaveIp}; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1);
    rig.start();
    // The accepted table is {other slave, .21, this slave, .30}, so index 2 is the own station 3.
    Request r = at_station3(1);
    rig.cyclic(r);
    rig.take();
    r.sequence = 2;
    c.change(r);
    const std::vector<Sent> sent = rig.cyclic(r);
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
    const Calls calls = rig.take();
    // A reconnect is recognised by a connect call opening the recorded calls.
    const bool reconnected = !calls.empty() && calls[0].rfind("connect", 0) == 0;
    EXPECT_EQ(reconnected, c.reconnects);
    // None of the cases drops the established link.
    EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_CYCLIC);
  }
}

TEST(ClSlaveCyclic, StationsBeyondTheRequestTableAreNotExchanged) {
  Rig rig(2);
  rig.start();
  Request r = at_station3(2);  // stations 3 and 4 of 5
  rig.cyclic(r);
  rig.take();
  // The deadline given when the request was accepted, one link time-out ahead.
  const uint64_t deadline = rig.last_deadline;
  r.stations.resize(3);  // same configuration id, but only 3 stations: station 4 is missing
  r.sequence = 2;
  // The ten ticks in between report the same deadline, since nothing restarts the timer.
  rig.run_ms(10);
  EXPECT_TRUE(rig.cyclic(r).empty());
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.last_deadline, deadline);  // link timer not restarted
}

TEST(ClSlaveCyclic, LinkTimerRestartsOnlyWithAnsweredRequests) {
  Rig rig(1);
  rig.start();
  Request r;
  // The default time-out fields give 1500 ms from this answered request.
  rig.cyclic(r);
  rig.run_ms(1000);
  Request other_group = r;
  other_group.group = 7;
  other_group.sequence = 5;
  rig.cyclic(other_group);  // not for this slave
  // 1000 + 500 ms is exactly the 1500 ms time-out, so the link drops even though a request arrived
  // in between.
  rig.run_ms(500);
  EXPECT_EQ(cl_slave_state(rig.engine.get()), CL_STATE_WAIT_MASTER);
}


// A shell may deliver each datagram the moment it arrives or read it on the
// next 1 ms tick: the datagrams sent and the calls made are the same.
TEST(ClSlaveShellModes, DeliveryOnArrivalBehavesAsDeliveryOnTheTick) {
  struct Arrival {
    uint64_t at_us;
    uint16_t port;
    Bytes data;
    uint32_t source;
  };
  Request accept;
  Request active;
  active.active(1);
  active.sequence = 2;
  Request other = active;
  other.master_ip = kOtherMasterIp;
  Bytes flags;
  le16(flags, 3);
  // Times are in microseconds after start, and most fall inside a millisecond so that arrival and
  // tick differ. The last request comes about 1.2 s after the first refusal, and the run lasts
  // long enough for the link to time out after the last answered request.
  const std::vector<Arrival> arrivals = {
      {300, CL_CYCLIC_PORT, encode(accept), kMasterIp},
      {2500, CL_CYCLIC_PORT, encode(active), kMasterIp},
      {3700, CL_CYCLIC_PORT, encode(other), kOtherMasterIp},
      {5200, CL_SLMP_PORT, slmp(0x0E30, node_search_data(kToolMac, kToolIp)), kToolIp},
      {9100, CL_SLMP_ALT_PORT, slmp(0x0E45, flags), kToolIp},
      {1200100, CL_CYCLIC_PORT, encode(other), kOtherMasterIp},
  };
  auto run = [&](bool on_arrival) {
    Rig rig(1);
    rig.start();
    const uint64_t t0 = rig.clock.now_ns();
    Calls log;
    // Sends are logged by address, port, size and a hash of the bytes, so both runs must produce
    // identical datagrams.
    auto record = [&](const std::vector<Sent>& sent) {
      for (const std::string& call : rig.take()) log.push_back(call);
      for (const Sent& s : sent) {
        log.push_back("send " + Rig::hex(s.to_ip) + ":" + std::to_string(s.to_port) + " " +
                      std::to_string(s.data.size()) + " " + std::to_string(std::hash<std::string>{}(
                                                                 std::string(s.data.begin(), s.data.end()))));
      }
    };
    size_t next = 0;
    for (uint64_t ms = 1; ms <= 2000; ++ms) {
      const uint64_t tick = t0 + ms * kNsPerMs;
      // Every arrival strictly before this tick is delivered before the tick's periodic call. Only
      // the clock value at delivery differs between the two modes.
      for (; next < arrivals.size() && t0 + arrivals[next].at_us * 1000 < tick; ++next) {
        const Arrival& a = arrivals[next];
        if (on_arrival) rig.clock.set(t0 + a.at_us * 1000);
        else rig.clock.set(tick);
        // Tool frames come from the tool port, and cyclic frames from the master port.
        const uint16_t source_port = a.port == CL_CYCLIC_PORT ? kMasterPort : kToolPort;
        record(rig.deliver(a.port, a.data, a.source, source_port));
      }
      // Before the periodic call, the clock must be back at the tick, since in arrival mode it was
      // set earlier.
      rig.clock.set(tick);
      record(rig.collect(cl_slave_periodic(rig.engine.get(), tick)));
    }
    return log;
  };
  const Calls on_tick = run(false);
  const Calls on_arrival = run(true);
  EXPECT_EQ(on_arrival, on_tick);
  // The run did what it should: accepted, exchanged, refused the other
  // master (twice reported, the hold having run out), answered the tool and
  // dropped the link.
  EXPECT_EQ(std::count_if(on_tick.begin(), on_tick.end(), [](const std::string& c) { return c.rfind("send", 0) == 0; }),
            6);
  EXPECT_EQ(std::count(on_tick.begin(), on_tick.end(), "error 1 " + Rig::hex(kOtherMasterIp) + " 0"), 2);
  EXPECT_EQ(on_tick.back(), "state 1");
}

}  // namespace
}  // namespace vexa::test::cclink
