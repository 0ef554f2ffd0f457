// The stack's engine on fake time, driven with frames written here from the
// encapsulation, common packet format and CIP layouts.
#include "stacks/enip/enip_stack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/unit/stacks/enip/hex.h"

namespace {

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;

constexpr uint32_t kPeer = 0xC0A8000A;
constexpr uint64_t kMs = 1'000'000;

void le16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | uint32_t{get16(b, at + 2)} << 16; }

// Header: command, length, session, status, context "ctx-vexa", options.
Bytes encap(uint16_t command, uint32_t session, const Bytes& data, uint32_t options = 0) {
  Bytes f;
  le16(f, command);
  le16(f, static_cast<uint16_t>(data.size()));
  le32(f, session);
  le32(f, 0);
  for (char c : std::string("ctx-vexa")) f.push_back(static_cast<uint8_t>(c));
  le32(f, options);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// SendRRData data: interface handle 0, time-out 0, null address item,
// unconnected data item with the request, and any further items.
Bytes rr(const Bytes& request, const Bytes& extra_items = {}, uint16_t extra_count = 0) {
  Bytes d;
  le32(d, 0);
  le16(d, 0);
  le16(d, static_cast<uint16_t>(2 + extra_count));
  le16(d, 0x0000);
  le16(d, 0);
  le16(d, 0x00B2);
  le16(d, static_cast<uint16_t>(request.size()));
  d.insert(d.end(), request.begin(), request.end());
  d.insert(d.end(), extra_items.begin(), extra_items.end());
  return d;
}

struct Hooks : StackHooks {
  Stack* stack = nullptr;
  std::map<uint16_t, Bytes> buffers = {{100, Bytes{1, 2, 3, 4}}, {150, Bytes(2, 0)}, {151, Bytes(2, 0)}};
  std::vector<std::string> calls;
  bool settable = true;
  int received_result = 0;

  int application_init() override {
    calls.push_back("init");
    for (auto& [id, b] : buffers) stack->create_assembly(id, b);
    stack->configure_connection_point(PointKind::kExclusiveOwner, 150, 100, 151);
    stack->register_post_set(
        0x48, [this](uint16_t, uint8_t attribute, uint8_t flags, uint8_t service) {
          calls.push_back("qos set " + std::to_string(attribute) + " flags " + std::to_string(flags) + " service " +
                          std::to_string(service));
          return 0;
        },
        kAttrNonVolatile);
    return 0;
  }
  int after_assembly_data_received(uint16_t instance) override {
    calls.push_back("received " + std::to_string(instance));
    return received_result;
  }
  bool before_send(uint16_t instance) override { return instance == 100; }
  bool assembly_settable(uint16_t instance) override { return settable && instance != 100; }
  void connection_event(uint16_t output, uint16_t input, ConnectionEvent event) override {
    calls.push_back("event " + std::to_string(output) + "/" + std::to_string(input) + " " +
                    std::to_string(static_cast<int>(event)) + " peer " + std::to_string(stack->current_peer()));
  }
  void run_idle_changed(uint32_t value) override { calls.push_back("run/idle " + std::to_string(value)); }
  int reset_device() override {
    calls.push_back("reset 0");
    return 0;
  }
  int reset_to_initial() override {
    calls.push_back("reset 1");
    return 0;
  }
  void access_assembly(uint16_t instance, FunctionRef<void()> access) override {
    calls.push_back("access " + std::to_string(instance));
    access();
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct Rig {
  Hooks hooks;
  Stack stack;
  uint32_t session = 0;

  explicit Rig(StackLimits limits = {}) : stack(hooks, limits) {
    hooks.stack = &stack;
    EXPECT_EQ(stack.init(0x5A5A, 0), 0);
    stack.objects().identity.vendor_id = 0x0F2A;
    stack.objects().identity.product_name = "vexa";
    stack.set_interface(0xC0A80005, 0xFFFFFF00);
    stack.tcp_opened(1, kPeer, 0);
    hooks.take();
  }
  // Everything the stack sends on link `link` in answer to `bytes`.
  std::vector<Bytes> tcp(const Bytes& bytes, uint32_t link = 1, uint64_t now = 0, std::vector<uint32_t>* closed = nullptr) {
    const StackOutput out = stack.tcp_received(link, bytes, now);
    std::vector<Bytes> sent;
    for (const TcpSend& s : out.tcp) {
      EXPECT_EQ(s.link, link);
      sent.emplace_back(s.data.begin(), s.data.end());
    }
    if (closed) closed->assign(out.close.begin(), out.close.end());
    return sent;
  }
  uint32_t register_session(uint32_t link = 1, uint64_t now = 0) {
    const auto replies = tcp(encap(0x65, 0, hex("01 00 00 00")), link, now);
    if (replies.size() != 1 || get32(replies[0], 8) != 0) return 0;
    return get32(replies[0], 4);
  }
  // The Message Router response inside a SendRRData reply.
  Bytes request(const Bytes& mr, uint32_t link = 1, const Bytes& extra = {}, uint16_t extra_count = 0) {
    const auto replies = tcp(encap(0x6F, session, rr(mr, extra, extra_count)), link);
    if (replies.size() != 1) return {};
    const Bytes& r = replies[0];
    EXPECT_EQ(get16(r, 0), 0x6F);
    EXPECT_EQ(get32(r, 8), 0u);  // encapsulation status
    // 24 header, 6 handle/time-out, count, null item (4), unconnected item header (4).
    const size_t length = get16(r, 24 + 6 + 2 + 4 + 2);
    return Bytes(r.begin() + 40, r.begin() + 40 + static_cast<std::ptrdiff_t>(length));
  }
};

TEST(EnipStack, SessionsAndExplicitRequests) {
  Rig rig;
  // No session yet.
  auto replies = rig.tcp(encap(0x6F, 77, rr(hex("0E 03 20 01 24 01 30 07"))));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(get32(replies[0], 8), 0x64u);

  rig.session = rig.register_session();
  ASSERT_NE(rig.session, 0u);
  EXPECT_EQ(rig.stack.session_count(), 1u);
  // A second RegisterSession on the same connection is refused.
  replies = rig.tcp(encap(0x65, 0, hex("01 00 00 00")));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(get32(replies[0], 8), 0u);

  // Get_Attribute_Single of the Identity's product name; the reply echoes
  // the sender context and carries the session.
  replies = rig.tcp(encap(0x6F, rig.session, rr(hex("0E 03 20 01 24 01 30 07"))));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(get32(replies[0], 4), rig.session);
  EXPECT_EQ(std::string(replies[0].begin() + 12, replies[0].begin() + 20), "ctx-vexa");
  EXPECT_EQ(rig.request(hex("0E 03 20 01 24 01 30 07")), hex("8E 00 00 00 04 76 65 78 61"));
  // The same through Unconnected_Send with a route to port 1, slot 0.
  EXPECT_EQ(rig.request(hex("52 02 20 06 24 01 0A F0 08 00 0E 03 20 01 24 01 30 07 01 00 01 00")),
            hex("8E 00 00 00 04 76 65 78 61"));
  // The Connection Manager's class attributes answer like any class's.
  EXPECT_EQ(rig.request(hex("0E 03 20 06 24 00 30 01")), hex("8E 00 00 00 01 00"));
  EXPECT_EQ(rig.request(hex("54 02 20 06 24 02")), hex("D4 00 16 00"));  // connections live in instance 1
  // Statuses: no such class, malformed path, unknown command.
  EXPECT_EQ(rig.request(hex("0E 03 20 77 24 01 30 01")), hex("8E 00 05 00"));
  EXPECT_EQ(rig.request(hex("0E 03 20 01 24")), hex("8E 00 26 00"));
  replies = rig.tcp(encap(0x0099, rig.session, {}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(get32(replies[0], 8), 0x01u);
  // A frame announcing more than the stack takes ends the connection.
  std::vector<uint32_t> closed;
  Bytes huge = encap(0x6F, rig.session, {});
  huge[2] = 0xFF;
  huge[3] = 0xFF;
  replies = rig.tcp(huge, 1, 0, &closed);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(get32(replies[0], 8), 0x65u);
  EXPECT_EQ(closed, (std::vector<uint32_t>{1}));
  EXPECT_EQ(rig.stack.session_count(), 0u);
}

TEST(EnipStack, FramesSplitAndJoinedAcrossSegmentsAreAllAnswered) {
  Rig rig;
  const Bytes a = encap(0x63, 0, {});
  const Bytes b = encap(0x04, 0, {});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_TRUE(rig.tcp(Bytes(both.begin(), both.begin() + 20)).empty());
  const auto replies = rig.tcp(Bytes(both.begin() + 20, both.end()));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(get16(replies[0], 0), 0x63);
  EXPECT_EQ(get16(replies[1], 0), 0x04);
}

TEST(EnipStack, SessionFloodDropsTheSessionIdleForLongest) {
  Rig rig(StackLimits{2, 8, {}});
  rig.stack.tcp_opened(2, kPeer, 0);
  rig.stack.tcp_opened(3, kPeer, 0);
  ASSERT_NE(rig.register_session(1, 1 * kMs), 0u);
  ASSERT_NE(rig.register_session(2, 2 * kMs), 0u);
  rig.tcp(encap(0x00, 0, {}), 1, 3 * kMs);  // link 1 speaks again: link 2 is now the idlest
  const StackOutput out = rig.stack.tcp_received(3, encap(0x65, 0, hex("01 00 00 00")), 4 * kMs);
  ASSERT_EQ(out.tcp.size(), 1u);
  EXPECT_EQ(get32(Bytes(out.tcp[0].data.begin(), out.tcp[0].data.end()), 8), 0u);
  EXPECT_EQ(std::vector<uint32_t>(out.close.begin(), out.close.end()), (std::vector<uint32_t>{2}));
  EXPECT_EQ(rig.stack.session_count(), 2u);
}

TEST(EnipStack, AssemblySetsAskTheApplicationAndRunUnderItsLock) {
  Rig rig;
  rig.session = rig.register_session();
  // Set attribute 3 of the output assembly.
  EXPECT_EQ(rig.request(hex("10 03 20 04 24 96 30 03 AA BB")), hex("90 00 00 00"));
  EXPECT_EQ(rig.hooks.buffers[150], hex("AA BB"));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"access 150", "received 150"}));
  // Not settable, wrong sizes, and a refusal by the application.
  rig.hooks.settable = false;
  EXPECT_EQ(rig.request(hex("10 03 20 04 24 96 30 03 01 02")), hex("90 00 0E 00"));
  rig.hooks.settable = true;
  EXPECT_EQ(rig.request(hex("10 03 20 04 24 96 30 03 01")), hex("90 00 13 00"));
  EXPECT_EQ(rig.request(hex("10 03 20 04 24 96 30 03 01 02 03")), hex("90 00 15 00"));
  rig.hooks.received_result = -1;
  EXPECT_EQ(rig.request(hex("10 03 20 04 24 97 30 03 01 02")), hex("90 00 09 00"));
  // Reading an assembly.
  EXPECT_EQ(rig.request(hex("0E 03 20 04 24 64 30 03")), hex("8E 00 00 00 01 02 03 04"));
}

TEST(EnipStack, PostSetCallbacksAndResets) {
  Rig rig;
  rig.session = rig.register_session();
  EXPECT_EQ(rig.request(hex("10 03 20 48 24 01 30 08 1B")), hex("90 00 00 00"));
  EXPECT_EQ(rig.stack.objects().qos.values[7], 0x1B);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"qos set 8 flags 128 service 16"}));
  EXPECT_EQ(rig.request(hex("05 02 20 01 24 01 01")), hex("85 00 00 00"));
  EXPECT_EQ(rig.request(hex("05 02 20 01 24 01")), hex("85 00 00 00"));
  EXPECT_EQ(rig.request(hex("05 02 20 01 24 01 02")), hex("85 00 20 00"));
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"reset 1", "reset 0"}));
}

