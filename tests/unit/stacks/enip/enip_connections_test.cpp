// Class-1 connections on fake time. Requests are given as parsed records
// (the codec's own tests cover the bytes); datagrams and replies are read and
// written here byte by byte from the frame layouts.
#include "stacks/enip/enip_connections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stacks/enip/enip_cip.h"

namespace {

using namespace enip;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOut = 150, kIn = 100, kCfg = 151, kInputOnly = 152, kListenOnly = 153;
constexpr uint32_t kScanner = 0xC0A8000A;  // 192.168.0.10
constexpr uint32_t kOther = 0xC0A8000B;
constexpr uint64_t kMs = 1'000'000;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Hooks : ConnectionHooks {
  std::map<uint16_t, Bytes> assemblies = {
      {kOut, Bytes(4, 0)}, {kIn, Bytes{1, 2, 3}}, {kCfg, Bytes(3, 0)}, {kInputOnly, {}}, {kListenOnly, {}}};
  std::vector<std::string> calls;
  bool send = true;

  std::optional<std::span<uint8_t>> assembly(uint16_t instance) override {
    auto it = assemblies.find(instance);
    if (it == assemblies.end()) return std::nullopt;
    return std::span<uint8_t>(it->second);
  }
  void access_assembly(uint16_t instance, FunctionRef<void()> access) override {
    calls.push_back("access " + std::to_string(instance));
    access();
  }
  void data_received(uint16_t instance) override { calls.push_back("received " + std::to_string(instance)); }
  bool before_send(uint16_t instance) override {
    calls.push_back("send " + std::to_string(instance));
    return send;
  }
  void connection_event(uint16_t output, uint16_t input, ConnectionEvent event) override {
    static const char* const names[] = {"opened", "timed out", "closed"};
    calls.push_back(std::string(names[static_cast<int>(event)]) + " " + std::to_string(output) + "/" +
                    std::to_string(input));
  }
  void run_idle_changed(uint32_t header) override { calls.push_back("run/idle " + std::to_string(header)); }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A Forward_Open as the codec hands it over: exclusive owner of kOut/kIn with
// configuration kCfg, fixed sizes, point-to-point both ways, RPI 10 ms,
// multiplier 0 (time-out 40 ms).
ForwardOpen open_request(uint16_t serial = 1, uint16_t output = kOut) {
  ForwardOpen q;
  q.ot_connection_id = 0x11111111;
  q.to_connection_id = 0x22220000 + serial;
  q.connection_serial = serial;
  q.originator_vendor_id = 0x1234;
  q.originator_serial = 0xA0A0A0A0;
  q.timeout_multiplier = 0;
  q.ot_rpi_us = 10000;
  q.to_rpi_us = 10000;
  q.ot = {false, kConnTypePointToPoint, 0, false, static_cast<uint16_t>(output == kOut ? 2 + 4 + 4 : 2)};
  q.to = {false, kConnTypePointToPoint, 0, false, 2 + 3};
  q.transport = 0x01;  // class 1, cyclic
  q.path.class_id = kClassAssembly;
  q.path.points = {kCfg, output, kIn};
  q.path.point_count = 3;
  return q;
}

struct Rig {
  Hooks hooks;
  Connections connections{hooks, ConnectionLimits{4, 1000, 10'000'000}};
  Bytes reply = Bytes(64);

  Rig() {
    connections.set_unique_id(0x5A5A);
    connections.set_identity({0x0F2A, 12, 7, 2, 3});
    connections.set_local_address(0xC0A80005, 0xFFFFFF00);
    connections.configure({PointKind::kExclusiveOwner, kOut, kIn, kCfg});
    connections.configure({PointKind::kInputOnly, kInputOnly, kIn, kCfg});
    connections.configure({PointKind::kListenOnly, kListenOnly, kIn, kCfg});
  }
  // The reply's general and extended status; for a success, the O->T and
  // T->O ids as well.
  struct Reply {
    uint8_t general = 0xFF;
    uint16_t extended = 0;
    uint32_t ot_id = 0, to_id = 0;
    Connections::OpenResult result;
  };
  Reply open(const ForwardOpen& q, uint32_t from = kScanner, uint64_t now = 0) {
    Reply r;
    r.result = connections.forward_open(q, from, 2222, now, reply);
    const uint8_t* p = reply.data();
    EXPECT_GE(r.result.size, 4u);
    EXPECT_EQ(p[0], 0x54 | 0x80);
    r.general = p[2];
    if (p[3] >= 1) r.extended = le16(p + 4);
    if (r.general == 0) {
      r.ot_id = le32(p + 4);
      r.to_id = le32(p + 8);
      EXPECT_EQ(le16(p + 12), q.connection_serial);
      EXPECT_EQ(le32(p + 20), q.ot_rpi_us);  // actual packet intervals
      EXPECT_EQ(le32(p + 24), q.to_rpi_us);
    }
    return r;
  }
};

// A class-1 datagram: item count 2, sequenced address item (0x8002, 8 bytes:
// connection id, sequence number), connected data item (0x00B1: CIP sequence
// count, then the payload).
Bytes datagram(uint32_t id, uint32_t sequence, uint16_t count, const Bytes& payload) {
  Bytes d = {0x02, 0x00, 0x02, 0x80, 0x08, 0x00};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
  const uint16_t length = static_cast<uint16_t>(2 + payload.size());
  d.insert(d.end(), {0xB1, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes run(const Bytes& data, uint8_t run_bit = 1) {
  Bytes p = {run_bit, 0, 0, 0};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(EnipConnections, ExclusiveOwnerExchangesDataBothWaysAtTheRpi) {
  Rig rig;
  const Rig::Reply r = rig.open(open_request());
  ASSERT_EQ(r.general, 0);
  EXPECT_EQ(r.ot_id >> 16, 0x5A5Au);  // chosen by the target
  EXPECT_EQ(r.to_id, 0x22220001u);    // point-to-point T->O: the originator's
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"opened 150/100"}));

  // The first production at once, then one per RPI.
  auto sends = rig.connections.service(0);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].ip, kScanner);
  EXPECT_EQ(sends[0].port, 2222);
  EXPECT_EQ(Bytes(sends[0].data.begin(), sends[0].data.end()), datagram(r.to_id, 1, 1, Bytes{1, 2, 3}));
  EXPECT_EQ(rig.connections.next_deadline_ns(), 10 * kMs);
  EXPECT_TRUE(rig.connections.service(9 * kMs).empty());
  rig.hooks.assemblies[kIn] = {4, 5, 6};
  sends = rig.connections.service(10 * kMs);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(Bytes(sends[0].data.begin(), sends[0].data.end()), datagram(r.to_id, 2, 2, Bytes{4, 5, 6}));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"send 100", "access 100", "send 100", "access 100"}));
  // A pass 25 ms late produces once and keeps the 10 ms grid.
  EXPECT_EQ(rig.connections.service(35 * kMs).size(), 1u);
  EXPECT_EQ(rig.connections.next_deadline_ns(), 40 * kMs);
  rig.hooks.take();

  // O->T data in run mode lands in the output assembly; a repeat of the same
  // CIP sequence count, an old datagram and another sender's are not applied.
  rig.connections.receive(datagram(r.ot_id, 1, 7, run({9, 8, 7, 6})), kScanner, 11 * kMs);
  EXPECT_EQ(rig.hooks.assemblies[kOut], (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"run/idle 1", "access 150", "received 150"}));
  rig.connections.receive(datagram(r.ot_id, 2, 7, run({1, 1, 1, 1})), kScanner, 12 * kMs);
  rig.connections.receive(datagram(r.ot_id, 1, 8, run({2, 2, 2, 2})), kScanner, 12 * kMs);
  rig.connections.receive(datagram(r.ot_id, 3, 9, run({3, 3, 3, 3})), kOther, 12 * kMs);
  rig.connections.receive(datagram(r.ot_id, 4, 10, run({4, 4, 4})), kScanner, 12 * kMs);  // short
  EXPECT_EQ(rig.hooks.assemblies[kOut], (Bytes{9, 8, 7, 6}));
  EXPECT_TRUE(rig.hooks.take().empty());

  // Idle: the header is reported, the data is not applied.
  rig.connections.receive(datagram(r.ot_id, 5, 11, run({5, 5, 5, 5}, 0)), kScanner, 13 * kMs);
  EXPECT_EQ(rig.hooks.assemblies[kOut], (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"run/idle 0"}));
}

