// The engine allocates nothing after cl_slave_init: every frame and buffer
// is part of it. Counted with the replaced global operator new of
// tests/support/counting_alloc.h (this test program only).
#include <gtest/gtest.h>

#include "tests/support/counting_alloc.h"
#include "tests/unit/adapters/cclink/cl_peer.h"

namespace vexa::test::cclink {
namespace {

// Everything that might allocate (callbacks, requests, encoded datagrams, the engine) is made
// before AllocationCount is taken, so the count covers only the engine's handling.
TEST(ClSlaveAllocation, NoneAfterInit) {
  FakeNetif netif;
  cl_slave_cfg_t cfg;
  cfg.num_occupied_stations = 2;
  cfg.ip_setting_allowed = true;
  // Every parameter is reported as two writable bytes, so reads and writes of any index succeed.
  cfg.param_size_cb = [](cl_slave_t*, void*, uint16_t, uint16_t* size, bool* writable) {
    *size = 2;
    *writable = true;
    return 0;
  };
  cfg.param_read_cb = [](cl_slave_t*, void*, uint16_t, uint8_t* dst) {
    dst[0] = dst[1] = 7;
    return 0;
  };
  cfg.param_write_cb = [](cl_slave_t*, void*, uint16_t, uint16_t, const uint8_t*) { return 0; };

  // Every datagram prepared before counting.
  Request r;
  r.stations = {kSlaveIp, kUnused};
  Request active = r;
  // The same request with stations 1 and 2 marked active and a later sequence number; the copy
  // below comes from a second master.
  active.active(1).active(2);
  active.sequence = 2;
  Request other = active;
  other.master_ip = kOtherMasterIp;
  Bytes read;
  // The read body is a 16-bit count, 3, followed by three 16-bit values, 0 to 2.
  le16(read, 3);
  for (int i = 0; i < 3; ++i) le16(read, static_cast<uint16_t>(i));
  Bytes write;
  le16(write, 1);
  le16(write, 5);
  le16(write, 2);
  le16(write, 0x0101);
  struct Item {
    uint16_t port;
    uint32_t source;
    Bytes data;
  };
  // Cyclic requests from the master and from a second master, then SLMP requests from a tool on
  // the main and the alternative SLMP ports.
  const std::vector<Item> items = {
      {CL_CYCLIC_PORT, kMasterIp, encode(r)},
      {CL_CYCLIC_PORT, kMasterIp, encode(active)},
      {CL_CYCLIC_PORT, kOtherMasterIp, encode(other)},
      {CL_SLMP_PORT, kToolIp, slmp(0x0E30, node_search_data(kToolMac, kToolIp))},
      {CL_SLMP_PORT, kToolIp, slmp(0x0E31, set_ip_data(SetIp{}))},
      {CL_SLMP_ALT_PORT, kToolIp, slmp(0x0E33, read)},
      {CL_SLMP_ALT_PORT, kToolIp, slmp(0x0E35, {})},
      {CL_SLMP_ALT_PORT, kToolIp, slmp(0x0E34, write)},
      {CL_SLMP_ALT_PORT, kToolIp, slmp(0x0E3A, {})},
  };
  cl_slave_ptr engine = cl_slave_init(cfg, netif, 0);
  ASSERT_NE(engine, nullptr);

  // Counting starts here; since() reports the allocations made after this point.
  const AllocationCount count;
  size_t sent = 0;
  uint64_t now = 0;
  for (const Item& item : items) {
    // Each datagram arrives 1 ms after the previous one.
    now += kNsPerMs;
    cl_datagram_t d;
    d.port = item.port;
    d.source_ip = item.source;
    d.source_port = 1234;
    d.ifindex = kSlaveIf;
    d.data = item.data;
    // Only the number of sends is summed; their contents are not checked here.
    sent += cl_slave_deliver(engine.get(), d, now).sends.size();
  }
  // Reports the IP change as done, after the IP-setting request above; any send it makes is
  // counted too.
  sent += cl_slave_ip_change_done(engine.get(), true, now).sends.size();
  // Three thousand 1 ms steps with no further master traffic, long enough for the link to time
  // out, as the state check shows.
  for (int i = 0; i < 3000; ++i) {
    now += kNsPerMs;
    sent += cl_slave_periodic(engine.get(), now).sends.size();
  }
  // Zero allocations through the whole run, timeout included.
  EXPECT_EQ(count.since(), 0u);
  EXPECT_EQ(sent, 9u);  // 3 cyclic, node search, IP setting, read, start, write, end
  EXPECT_EQ(cl_slave_state(engine.get()), CL_STATE_WAIT_MASTER);  // and the link timed out
}

}  // namespace
}  // namespace vexa::test::cclink