// Forward_Open of the exclusive owner: class 1 cyclic, RPI 10 ms, O->T 2 + 4
// + 2 bytes and T->O 2 + 4 bytes fixed point-to-point (or T->O multicast),
// path 20 04 24 97 2C 96 2C 64.
Bytes forward_open(bool multicast, const Bytes& key = {}) {
  Bytes d = hex("54 02 20 06 24 01 0A 0E");
  le32(d, 0);           // O->T id: the target's choice
  le32(d, 0x44440001);  // T->O id
  le16(d, 7);           // serial
  le16(d, 0x1234);      // vendor
  le32(d, 0xA0A0A0A0);  // originator serial
  d.insert(d.end(), {0, 0, 0, 0});  // multiplier 0, reserved
  le32(d, 10000);
  le16(d, 0x4000 | 8);
  le32(d, 10000);
  le16(d, static_cast<uint16_t>((multicast ? 0x2000 : 0x4000) | 6));
  d.push_back(0x01);
  d.push_back(static_cast<uint8_t>(4 + key.size() / 2));
  d.insert(d.end(), key.begin(), key.end());
  const Bytes path = hex("20 04 24 97 2C 96 2C 64");
  d.insert(d.end(), path.begin(), path.end());
  return d;
}

TEST(EnipStack, ForwardOpenThenClassOneDataBothWays) {
  Rig rig;
  rig.session = rig.register_session();
  const Bytes reply = rig.request(forward_open(false));
  ASSERT_GE(reply.size(), 30u);
  ASSERT_EQ(reply[2], 0) << "status";
  const uint32_t ot_id = get32(reply, 4);
  EXPECT_EQ(get32(reply, 8), 0x44440001u);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"event 150/100 0 peer 3232235530"}));

  // The first production goes out at once from the I/O port to the peer.
  StackOutput out = rig.stack.service(1 * kMs);
  ASSERT_EQ(out.udp.size(), 1u);
  EXPECT_EQ(out.udp[0].from_port, 2222);
  EXPECT_EQ(out.udp[0].ip, kPeer);
  EXPECT_EQ(out.udp[0].port, 2222);
  const Bytes produced(out.udp[0].data.begin(), out.udp[0].data.end());
  EXPECT_EQ(Bytes(produced.end() - 4, produced.end()), hex("01 02 03 04"));
  EXPECT_EQ(out.next_deadline_ns, 10 * kMs);  // the next production

  // O->T data in run mode reaches the output assembly.
  Bytes io = hex("02 00 02 80 08 00");
  le32(io, ot_id);
  le32(io, 1);
  io.insert(io.end(), {0xB1, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5A, 0xA5});
  rig.stack.udp_received(2222, io, kPeer, 2222, 2 * kMs);
  EXPECT_EQ(rig.hooks.buffers[150], hex("5A A5"));
  rig.hooks.take();
  // 40 ms of silence times it out, before anything more is produced; with
  // no I/O connection left, the Identity's extended status says so.
  set_extended_device_status(rig.stack.objects().identity, 6);
  rig.stack.service(42 * kMs);
  EXPECT_EQ(rig.hooks.take(), (std::vector<std::string>{"event 150/100 1 peer 0"}));
  EXPECT_EQ((rig.stack.objects().identity.status >> 4) & 0x0F, 3);
}

