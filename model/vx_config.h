// Configuration building and validation. The host describes its
// device piece by piece; each call checks its piece, copies it into the
// stored device tree and logs what it added, or logs its refusal and returns
// -1. All calls run on the host link thread, one at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "model/vx_model.h"

// Each returns 0 for success and -1 for failure, with the log lines.
// Beyond the checks of each call:
// - a device holds at most 65535 input signals, 65535 output signals and
//   65535 parameters, each counted over all its slots; vx_add_slot refuses
//   more with "Add slot failed - too many input signals in the device\n"
//   (output signals, parameters likewise), after its other checks;
// - a parameter's value must fit in one host-link reply
//   (vx::rpc::kMaxParamValueBytes): vx_add_param refuses a longer one with
//   "Add param failed - bitlength too large for the host link\n", after its
//   other checks;
// - an allocation that fails while a call copies the host's record is
//   refused like a check: "Add device failed - out of memory\n" (slot,
//   signal, param likewise), and nothing changes;
// - the flag bits the core owns are not taken from the host's record:
//   VX_SIGNAL_FLAG_ARRAY follows the bit length alone, VX_PARAM_FLAG_WRITTEN
//   starts clear.
int32_t vx_add_device(const vx_device_cfg_t* cfg);
int32_t vx_add_slot(uint16_t slot_index, const vx_slot_cfg_t* cfg);
int32_t vx_add_input_signal(uint16_t slot_index, uint16_t signal_index, const vx_signal_t* signal);
int32_t vx_add_output_signal(uint16_t slot_index, uint16_t signal_index, const vx_signal_t* signal);
int32_t vx_add_param(uint16_t slot_index, uint16_t param_index, const vx_param_t* param);
// Takes ownership; the bus type is busconf->bustype. Any bus type is stored
// (activation reports one without an adapter). A refused block is released.
// An absent block is refused with "Add bus config failed - NULL bus config\n".
int32_t vx_add_bus_config(std::unique_ptr<vx_busconf_t> busconf);

// The stored device and bus configuration, for everyone else: present only
// while CONFIGURED is set (from then on they never change), else nullptr.
// vx_core_busconf() is also nullptr when the host added no bus configuration.
vx_device_t* vx_core_device();
const vx_busconf_t* vx_core_busconf();

// The same during building, for activation and the alarm dispatch (host link
// thread only): the stored device or nullptr, the stored bus configuration or
// nullptr.
vx_device_t* vx_stored_device();
const vx_busconf_t* vx_stored_busconf();

namespace vx {
// Tests and fuzz targets only: forget the device, the bus configuration, the
// image sizes and the parameter image, drop the active adapter and clear
// CONFIGURED and RUNNING (which logs the status line when one was set).
// Nothing may use the model concurrently. vx::adapters_reset_for_tests()
// (adapters/adapter.h) also makes the mock adapter build fresh images.
void model_reset_for_tests();
}  // namespace vx
