// Profinet adapter: an arbitrary device and Profinet configuration goes
// through the adapter's checks; an accepted one runs on a fresh PUL and Orvo
// stack over a recording core port, and the rest of the input is the
// controller's side, as lines of the simulator's command language (connect
// with expected submodules, cyclic data, records with arbitrary data,
// alarms, data status, release, abort, LED, reset, name and IP), with the
// PUL's events handled between them. Every copy must stay inside the images
// and the conversion buffers (checked by the sanitizers).
//
// Input: the configuration first
//   slots (1 byte, % 6), then per slot: counts (1 byte: inputs bits 0-1,
//   outputs bits 2-3, parameters bits 4-5), per signal: data type (1 byte,
//   % 8: 7 is an unknown type) and element count (1 byte, % 4 + 1; with bit
//   7 set, bits 4-6 bits fewer, so that bytes form no whole element), per
//   parameter: data type (1 byte, % 8; with bit 7 set one bit fewer);
//   modules (1 byte, % 4), per module: module id, submodule id (1 byte each),
//   parameter indices (1 byte, % 4) and that many indices (1 byte each);
//   slot modules (1 byte, % 6) and that many entries (1 byte each).
// then text: one simulator command per line ("host-lost" is the core's loss
// of the host); before each line the PUL's clock moves (first byte of the
// line % 4) times by 1 ms, each followed by the events it raised, and the
// PUL handles whatever else is pending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/profinet/profinet_adapter.h"
#include "adapters/profinet/pul.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "stacks/orvo/orvo.h"
#include "stacks/orvo/orvo_sim.h"
#include "stacks/orvo/orvo_sim_server.h"
#include "tests/support/orvo_fakes.h"
#include "tests/support/fake_core_port.h"

namespace {

void quiet_log(uint8_t, const char*, ...) {}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

vx_signal_t signal(Reader& r, uint16_t& next) {
  vx_signal_t sig;
  sig.datatype = r.byte() % 8;
  const uint8_t shape = r.byte();
  const uint16_t elements = static_cast<uint16_t>(shape % 4 + 1);
  sig.bitlength = static_cast<uint16_t>(vx_dtype_valid(sig.datatype) ? vx_dtype_bitlen(sig.datatype) * elements : 8);
  if (shape & 0x80) sig.bitlength = static_cast<uint16_t>(std::max(1, sig.bitlength - ((shape >> 4) & 7)));
  sig.frame_offset = next;
  next = static_cast<uint16_t>(next + vx_bytes_of_bits(sig.bitlength));
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx_log = quiet_log;
  pul_log_level = PUL_LOG_FATAL + 1;
  Reader r{data, size};

  vx_device_t device;
  device.name = "fuzz";
  device.bustype = VX_BUSTYPE_PROFINET;
  const size_t slots = r.byte() % 6;
  device.n_slots = static_cast<uint16_t>(slots);
  device.slots.resize(slots);
  uint16_t in_data = 0, out_data = 0, in_count = 0, out_count = 0;
  for (size_t s = 0; s < slots; ++s) {
    vx_slot_t& slot = device.slots[s];
    slot.name = "slot" + std::to_string(s);
    const uint8_t counts = r.byte();
    for (unsigned k = 0; k < (counts & 3u); ++k) slot.inputs.push_back(signal(r, in_data));
    for (unsigned k = 0; k < ((counts >> 2) & 3u); ++k) slot.outputs.push_back(signal(r, out_data));
    for (unsigned k = 0; k < ((counts >> 4) & 3u); ++k) {
      vx_param_t param;
      const uint8_t type = r.byte();
      param.datatype = type % 8;
      param.bitlength = vx_dtype_valid(param.datatype) ? vx_dtype_bitlen(param.datatype) : 8;
      if (type & 0x80) param.bitlength = static_cast<uint16_t>(std::max(1, param.bitlength - 1));
      slot.params.push_back(param);
    }
    slot.n_inputs = static_cast<uint16_t>(slot.inputs.size());
    slot.n_outputs = static_cast<uint16_t>(slot.outputs.size());
    slot.n_params = static_cast<uint16_t>(slot.params.size());
    for (const vx_signal_t& sig : slot.inputs) slot.input_bitlength = static_cast<uint16_t>(slot.input_bitlength + sig.bitlength);
    for (const vx_signal_t& sig : slot.outputs) slot.output_bitlength = static_cast<uint16_t>(slot.output_bitlength + sig.bitlength);
    in_count = static_cast<uint16_t>(in_count + slot.n_inputs);
    out_count = static_cast<uint16_t>(out_count + slot.n_outputs);
  }

  vx_profinet_config_t config;
  config.vendor_id = 0x0493;
  config.device_id = 0x0002;
  config.dap_module_id = 0x1;
  config.dap_identity_submodule_id = 0x1;
  config.dap_interface_submodule_id = 0x8000;
  config.dap_port_1_submodule_id = 0x8001;
  config.dap_port_2_submodule_id = 0x8002;
  config.min_device_interval = 32;
  config.default_station_name = "fuzz-device";
  const size_t modules = r.byte() % 4;
  for (size_t m = 0; m < modules; ++m) {
    vx_profinet_module_t module;
    module.module_id = r.byte();
    module.submodule_id = r.byte();
    const size_t indices = r.byte() % 4;
    for (size_t i = 0; i < indices; ++i) module.param_indices.push_back(r.byte());
    module.n_param_indices = static_cast<uint16_t>(module.param_indices.size());
    config.modules.push_back(module);
  }
  config.n_modules = static_cast<uint16_t>(config.modules.size());
  const size_t slot_modules = r.byte() % 6;
  for (size_t i = 0; i < slot_modules; ++i) config.slot_modules.push_back(r.byte());
  config.n_slot_modules = static_cast<uint16_t>(config.slot_modules.size());

  vexa::test::FakeCorePort port;
  port.inputs.assign(size_t{in_data} + in_count, 0x01);
  port.outputs.assign(size_t{out_data} + out_count, 0);
  for (uint16_t s = 0; s < slots; ++s) {
    for (uint16_t p = 0; p < device.slots[s].n_params; ++p) {
      port.params[{s, p}] = std::vector<uint8_t>(vx_bytes_of_bits(device.slots[s].params[p].bitlength), 0x5A);
    }
  }
  vexa::test::NullPersistence persistence;
  vexa::test::Eth0SystemPort system_port;
  vexa::plat::FakeClock clock;  // outlives the adapter's timer
  vx::profinet::Adapter adapter(device, config, port, port.inputs.size(), port.outputs.size(), persistence,
                                system_port);
  if (adapter.configure("eth0") != 0) return 0;
  if (adapter.start(true, clock) != 0) __builtin_trap();
  pul_t& pul = adapter.pul();
  orvo::Controller& controller = pul.stack->controller();

  const std::string_view text(reinterpret_cast<const char*>(data) + r.at, size - std::min(size, r.at));
  size_t start = 0;
  unsigned lines = 0;
  while (start < text.size() && lines++ < 200) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const unsigned timer_events = line.empty() ? 0 : static_cast<uint8_t>(line[0]) % 4u;
    for (unsigned i = 0; i < timer_events; ++i) {
      clock.advance(1'000'000);
      for (int n = 0; n < 8 && pul_handle_one_event(&pul, 0); ++n) {
      }
    }
    for (int n = 0; n < 8 && pul_handle_one_event(&pul, 0); ++n) {
    }
    if (line == "host-lost") {
      adapter.host_lost();
    } else {
      (void)orvo::sim_command(line, controller);
    }
  }
  return 0;
}