// Electronic keys are checked against the Identity the application set.
TEST(EnipStack, ElectronicKeysAreCheckedAgainstTheApplicationsIdentity) {
  struct Case {
    const char* what;
    const char* key;  // electronic key segment: vendor, device type, product code, major (bit 7: compatible), minor
    uint8_t status;
    uint16_t extended;
  };
  const Case cases[] = {
      {"exact match", "34 04 2A 0F 2B 00 2A 00 02 05", 0x00, 0},
      {"compatible, older minor", "34 04 2A 0F 2B 00 2A 00 82 03", 0x00, 0},
      {"compatible, same minor", "34 04 2A 0F 2B 00 2A 00 82 05", 0x00, 0},
      {"another vendor", "34 04 2B 0F 2B 00 2A 00 02 05", 0x01, 0x0114},
      {"another product code", "34 04 2A 0F 2B 00 2B 00 02 05", 0x01, 0x0114},
      {"another device type", "34 04 2A 0F 0C 00 2A 00 02 05", 0x01, 0x0115},
      {"another major revision", "34 04 2A 0F 2B 00 2A 00 83 05", 0x01, 0x0116},
      {"compatible, newer minor", "34 04 2A 0F 2B 00 2A 00 82 06", 0x01, 0x0116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    IdentityObject& id = rig.stack.objects().identity;
    id.device_type = 0x2B;
    id.product_code = 42;
    id.major_revision = 2;
    id.minor_revision = 5;
    rig.session = rig.register_session();
    const Bytes reply = rig.request(forward_open(false, hex(c.key)));
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[2], c.status);
    if (c.status != 0) {
      ASSERT_GE(reply.size(), 6u);
      EXPECT_EQ(reply[3], 1) << "one extended status word";
      EXPECT_EQ(get16(reply, 4), c.extended);
    }
    EXPECT_EQ(rig.stack.connection_count(), c.status == 0 ? 1u : 0u);
  }
}

