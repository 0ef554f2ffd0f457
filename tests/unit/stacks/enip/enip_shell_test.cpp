// The stack's shell over real sockets on loopback: a session with an
// explicit request over TCP, and ListIdentity over UDP.
#include "stacks/enip/enip_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/plat_net.h"
#include "tests/unit/stacks/enip/hex.h"

namespace {

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;
using vexa::plat::net_now_ns;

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
  const uint64_t end = net_now_ns() + 2000 * kMs;
  uint8_t buf[512];
  while (out.size() < n && net_now_ns() < end) {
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
    while (!stop.load()) shell->pass(net_now_ns() + 10 * kMs);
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
  const uint64_t end = net_now_ns() + 2000 * kMs;
  while (net_now_ns() < end) {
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

}  // namespace
