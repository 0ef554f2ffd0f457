// The EtherNet/IP stack's engine with a fresh stack per input. The input is a
// script: TCP segments on one of three connections (opened on first use,
// closed on request), datagrams on UDP 44818 and 2222 from one of two
// senders, time advances, and the application's close-all. Sends must stay
// within the stack's frames and name open connections; sessions and
// connections stay within their limits; nothing may fault or leak.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "stacks/enip/enip_stack.h"

using namespace enip;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Hooks : StackHooks {
  Stack* stack = nullptr;
  std::map<uint16_t, std::vector<uint8_t>> buffers = {
      {100, std::vector<uint8_t>(4)}, {150, std::vector<uint8_t>(2)}, {151, std::vector<uint8_t>(3)},
      {152, {}}, {153, {}}};
  int application_init() override {
    for (auto& [id, b] : buffers) stack->create_assembly(id, b);
    stack->configure_connection_point(PointKind::kExclusiveOwner, 150, 100, 151);
    stack->configure_connection_point(PointKind::kInputOnly, 152, 100, 151);
    stack->configure_connection_point(PointKind::kListenOnly, 153, 100, 151);
    stack->register_post_set(0x48, [](uint16_t, uint8_t, uint8_t, uint8_t) { return 0; }, kAttrNonVolatile);
    stack->register_post_set(0xF5, [](uint16_t, uint8_t, uint8_t, uint8_t) { return 0; }, kAttrNonVolatile);
    return 0;
  }
  int after_assembly_data_received(uint16_t instance) override { return instance == 100 ? -1 : 0; }
  bool before_send(uint16_t) override { return true; }
  bool assembly_settable(uint16_t instance) override { return instance != 100; }
  void connection_event(uint16_t, uint16_t, ConnectionEvent) override {}
  void run_idle_changed(uint32_t) override {}
  int reset_device() override {
    stack->close_all_connections();
    return 0;
  }
  int reset_to_initial() override { return reset_device(); }
};

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::span<const uint8_t> chunk() {
    const size_t n = std::min<size_t>(size_t{byte()} << (byte() & 3), size - at);
    std::span<const uint8_t> s(data + at, n);
    at += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hooks hooks;
  Stack stack(hooks, StackLimits{2, 3, ConnectionLimits{3, 1000, 10'000'000}});
  hooks.stack = &stack;
  stack.init(0x5A5A, 0);
  stack.set_interface(0xC0A80005, 0xFFFFFF00);
  std::array<bool, 3> open{};
  uint64_t now = 0;
  Script s{data, size};
  auto take = [&](const StackOutput& out) {
    for (const TcpSend& t : out.tcp) {
      check(t.link < open.size() && open[t.link]);
      check(!t.data.empty() && t.data.size() <= kEncapMaxFrame);
    }
    for (uint32_t link : out.close) {
      check(link < open.size());
      if (open[link]) stack.tcp_closed(link);
      open[link] = false;
    }
    for (const UdpSend& u : out.udp) check(!u.data.empty() && u.data.size() <= kEncapMaxFrame);
    check(stack.session_count() <= 2);
    check(stack.connection_count() <= 3);
  };
  while (s.more()) {
    const uint8_t op = s.byte();
    const uint32_t link = (op >> 3) % 3;
    const uint32_t sender = (op & 0x40) ? 0xC0A8000A : 0xC0A8000B;
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
        if (!open[link]) {
          open[link] = true;
          take(stack.tcp_opened(link, sender, now));
        }
        if (open[link]) take(stack.tcp_received(link, s.chunk(), now));
        break;
      case 3:
        take(stack.udp_received(44818, s.chunk(), sender, 50000, now));
        break;
      case 4:
        take(stack.udp_received(2222, s.chunk(), sender, 2222, now));
        break;
      case 5:
        now += uint64_t{s.byte()} << (s.byte() & 15);
        break;
      case 6:
        if (open[link]) stack.tcp_closed(link);
        open[link] = false;
        break;
      default:
        stack.close_all_connections();
        break;
    }
    take(stack.service(now));
  }
  return 0;
}
