// CC-Link adapter: round-trip time of a cyclic request over UDP on loopback,
// from the master's send to the response, with the shell delivering each
// datagram as it arrives, against a baseline in the same run: the same
// shell reading its sockets only on the 1 ms tick.
//
//   bench_cclink [--quick]
//
// Prints RESULT lines; fails only when an exchange goes missing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/cclink/cclink.h"
#include "bench/support/bench_support.h"
#include "platform/plat_net.h"
#include "tests/support/fake_core_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vexa::plat::kIpv4Loopback;

void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A master's cyclic request for one station at 127.0.0.1.
Bytes request(uint16_t sequence, bool active) {
  Bytes b{0x50, 0x00, 0x00, 0xFF};
  le16(b, 0x03FF);
  b.push_back(0);
  le16(b, static_cast<uint16_t>(67 + 76 - 9));
  le16(b, 0);
  le16(b, 0x0E70);
  le16(b, 0);
  le16(b, 2);
  le16(b, 0);
  le16(b, 0x0024);
  b.insert(b.end(), 14, 0);
  le16(b, 1);  // master running
  le16(b, 0);
  b.insert(b.end(), 8, 0);
  le32(b, kIpv4Loopback);
  b.push_back(1);
  b.push_back(0);
  le16(b, sequence);
  le16(b, 0);
  le16(b, 0);
  le16(b, 0);
  le16(b, 1);
  le16(b, active ? 1 : 0);
  le16(b, 0);
  le32(b, kIpv4Loopback);
  b.insert(b.end(), 64, static_cast<uint8_t>(sequence));
  b.insert(b.end(), 8, static_cast<uint8_t>(sequence));
  return b;
}

// Round trips in microseconds; empty after a failure.
std::vector<double> measure(bool on_tick_only, int exchanges) {
  vx_device_t device;
  device.n_slots = 1;
  device.slots.resize(1);
  vx_signal_t signal;
  signal.datatype = VX_DTYPE_UINT16;
  signal.bitlength = 16;
  device.slots[0].inputs = {signal};
  device.slots[0].n_inputs = 1;
  device.slots[0].outputs = {signal};
  device.slots[0].n_outputs = 1;
  vx_cclink_config_t config;
  config.slot_maps.resize(1);
  config.slot_maps[0].inputs = {{0, false}};
  config.slot_maps[0].n_inputs = 1;
  config.slot_maps[0].outputs = {{0, false}};
  config.slot_maps[0].n_outputs = 1;
  config.n_slot_maps = 1;
  config.slot_map_ix = {0};
  config.n_slot_map_ix = 1;
  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(device, config, 2, 2);
  vexa::test::FakeCorePort port;
  port.inputs.assign(3, 0);
  port.outputs.assign(3, 0);
  if (!layout) return {};
  vx::cclink::Adapter adapter(device, config, std::move(*layout), port, 2);
  vx::cclink::OsNetif netif(vexa::plat::RealClock::instance());
  if (!adapter.start(netif, vexa::plat::mono_ns())) return {};
  std::unique_ptr<vx::cclink::Shell> shell = vx::cclink::Shell::open(adapter, netif, vexa::plat::RealClock::instance(), {0, 0, 0}, on_tick_only);
  if (!shell) return {};
  const uint16_t cyclic_port = shell->bound().cyclic;

  vexa::plat::UdpOptions options;
  options.local = {kIpv4Loopback, 0};
  std::optional<vexa::plat::UdpSocket> master = vexa::plat::UdpSocket::open(options);
  std::optional<vexa::plat::Waiter> waiter = vexa::plat::Waiter::create();
  if (!master || !waiter || !waiter->add(master->fd(), 0)) return {};

  std::atomic<bool> stop{false};
  std::thread clink([&] {
    while (!stop.load()) {
      shell->step();
      port.calls.clear();  // the recording port would grow for ever
    }
  });
  std::vector<double> trips;
  Bytes buffer(2048);
  for (int i = 0; i <= exchanges; ++i) {
    const uint16_t sequence = static_cast<uint16_t>(i + 1);
    const Bytes frame = request(sequence, i > 0);  // the first one is the acceptance
    const uint64_t sent = vexa::plat::mono_ns();
    if (!master->send_to(frame, {kIpv4Loopback, cyclic_port}).ok()) break;
    bool answered = false;
    while (!answered) {
      vexa::plat::Waiter::Ready ready[1];
      const auto r = waiter->wait_until(sent + 1'000'000'000, ready);
      if (r.count == 0) break;  // a second without an answer
      const vexa::plat::IoResult io = master->receive(buffer);
      answered = io.ok() && io.bytes >= 59 && buffer[57] == static_cast<uint8_t>(sequence);
    }
    if (!answered) {
      vexa::bench::fail("no answer to cyclic request " + std::to_string(sequence));
      trips.clear();
      break;
    }
    if (i > 0) trips.push_back(static_cast<double>(vexa::plat::mono_ns() - sent) / 1000.0);
    // Spread the requests over the tick so that the baseline waits its
    // average, as with a master's own period.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + 137 * (i % 7)));
  }
  stop.store(true);
  shell->wake();
  clink.join();
  return trips;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int exchanges = quick ? 50 : 1000;
  std::printf("CC-Link cyclic round trip over loopback UDP, %d exchanges each\n", exchanges);
  const std::vector<double> baseline = measure(true, exchanges);
  const std::vector<double> immediate = measure(false, exchanges);
  if (vexa::bench::failed() || baseline.empty() || immediate.empty()) return 1;
  const vexa::bench::Stats b = vexa::bench::stats_of(baseline);
  const vexa::bench::Stats a = vexa::bench::stats_of(immediate);
  vexa::bench::print_stats("baseline: read on the 1 ms tick", b);
  vexa::bench::print_stats("delivered on arrival", a);
  vexa::bench::result_stats("cclink_tick_rtt", b);
  vexa::bench::result_stats("cclink_arrival_rtt", a);
  vexa::bench::result("cclink_rtt_median_ratio", a.median > 0 ? b.median / a.median : 0, "x", 1);
  return 0;
}
