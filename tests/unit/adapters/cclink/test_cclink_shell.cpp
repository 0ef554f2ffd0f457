// The CC-Link shell over real UDP on loopback: a cyclic request is answered
// at once, the alarm code reaches the next response, and the 1 ms tick runs.
#include <gtest/gtest.h>

#include <optional>

#include "adapters/cclink/cclink.h"
#include "platform/plat_net.h"
#include "tests/unit/adapters/cclink/cl_peer.h"
#include "tests/support/fake_core_port.h"

namespace vexa::test::cclink {
namespace {

using vexa::plat::Ipv4Endpoint;
using vexa::plat::kIpv4Loopback;
using vexa::plat::UdpSocket;

TEST(CclinkShell, AnswersACyclicRequestOverUdpAtOnce) {
  vx_device_t device;
  device.n_slots = 1;
  device.slots.resize(1);
  vx_signal_t in;
  in.datatype = VX_DTYPE_UINT16;
  in.bitlength = 16;
  device.slots[0].inputs = {in};
  device.slots[0].n_inputs = 1;
  vx_signal_t out = in;
  device.slots[0].outputs = {out};
  device.slots[0].n_outputs = 1;
  vx_cclink_config_t config;
  config.vendor_code = 0x0F2A;
  config.slot_maps.resize(1);
  // Input map {2, false} places the UINT16 input at RWr word 2, so its bytes land at response
  // offsets 4 and 5. Output map {0, true} takes the output from RY byte 0 of the request.
  config.slot_maps[0].inputs = {{2, false}};
  config.slot_maps[0].n_inputs = 1;
  config.slot_maps[0].outputs = {{0, true}};
  config.slot_maps[0].n_outputs = 1;
  config.n_slot_maps = 1;
  config.slot_map_ix = {0};
  config.n_slot_map_ix = 1;

  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(device, config, 2, 2);
  ASSERT_TRUE(layout.has_value());
  FakeCorePort port;
  // 0x34, 0x12 is the input value 0x1234 in little-endian order; it is expected back at `rwr[4]`
  // and `rwr[5]`.
  port.inputs = {0x34, 0x12, 0};
  port.outputs = {0, 0, 0};
  vx::cclink::Adapter adapter(device, config, std::move(*layout), port, 2);
  vx::cclink::OsNetif netif(vexa::plat::RealClock::instance());
  ASSERT_TRUE(adapter.start(netif, vexa::plat::mono_ns()));
  // Zero ports make the shell bind whatever it gets. The test learns the real cyclic port from
  // `bound()`, and the nonzero check keeps it from sending to port 0.
  std::unique_ptr<vx::cclink::Shell> shell = vx::cclink::Shell::open(adapter, netif, vexa::plat::RealClock::instance(), {0, 0, 0});
  ASSERT_NE(shell, nullptr);
  const vx::cclink::ShellPorts ports = shell->bound();
  ASSERT_NE(ports.cyclic, 0);

  vexa::plat::UdpOptions options;
  options.local = {kIpv4Loopback, 0};
  std::optional<UdpSocket> master = UdpSocket::open(options);
  ASSERT_TRUE(master.has_value());
  // Sends one cyclic request from `master` to the shell's cyclic port. It then polls for the
  // reply, calling `step` before each receive, and returns the decoded response, or nullopt if the
  // send fails or no datagram arrives within the turns. The reply must come from the cyclic port
  // itself, not from another socket of the shell.
  auto exchange = [&](uint16_t sequence, bool active = true) -> std::optional<Response> {
    Request r;
    r.master_ip = kIpv4Loopback;
    r.stations = {kIpv4Loopback};
    if (active) r.active(1);
    r.sequence = sequence;
    // RY bytes for station 1; the 0xA5 reaches `port.outputs[0]` once the station is in data
    // exchange.
    r.ry[1] = {0xA5};
    const Bytes frame = encode(r);
    if (!master->send_to(frame, {kIpv4Loopback, ports.cyclic}).ok()) return std::nullopt;
    Bytes buffer(2048);
    // The shell's turns until the answer is there: bounded in count (about
    // 1 ms each) and so in time.
    for (int turn = 0; turn < 2000; ++turn) {
      shell->step();
      vexa::plat::DatagramInfo info;
      const vexa::plat::IoResult io = master->receive(buffer, &info);
      if (io.ok()) {
        EXPECT_EQ(info.source.port, ports.cyclic);
        // Trimmed to the received length so the decoder sees only this datagram and not the rest
        // of the 2048-byte buffer.
        buffer.resize(io.bytes);
        return decode_response(buffer, 1);
      }
    }
    return std::nullopt;
  };

  // Accepted first, then in data exchange.
  const std::optional<Response> accepted = exchange(6, false);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->well_formed);
  EXPECT_EQ(accepted->rwr[0], Bytes(64, 0));
  const std::optional<Response> first = exchange(7);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->well_formed);
  EXPECT_EQ(first->cyclic_end_code, 0);
  EXPECT_EQ(first->vendor_code, 0x0F2A);
  EXPECT_EQ(first->slave_ip, kIpv4Loopback);
  EXPECT_EQ(first->sequence, 7);
  Bytes rwr(64, 0);
  rwr[4] = 0x34;
  rwr[5] = 0x12;
  EXPECT_EQ(first->rwr[0], rwr);
  // 0xA5 from RY lands in output byte 0, and the trailing byte reads 1 after the exchange.
  EXPECT_EQ(port.outputs, (Bytes{0xA5, 0, 1}));
  EXPECT_TRUE(port.running);

  // The error code is set between exchanges, and `wake` lets the shell pick it up, so the very
  // next response must carry 0x1234.
  adapter.set_error_code(0x1234);
  shell->wake();
  const std::optional<Response> second = exchange(8);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error_code, 0x1234);
}

}  // namespace
}  // namespace vexa::test::cclink
