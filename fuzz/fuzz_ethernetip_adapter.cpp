// The EtherNet/IP adapter on the stack, as the process runs them: a fresh
// enip::Stack with the real vx::ethernetip::Adapter behind the real Bridge,
// over a recording core port, per input.
//
// Input: the device first (4 bytes, bounded)
//   input data bytes (% 33), output data bytes (% 33), output status bytes
//   (% 4), one-byte parameters in slot 0 (% 9)
// with assemblies 100 (input), 150 (output), 151 (configuration), 152
// (input only) and 153 (listen only); then the steps of enip_fuzz_steps.h.
// Besides the checks of the steps: the images keep their sizes, the
// parameter image its size bytes, the output status bytes say whether a
// connection is open, and no connection left means not connected.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapters/ethernetip/ethernetip_adapter.h"
#include "adapters/ethernetip/ethernetip_bridge.h"
#include "fuzz/enip_fuzz_steps.h"
#include "platform/plat.h"
#include "stacks/enip/enip_stack.h"
#include "tests/support/fake_core_port.h"

namespace {

using enip_fuzz::check;
using vx::ethernetip::AssemblyData;
using vx::ethernetip::AssemblyPlan;

void quiet_log(uint8_t, const char*, ...) {}

// The QoS file of every run, in a directory of its own (on a tmpfs when
// TMPDIR says so), removed at exit.
const std::string& qos_file() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz-enip-adapter-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return new std::string(dir + "/enip_qos.cfg");
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(*path).parent_path(), ignored);
    });
    return true;
  }();
  (void)cleanup_registered;
  return *path;
}

vx_ethernetip_config_t bus_config() {
  vx_ethernetip_config_t c;
  c.vendor_id = 1234;
  c.device_type = 0x2B;
  c.product_code = 77;
  c.major_revision = 2;
  c.minor_revision = 5;
  c.input_assembly_id = 100;
  c.output_assembly_id = 150;
  c.config_assembly_id = 151;
  c.input_only_assembly_id = 152;
  c.listen_only_assembly_id = 153;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx_log = quiet_log;
  ::unlink(qos_file().c_str());  // every run starts without one
  enip_fuzz::Script s{data, size};
  const uint16_t inputs = s.byte() % 33;
  const uint16_t outputs = s.byte() % 33;
  const uint16_t status = s.byte() % 4;
  const uint16_t params = s.byte() % 9;

  vx_device_t device;
  device.name = "fuzz device";
  device.serial_number = "4711";
  if (params > 0) {
    vx_slot_t slot;
    for (uint16_t k = 0; k < params; ++k) {
      vx_param_t p;
      p.datatype = VX_DTYPE_UINT8;
      p.bitlength = 8;
      p.frame_offset = k;
      slot.params.push_back(p);
    }
    slot.n_params = params;
    device.slots.push_back(slot);
    device.n_slots = 1;
  }
  vexa::test::FakeCorePort port;
  port.inputs.assign(inputs, 0xAA);
  port.outputs.assign(outputs + status, 0);
  if (params > 0) {
    port.param_image = {static_cast<uint8_t>(params), 0};
    port.param_image.resize(2 + params, 0x10);
    for (uint16_t k = 0; k < params; ++k) port.params[{0, k}] = {0};
  }
  const std::vector<uint8_t> param_sizes(port.param_image.begin(),
                                         port.param_image.begin() + std::min<size_t>(2, port.param_image.size()));

  vx::ethernetip::Bridge bridge;
  enip::Stack stack(bridge);
  bridge.set_stack(&stack);
  const vx_ethernetip_config_t config = bus_config();
  vx::ethernetip::Adapter adapter(device, config, port, bridge,
                                  vx::ethernetip::ImageLayout{inputs, outputs, static_cast<uint16_t>(outputs + status)},
                                  qos_file());
  check(adapter.assembly_ids_valid());
  bridge.set_adapter(&adapter, [&port](const AssemblyPlan& plan) -> std::span<uint8_t> {
    switch (plan.data) {
      case AssemblyData::kInputData:
        return std::span<uint8_t>(port.inputs).first(std::min<size_t>(plan.length, port.inputs.size()));
      case AssemblyData::kOutputData:
        return std::span<uint8_t>(port.outputs).first(std::min<size_t>(plan.length, port.outputs.size()));
      case AssemblyData::kParamData:
        if (port.param_image.size() <= 2) return {};
        return std::span<uint8_t>(port.param_image)
            .subspan(2, std::min<size_t>(plan.length, port.param_image.size() - 2));
      case AssemblyData::kNone:
        break;
    }
    return {};
  });
  uint8_t dscp_explicit = 0xFF, dscp_io = 0xFF;
  bridge.set_dscp_target([&](uint8_t e, uint8_t io) {
    dscp_explicit = e;
    dscp_io = io;
  });
  check(stack.init(0x5A5A, 0) == 0);
  stack.objects().identity = adapter.identity();
  stack.set_interface(enip_fuzz::kDeviceIp, enip_fuzz::kDeviceNetmask);
  adapter.load_nv_data();
  bridge.apply_qos();

  const enip::StackLimits limits;
  enip_fuzz::run_steps(stack, s, limits.max_sessions, limits.connections.max_connections, [&] {
    check(port.inputs.size() == inputs);
    check(port.outputs.size() == size_t{outputs} + status);
    check(std::equal(param_sizes.begin(), param_sizes.end(), port.param_image.begin()));
    for (size_t i = outputs; i < port.outputs.size(); ++i) check(port.outputs[i] == (adapter.connected() ? 1 : 0));
    if (stack.connection_count() == 0) check(!adapter.connected());
    check(dscp_explicit == 0xFF || (dscp_explicit <= 63 && dscp_io <= 63));
    (void)adapter.pass_done();
    adapter.raise_events();  // as the thread does once a pass has sent what the stack returned
    port.calls.clear();
  });
  return 0;
}