TEST(EnipConnections, SilenceForTheTimeOutEndsTheConnection) {
  Rig rig;
  ForwardOpen q = open_request();
  q.timeout_multiplier = 1;  // 10 ms x 4 << 1 = 80 ms
  const Rig::Reply r = rig.open(q);
  ASSERT_EQ(r.general, 0);
  rig.connections.receive(datagram(r.ot_id, 1, 1, run({1, 2, 3, 4})), kScanner, 50 * kMs);
  rig.connections.service(129 * kMs);
  EXPECT_EQ(rig.connections.open_count(), 1u);
  EXPECT_LE(rig.connections.next_deadline_ns(), 130 * kMs);
  rig.hooks.take();
  EXPECT_TRUE(rig.connections.service(130 * kMs).empty());
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"timed out 150/100"}));
  EXPECT_EQ(rig.connections.open_count(), 0u);
  EXPECT_EQ(rig.connections.next_deadline_ns(), UINT64_MAX);

  // The next owner's first run header is reported again.
  const Rig::Reply again = rig.open(open_request(2), kScanner, 200 * kMs);
  ASSERT_EQ(again.general, 0);
  rig.connections.receive(datagram(again.ot_id, 1, 1, run({1, 2, 3, 4})), kScanner, 201 * kMs);
  const std::vector<std::string> calls = rig.hooks.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "run/idle 1"), calls.end());
}

