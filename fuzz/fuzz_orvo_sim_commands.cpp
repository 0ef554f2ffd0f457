// The controller simulator's command language into a fresh Orvo stack per
// input: the input is text, one command per line, as a client of the
// simulator's socket would send it. The device side acts like the PUL: it
// plugs what the controller expects, sets its initial data and signals
// application ready at PRMEND, acknowledges alarms, answers records with
// eight bytes (cut to the controller's maximum) and accepts writes.
// Checks: every non-empty line gets exactly one reply line, "ok..." or
// "error ...", and nothing faults or leaks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stacks/orvo/orvo.h"
#include "stacks/orvo/orvo_sim.h"
#include "stacks/orvo/orvo_sim_server.h"
#include "tests/support/orvo_fakes.h"

using namespace orvo;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Device {
  Stack* stack = nullptr;
  std::array<uint8_t, 8> answer{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 256> zeros{};
  struct Plugged {
    uint16_t slot = 0;
    uint16_t subslot = 0;
    uint16_t in = 0;
  };
  std::vector<Plugged> plugged;
};

Indications indications(Device& d) {
  Indications ind;
  ind.arg = &d;
  ind.state = [](void* arg, uint32_t arep, Event event) {
    auto& dev = *static_cast<Device*>(arg);
    if (event == Event::kPrmEnd) {
      for (const auto& p : dev.plugged) {
        if (p.in <= dev.zeros.size()) {
          dev.stack->input_set_data_and_iops(0, p.slot, p.subslot, dev.zeros.data(), p.in, kIoxsGood);
        }
      }
      dev.stack->set_provider_state(true);
      dev.stack->application_ready(arep);
    } else if (event == Event::kAbort) {
      uint16_t error_class = 0;
      uint16_t error_code = 0;
      dev.stack->get_ar_error_codes(arep, &error_class, &error_code);
    }
    return 0;
  };
  ind.connect = [](void*, uint32_t, Result*) { return 0; };
  ind.release = [](void*, uint32_t, Result*) { return 0; };
  ind.dcontrol = [](void*, uint32_t, ControlCommand, Result*) { return 0; };
  ind.ccontrol_cnf = [](void*, uint32_t, Result*) { return 0; };
  ind.read = [](void* arg, uint32_t, uint32_t, uint16_t, uint16_t, uint32_t, uint16_t, uint8_t** data,
                uint16_t* length, Result*) {
    auto& dev = *static_cast<Device*>(arg);
    *data = dev.answer.data();
    *length = std::min<uint16_t>(*length, static_cast<uint16_t>(dev.answer.size()));
    return 0;
  };
  ind.write = [](void*, uint32_t, uint32_t, uint16_t, uint16_t, uint32_t, uint16_t, uint16_t, const uint8_t*,
                 Result*) { return 0; };
  ind.exp_module = [](void* arg, uint32_t api, uint16_t slot, uint32_t module_id) {
    auto& dev = *static_cast<Device*>(arg);
    dev.stack->pull_module(api, slot);
    return dev.stack->plug_module(api, slot, module_id);
  };
  ind.exp_submodule = [](void* arg, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                         uint32_t submodule_id, Direction direction, uint16_t in, uint16_t out) {
    auto& dev = *static_cast<Device*>(arg);
    dev.stack->pull_submodule(api, slot, subslot);
    const int r = dev.stack->plug_submodule(api, slot, subslot, module_id, submodule_id, direction, in, out);
    if (r == 0 && dev.plugged.size() < 64) dev.plugged.push_back({slot, subslot, in});
    return r;
  };
  ind.new_data_status = [](void*, uint32_t, uint32_t, uint8_t, uint8_t) { return 0; };
  ind.alarm_ind = [](void* arg, uint32_t arep, const AlarmArgument* alarm, uint16_t, uint16_t, const uint8_t*) {
    return static_cast<Device*>(arg)->stack->alarm_send_ack(arep, *alarm);
  };
  ind.alarm_cnf = [](void*, uint32_t, const Result*) { return 0; };
  ind.alarm_ack_cnf = [](void*, uint32_t, int) { return 0; };
  ind.reset = [](void*, bool, uint16_t) { return 0; };
  ind.signal_led = [](void*, bool) { return 0; };
  return ind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::test::NullPersistence persistence;
  vexa::test::Eth0SystemPort port;
  Device device;
  Config config;
  config.indications = indications(device);
  config.main_netif_name = "eth0";
  config.ports[0].netif_name = "eth0";
  config.station_name = "fuzz-device";
  config.product_name = "fuzz";
  auto stack = Stack::init(config, persistence, port);
  check(stack != nullptr);
  device.stack = stack.get();
  // The DAP and one input/output slot, as the adapter plugs them at start.
  stack->plug_module(0, 0, 1);
  stack->plug_submodule(0, 0, 1, 1, 1, Direction::kNoIo, 0, 0);
  stack->plug_module(0, 1, 0x10);
  stack->plug_submodule(0, 1, 1, 0x10, 0x11, Direction::kInputOutput, 2, 2);
  device.plugged.push_back({1, 1, 2});

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint64_t now_us = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string reply = sim_command(line, stack->controller());
    check(reply.empty() || reply == "ok" || reply.rfind("ok ", 0) == 0 || reply.rfind("error ", 0) == 0);
    check(reply.find('\n') == std::string::npos);
    stack->periodic(now_us += 1000);
    start = end + 1;
  }
  return 0;
}
