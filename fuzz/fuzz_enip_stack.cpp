// The EtherNet/IP stack's engine with a fresh stack per input, behind test
// hooks. The input is a script (steps in enip_fuzz_steps.h): TCP segments on
// one of three connections (opened on first use, closed on request),
// datagrams on UDP 44818 and 2222 from one of two senders, time advances,
// and the application's close-all. Sends must stay within the stack's frames
// and name open connections; sessions and connections stay within their
// limits; nothing may fault or leak.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "fuzz/enip_fuzz_steps.h"
#include "stacks/enip/enip_stack.h"

using namespace enip;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hooks hooks;
  Stack stack(hooks, StackLimits{2, 3, ConnectionLimits{3, 1000, 10'000'000}});
  hooks.stack = &stack;
  stack.init(0x5A5A, 0);
  stack.set_interface(enip_fuzz::kDeviceIp, enip_fuzz::kDeviceNetmask);
  enip_fuzz::Script s{data, size};
  enip_fuzz::run_steps(stack, s, 2, 3, [] {});
  return 0;
}