TEST(EnipStack, LargeForwardOpenWithThirtyTwoBitParameters) {
  Rig rig;
  rig.session = rig.register_session();
  Bytes d = hex("5B 02 20 06 24 01 0A 0E");
  le32(d, 0);
  le32(d, 0x44440002);
  le16(d, 8);
  le16(d, 0x1234);
  le32(d, 0xA0A0A0A0);
  d.insert(d.end(), {0, 0, 0, 0});
  le32(d, 2000);
  le32(d, 0x40000000u | 8);  // point-to-point, fixed, 8 bytes
  le32(d, 2000);
  le32(d, 0x40000000u | 6);
  d.push_back(0x01);
  d.push_back(4);
  const Bytes path = hex("20 04 24 97 2C 96 2C 64");
  d.insert(d.end(), path.begin(), path.end());
  const Bytes reply = rig.request(d);
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(reply[0], 0xDB);
  EXPECT_EQ(reply[2], 0) << "status";
  EXPECT_EQ(rig.stack.connection_count(), 1u);
}

TEST(EnipStack, MulticastForwardOpenNamesItsGroupInTheReply) {
  Rig rig;
  rig.session = rig.register_session();
  const auto replies = rig.tcp(encap(0x6F, rig.session, rr(forward_open(true))));
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& r = replies[0];
  EXPECT_EQ(get16(r, 30), 3);  // three items
  // The last item: T->O socket address, 16 bytes, big-endian: family 2, port 2222, 239.192.1.128.
  EXPECT_EQ(Bytes(r.end() - 20, r.end()), hex("01 80 10 00 00 02 08 AE EF C0 01 80 00 00 00 00 00 00 00 00"));
}