TEST(EnipConnections, RefusalsCarryTheirExtendedStatus) {
  struct Case {
    const char* what;
    std::function<void(ForwardOpen&)> change;
    uint16_t extended;
  };
  const std::vector<Case> cases = {
      {"unknown produced point", [](ForwardOpen& q) { q.path.points[2] = 99; }, kExtInvalidApplicationPath},
      {"one connection point", [](ForwardOpen& q) { q.path.point_count = 1; }, kExtInvalidApplicationPath},
      {"another configuration", [](ForwardOpen& q) { q.path.points[0] = 152; }, kExtInvalidConfigurationPath},
      {"O->T size without the run/idle header", [](ForwardOpen& q) { q.ot.size = 2 + 4; }, kExtInvalidOTSize},
      {"T->O size", [](ForwardOpen& q) { q.to.size = 2 + 4; }, kExtInvalidTOSize},
      {"RPI below 1 ms", [](ForwardOpen& q) { q.to_rpi_us = 500; }, kExtRpiNotSupported},
      {"transport class 3", [](ForwardOpen& q) { q.transport = 0x83; }, kExtTransportNotSupported},
      {"multiplier 8", [](ForwardOpen& q) { q.timeout_multiplier = 8; }, kExtInvalidNetworkParameter},
      {"multicast O->T", [](ForwardOpen& q) { q.ot.type = kConnTypeMulticast; }, kExtInvalidNetworkParameter},
      {"key of another vendor", [](ForwardOpen& q) { q.path.key = ElectronicKey{0x0001, 0, 0, false, 0, 0}; },
       kExtVendorOrProductMismatch},
      {"key of another device type", [](ForwardOpen& q) { q.path.key = ElectronicKey{0x0F2A, 13, 7, false, 0, 0}; },
       kExtDeviceTypeMismatch},
      {"key of a newer minor revision", [](ForwardOpen& q) { q.path.key = ElectronicKey{0x0F2A, 12, 7, true, 2, 4}; },
       kExtRevisionMismatch},
      {"configuration data of the wrong size",
       [](ForwardOpen& q) {
         static const uint8_t words[2] = {1, 2};
         q.path.data = std::span<const uint8_t>(words);
       },
       kExtInvalidConfigurationSize},
  };
  for (const Case& c : cases) {
    Rig rig;
    ForwardOpen q = open_request();
    c.change(q);
    const Rig::Reply r = rig.open(q);
    EXPECT_EQ(r.general, kCipConnectionFailure) << c.what;
    EXPECT_EQ(r.extended, c.extended) << c.what;
    EXPECT_EQ(rig.connections.open_count(), 0u) << c.what;
    EXPECT_TRUE(rig.hooks.take().empty()) << c.what;
  }
  // A compatible key with an older minor revision is taken.
  Rig rig;
  ForwardOpen q = open_request();
  q.path.key = ElectronicKey{0x0F2A, 12, 7, true, 2, 1};
  EXPECT_EQ(rig.open(q).general, 0);
}

