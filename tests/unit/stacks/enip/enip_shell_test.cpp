// The stack's shell over real sockets on loopback: a session with an
// explicit request over TCP, ListIdentity over UDP, and class-1 time-outs of
// a pass that ran late, on fake time.
#include "stacks/enip/enip_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_net.h"
#include "tests/unit/stacks/enip/hex.h"

namespace {

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;
using vexa::plat::mono_ns;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint64_t kMs = 1'000'000;

struct Hooks : StackHooks {
  int application_init() override { return 0; }
  int after_assembly_data_received(uint16_t) override { return 0; }
  bool before_send(uint16_t) override { return true; }
  bool assembly_settable(uint16_t) override { return false; }
  void connection_event(uint16_t, uint16_t, ConnectionEvent) override {}
  void run_idle_changed(uint32_t) override {}
  int reset_device() override { return 0; }
  int reset_to_initial() override { return 0; }
};

// Reads until `n` bytes arrived or 2 s passed.
Bytes read_exactly(vexa::plat::TcpStream& s, size_t n) {
  Bytes out;
  const uint64_t end = mono_ns() + 2000 * kMs;
  uint8_t buf[512];
  while (out.size() < n && mono_ns() < end) {
    const auto io = s.read(std::span<uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (io.ok()) {
      out.insert(out.end(), buf, buf + io.bytes);
    } else if (io.status != vexa::plat::IoStatus::kWouldBlock) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

TEST(EnipShell, AnswersOverTcpAndUdpOnLoopback) {
  Hooks hooks;
  Stack stack(hooks);
  ASSERT_EQ(stack.init(1, 0), 0);
  stack.objects().identity.product_name = "vexa";
  std::string error;
  std::unique_ptr<Shell> shell = Shell::open(stack, ShellOptions{kLoopback, 0, 0, ""}, &error);
  ASSERT_NE(shell, nullptr) << error;
  std::atomic<bool> stop{false};
  std::thread thread([&] {
    while (!stop.load()) shell->pass(mono_ns() + 10 * kMs);
  });

  // RegisterSession, then Get_Attribute_Single of the product name.
  std::optional<vexa::plat::TcpStream> tcp = vexa::plat::TcpStream::connect({kLoopback, shell->encap_port()});
  ASSERT_TRUE(tcp.has_value());
  const Bytes reg = hex("65 00 04 00 00000000 00000000 0102030405060708 00000000 01 00 00 00");
  ASSERT_TRUE(tcp->write(reg).ok());
  const Bytes reg_reply = read_exactly(*tcp, 28);
  ASSERT_EQ(reg_reply.size(), 28u);
  EXPECT_EQ(Bytes(reg_reply.begin() + 8, reg_reply.begin() + 12), hex("00000000"));
  Bytes get = hex("6F 00 18 00");
  get.insert(get.end(), reg_reply.begin() + 4, reg_reply.begin() + 8);  // the session
  const Bytes rest = hex("00000000 0102030405060708 00000000 00000000 0000 0200 0000 0000 B200 0800 0E 03 20 01 24 01 30 07");
  get.insert(get.end(), rest.begin(), rest.end());
  ASSERT_TRUE(tcp->write(get).ok());
  const Bytes get_reply = read_exactly(*tcp, 24 + 16 + 9);
  ASSERT_EQ(get_reply.size(), 49u);
  EXPECT_EQ(Bytes(get_reply.end() - 9, get_reply.end()), hex("8E 00 00 00 04 76 65 78 61"));

  // ListIdentity over UDP comes back to the sender.
  vexa::plat::UdpOptions o;
  o.local = {kLoopback, 0};
  std::optional<vexa::plat::UdpSocket> udp = vexa::plat::UdpSocket::open(o);
  ASSERT_TRUE(udp.has_value());
  ASSERT_TRUE(udp->send_to(hex("63 00 00 00 00000000 00000000 0000000000000000 00000000"),
                           {kLoopback, static_cast<uint16_t>(shell->encap_port())})
                  .ok());
  Bytes answer(600);
  size_t got = 0;
  const uint64_t end = mono_ns() + 2000 * kMs;
  while (mono_ns() < end) {
    const auto io = udp->receive(answer);
    if (io.ok()) {
      got = io.bytes;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(got, 26u);
  EXPECT_EQ(answer[0], 0x63);
  EXPECT_EQ(answer[26], 0x0C);  // the identity item

  stop.store(true);
  shell->wake();
  thread.join();
}

// ---- class-1 time-outs of a late pass -------------------------------------------

void le16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void be16(Bytes& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | b.at(at + 3) << 24);
}

// Encapsulation header: command, length, session, status 0, context, options 0.
Bytes encap(uint16_t command, uint32_t session, const Bytes& data) {
  Bytes f;
  le16(f, command);
  le16(f, static_cast<uint16_t>(data.size()));
  le32(f, session);
  le32(f, 0);
  f.insert(f.end(), {'c', 't', 'x', '-', 'v', 'e', 'x', 'a'});
  le32(f, 0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// SendRRData with a Forward_Open of the exclusive owner 151/150/100: O->T
// RPI 100 ms (time-out 4 x 100 ms), 2 + 4 + 2 bytes; T->O RPI 1 s, 2 + 4
// bytes, to 127.0.0.1:`to_port` (a T->O socket address item).
Bytes forward_open_rr(uint32_t session, uint16_t to_port) {
  Bytes fo = hex("54 02 20 06 24 01 0A 0E");
  le32(fo, 0);           // O->T id: the target's choice
  le32(fo, 0x44440001);  // T->O id
  le16(fo, 7);           // connection serial
  le16(fo, 0x1234);      // vendor
  le32(fo, 0xA0A0A0A0);  // originator serial
  fo.insert(fo.end(), {0, 0, 0, 0});  // time-out multiplier 0, reserved
  le32(fo, 100'000);
  le16(fo, 0x4000 | 8);
  le32(fo, 1'000'000);
  le16(fo, 0x4000 | 6);
  fo.push_back(0x01);  // class 1, cyclic
  fo.push_back(4);     // path words
  const Bytes path = hex("20 04 24 97 2C 96 2C 64");
  fo.insert(fo.end(), path.begin(), path.end());
  Bytes d;
  le32(d, 0);  // interface handle
  le16(d, 0);  // time-out
  le16(d, 3);  // items: null address, unconnected data, T->O socket address
  le16(d, 0x0000);
  le16(d, 0);
  le16(d, 0x00B2);
  le16(d, static_cast<uint16_t>(fo.size()));
  d.insert(d.end(), fo.begin(), fo.end());
  le16(d, 0x8001);
  le16(d, 16);
  be16(d, 2);  // AF_INET
  be16(d, to_port);
  d.insert(d.end(), {127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  return encap(0x6F, session, d);
}

// O->T data in run mode: sequenced address item, connected data item with
// the CIP sequence count, the run/idle header and two bytes.
Bytes o2t(uint32_t connection_id, uint32_t sequence, uint8_t a, uint8_t b) {
  Bytes io = hex("02 00 02 80 08 00");
  le32(io, connection_id);
  le32(io, sequence);
  io.insert(io.end(), {0xB1, 0x00, 0x08, 0x00});
  le16(io, static_cast<uint16_t>(sequence));
  io.insert(io.end(), {0x01, 0x00, 0x00, 0x00, a, b});
  return io;
}

// Fake time, read by the shell. Once armed, the first read after the real
// clock passed `armed_after` returns the time as it stands and then runs
// `late`: the thread is not scheduled again until `late` has moved the time
// on (and maybe sent what came meanwhile).
class LateThreadClock final : public vexa::plat::Clock {
 public:
  explicit LateThreadClock(vexa::plat::FakeClock& time) : time_(time) {}
  uint64_t now_ns() const override {
    const uint64_t t = time_.now_ns();
    if (late_ && mono_ns() >= armed_after_) std::exchange(late_, {})();
    return t;
  }
  void arm(uint64_t armed_after, std::function<void()> late) {
    armed_after_ = armed_after;
    late_ = std::move(late);
  }
  bool armed() const { return static_cast<bool>(late_); }

 private:
  vexa::plat::FakeClock& time_;
  mutable std::function<void()> late_;
  uint64_t armed_after_ = 0;
};

struct IoHooks : Hooks {
  Stack* stack = nullptr;
  std::map<uint16_t, Bytes> buffers = {{100, Bytes{1, 2, 3, 4}}, {150, Bytes(2, 0)}, {151, Bytes(2, 0)}};
  std::vector<int> events;  // ConnectionEvent values, in order
  int application_init() override {
    for (auto& [id, b] : buffers) stack->create_assembly(id, b);
    stack->configure_connection_point(PointKind::kExclusiveOwner, 150, 100, 151);
    return 0;
  }
  void connection_event(uint16_t, uint16_t, ConnectionEvent event) override {
    events.push_back(static_cast<int>(event));
  }
};

// The thread that runs the shell is late, at two places of a pass: (a) its
// wait ended at the connection's time-out deadline and it reads the clock
// again only after the time-out, the originator's next datagram waiting in
// the socket; (b) the wait ended for a datagram and the thread runs again
// only after the time-out, right after its first read of the clock, the
// originator's next datagram having come too. In both the data that came
// keeps the connection; without any, a late pass times it out.
TEST(EnipShell, LatePassConsumesQueuedDataBeforeTimeOuts) {
  vexa::plat::FakeClock time(1'000 * kMs);
  LateThreadClock clock(time);
  IoHooks hooks;
  Stack stack(hooks);
  hooks.stack = &stack;
  ASSERT_EQ(stack.init(1, time.now_ns()), 0);
  std::string error;
  std::unique_ptr<Shell> shell = Shell::open(stack, ShellOptions{kLoopback, 0, 0, "", &clock}, &error);
  ASSERT_NE(shell, nullptr) << error;

  // The originator: T->O comes to `scanner`, O->T leaves from it.
  vexa::plat::UdpOptions o;
  o.local = {kLoopback, 0};
  std::optional<vexa::plat::UdpSocket> scanner = vexa::plat::UdpSocket::open(o);
  ASSERT_TRUE(scanner.has_value());
  const vexa::plat::Ipv4Endpoint device_io{kLoopback, shell->io_port()};

  // Session and Forward_Open on a link of the stack's own (the shell's TCP
  // side is not what this is about).
  stack.tcp_opened(100, kLoopback, time.now_ns());
  StackOutput out = stack.tcp_received(100, encap(0x65, 0, hex("01 00 00 00")), time.now_ns());
  ASSERT_EQ(out.tcp.size(), 1u);
  const uint32_t session = get32(Bytes(out.tcp[0].data.begin(), out.tcp[0].data.end()), 4);
  out = stack.tcp_received(100, forward_open_rr(session, scanner->local().port), time.now_ns());
  ASSERT_EQ(out.tcp.size(), 1u);
  const Bytes reply(out.tcp[0].data.begin(), out.tcp[0].data.end());
  ASSERT_GE(reply.size(), 48u);
  ASSERT_EQ(reply[42], 0) << "Forward_Open status";
  const uint32_t ot_id = get32(reply, 44);
  ASSERT_EQ(hooks.events, (std::vector<int>{0}));

  auto send = [&](uint32_t sequence, uint8_t a, uint8_t b) {
    ASSERT_TRUE(scanner->send_to(o2t(ot_id, sequence, a, b), device_io).ok());
  };
  auto deliver = [&](uint32_t sequence, uint8_t a, uint8_t b) {
    send(sequence, a, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in the device's socket by now
  };
  // Runs passes until the late read came (bounded).
  auto pass_until_late = [&](uint64_t until) {
    const uint64_t real_start = mono_ns();
    for (int i = 0; i < 50 && clock.armed() && mono_ns() - real_start < 5000 * kMs; ++i) shell->pass(until);
    shell->pass(until);
  };
  // Data through the shell at t = 1 ms.
  time.advance(1 * kMs);
  deliver(1, 0x11, 0x22);
  shell->pass(time.now_ns());
  EXPECT_EQ(hooks.buffers[150], (Bytes{0x11, 0x22}));
  const uint64_t heard = time.now_ns();

  // (a) The wait ends at heard + 400 ms (30 ms of real time); the thread
  // runs again at heard + 450 ms, datagram 2 having come meanwhile.
  time.set(heard + 370 * kMs);
  clock.arm(mono_ns() + 10 * kMs, [&] {
    deliver(2, 0x33, 0x44);
    time.set(heard + 450 * kMs);
  });
  pass_until_late(heard + 10'000 * kMs);
  ASSERT_FALSE(clock.armed()) << "the late read never came";
  EXPECT_EQ(hooks.events, (std::vector<int>{0})) << "(a) timed out with its data waiting";
  EXPECT_EQ(hooks.buffers[150], (Bytes{0x33, 0x44}));

  // (b) Datagram 3 comes 30 ms (real) into a wait for heard2 + 400 ms; the
  // thread reads the clock at heard2 + 10 ms and then runs again only at
  // heard2 + 450 ms, datagram 4 having come meanwhile.
  const uint64_t heard2 = heard + 450 * kMs;
  time.set(heard2 + 10 * kMs);
  clock.arm(mono_ns() + 10 * kMs, [&] {
    deliver(4, 0x77, 0x88);
    time.set(heard2 + 450 * kMs);
  });
  std::thread originator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(3, 0x55, 0x66);
  });
  pass_until_late(heard2 + 10'000 * kMs);
  originator.join();
  ASSERT_FALSE(clock.armed()) << "the late read never came";
  EXPECT_EQ(hooks.events, (std::vector<int>{0})) << "(b) timed out by a stale time stamp";
  EXPECT_EQ(hooks.buffers[150], (Bytes{0x77, 0x88}));
  EXPECT_EQ(stack.connection_count(), 1u);

  // Silence past the time-out: the next pass times the connection out.
  time.set(heard2 + 450 * kMs + 401 * kMs);
  shell->pass(time.now_ns());
  EXPECT_EQ(hooks.events, (std::vector<int>{0, 1}));
  EXPECT_EQ(stack.connection_count(), 0u);
}

}  // namespace