TEST(EnipStack, DiscoveryOverUdpAndIdleSessions) {
  Rig rig;
  StackOutput out = rig.stack.udp_received(44818, encap(0x63, 0, {}), kPeer, 50000, 0);
  ASSERT_EQ(out.udp.size(), 1u);
  EXPECT_EQ(out.udp[0].ip, kPeer);
  EXPECT_EQ(out.udp[0].port, 50000);
  const Bytes identity(out.udp[0].data.begin(), out.udp[0].data.end());
  EXPECT_EQ(get16(identity, 0), 0x63);
  EXPECT_EQ(get16(identity, 26), 0x000C);                                    // the identity item
  EXPECT_EQ(Bytes(identity.begin() + 36, identity.begin() + 40), hex("C0 A8 00 05"));  // our address
  // Anything but discovery goes unanswered on UDP.
  EXPECT_TRUE(rig.stack.udp_received(44818, encap(0x65, 0, hex("01 00 00 00")), kPeer, 50000, 0).udp.empty());
  EXPECT_TRUE(rig.stack.udp_received(44818, hex("63 00"), kPeer, 50000, 0).udp.empty());

  // A session silent for the inactivity time-out loses its connection.
  rig.stack.objects().tcpip.inactivity_timeout_s = 2;
  rig.session = rig.register_session(1, 0);
  EXPECT_EQ(rig.stack.service(1999 * kMs).close.size(), 0u);
  out = rig.stack.service(2000 * kMs);
  EXPECT_EQ(std::vector<uint32_t>(out.close.begin(), out.close.end()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rig.stack.session_count(), 0u);
}

}  // namespace