TEST(EnipConnections, OwnershipListenOnlyAndTheConnectionLimit) {
  Rig rig;
  ASSERT_EQ(rig.open(open_request(1)).general, 0);
  EXPECT_EQ(rig.open(open_request(1)).extended, kExtConnectionInUse);      // the same triad again
  EXPECT_EQ(rig.open(open_request(2)).extended, kExtOwnershipConflict);    // a second owner
  ASSERT_EQ(rig.open(open_request(3, kListenOnly)).general, 0);            // rides on the owner
  ASSERT_EQ(rig.open(open_request(4, kInputOnly)).general, 0);
  ASSERT_EQ(rig.open(open_request(5, kInputOnly)).general, 0);
  EXPECT_EQ(rig.open(open_request(6, kInputOnly)).extended, kExtOutOfConnections);  // limit 4

  // Closing: only by the originator, by its triad.
  ForwardClose close;
  close.connection_serial = 1;
  close.originator_vendor_id = 0x1234;
  close.originator_serial = 0xA0A0A0A0;
  rig.hooks.take();
  rig.connections.forward_close(close, kOther, rig.reply);
  EXPECT_EQ(rig.reply[2], kCipConnectionFailure);
  EXPECT_EQ(le16(rig.reply.data() + 4), kExtConnectionNotFound);
  rig.connections.forward_close(close, kScanner, rig.reply);
  EXPECT_EQ(rig.reply[0], 0x4E | 0x80);
  EXPECT_EQ(rig.reply[2], 0);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"closed 150/100"}));

  // The listen-only connection ends with the last connection producing its
  // input, not before.
  close.connection_serial = 4;
  rig.connections.forward_close(close, kScanner, rig.reply);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"closed 152/100"}));
  close.connection_serial = 5;
  rig.connections.forward_close(close, kScanner, rig.reply);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"closed 152/100", "closed 153/100"}));
  EXPECT_EQ(rig.connections.open_count(), 0u);
  EXPECT_EQ(rig.open(open_request(7, kListenOnly)).extended, kExtNonListenOnlyNotOpened);
}

// With an id source, every O->T id is a draw from it; 0 and an id in use
// are drawn again.
TEST(EnipConnections, ConnectionIdsComeFromTheIdSource) {
  Rig rig;
  std::vector<uint32_t> draws = {0x9E3779B9, 0, 0x9E3779B9, 0x7F4A7C15};
  size_t next = 0;
  rig.connections.set_id_source([&] { return next < draws.size() ? draws[next++] : 0; });
  const Rig::Reply first = rig.open(open_request(1));
  ASSERT_EQ(first.general, 0);
  EXPECT_EQ(first.ot_id, 0x9E3779B9u);
  const Rig::Reply second = rig.open(open_request(2, kInputOnly));
  ASSERT_EQ(second.general, 0);
  EXPECT_EQ(second.ot_id, 0x7F4A7C15u);
  EXPECT_EQ(next, draws.size());
  // A source that gives nothing usable any more: the counter's ids, still unique.
  const Rig::Reply third = rig.open(open_request(3, kInputOnly));
  ASSERT_EQ(third.general, 0);
  EXPECT_NE(third.ot_id, 0u);
  EXPECT_NE(third.ot_id, first.ot_id);
  EXPECT_NE(third.ot_id, second.ot_id);
}

TEST(EnipConnections, MulticastConnectionsShareOneProductionThatOutlivesItsFirstOwner) {
  Rig rig;
  ForwardOpen a = open_request(1, kInputOnly);
  a.to.type = kConnTypeMulticast;
  ForwardOpen b = open_request(2, kListenOnly);
  b.to.type = kConnTypeMulticast;
  const Rig::Reply ra = rig.open(a);
  const Rig::Reply rb = rig.open(b, kOther);
  ASSERT_EQ(ra.general, 0);
  ASSERT_EQ(rb.general, 0);
  EXPECT_EQ(ra.to_id, rb.to_id);
  EXPECT_EQ(ra.to_id >> 16, 0x5A5Au);  // multicast T->O: chosen by the target
  // 192.168.0.5/24: host 5, block 4 of 239.192.1.0.
  EXPECT_EQ(ra.result.multicast_group, 0xEFC00180u);
  auto sends = rig.connections.service(0);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].ip, 0xEFC00180u);

  // Heartbeats keep both alive; the input-only one times out and the
  // listen-only one goes with it, its only producer.
  rig.connections.receive(datagram(rb.ot_id, 1, 1, {}), kOther, 30 * kMs);
  rig.hooks.take();
  rig.connections.service(40 * kMs);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"timed out 152/100", "closed 153/100"}));
}

TEST(EnipConnections, ConfigurationDataIsWrittenInPlaceAndCloseAllEndsEverything) {
  Rig rig;
  ForwardOpen q = open_request();
  static const uint8_t words[4] = {7, 8, 9, 0};  // three bytes and the pad
  q.path.data = std::span<const uint8_t>(words);
  ASSERT_EQ(rig.open(q).general, 0);
  EXPECT_EQ(rig.hooks.assemblies[kCfg], (Bytes{7, 8, 9}));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"access 151", "received 151", "opened 150/100"}));
  ASSERT_EQ(rig.open(open_request(2, kListenOnly)).general, 0);
  rig.hooks.take();
  rig.connections.close_all();
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"closed 153/100", "closed 150/100"}));
  EXPECT_EQ(rig.connections.open_count(), 0u);
}

}  // namespace
