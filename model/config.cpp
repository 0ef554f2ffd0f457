// The configuration calls. All checks come before the first change,
// so a refused call leaves the stored tree as it was. What a call keeps is
// built aside first and then moved into the tree (moves do not allocate), so
// an allocation that fails on a large host request is refused like any other
// check, with its log line and -1, and leaves the tree as it was.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/vx_core.h"
#include "model/model_state.h"
#include "model/vx_config.h"
#include "platform/plat.h"
#include "rpc/message_limits.h"

namespace {

using vx::model_detail::state;

enum class Direction { kInput, kOutput };

// Runs `build`, which only fills in local copies; false when an allocation
// failed (a host may ask for more than the process can have).
template <class Build>
bool built(Build&& build) noexcept {
  try {
    build();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// The stored slot, or nullptr when the index is outside the device.
vx_slot_t* stored_slot(vx_device_t& device, uint16_t slot_index) {
  if (slot_index >= device.n_slots || slot_index >= device.slots.size()) return nullptr;
  return &device.slots[slot_index];
}

int32_t add_signal(Direction direction, uint16_t slot_index, uint16_t signal_index, const vx_signal_t* signal) {
  vx_device_t* device = state().device.get();
  if (device == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - no device config \n");
    return -1;
  }
  if (vx_core_is_configured()) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - device not in configuration mode \n");
    return -1;
  }
  vx_slot_t* slot = stored_slot(*device, slot_index);
  if (slot == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - slot index not supported by device config\n");
    return -1;
  }
  if (signal == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - NULL signal\n");
    return -1;
  }
  const bool input = direction == Direction::kInput;
  std::vector<vx_signal_t>& list = input ? slot->inputs : slot->outputs;
  const uint16_t count = input ? slot->n_inputs : slot->n_outputs;
  if (signal_index >= count || signal_index >= list.size()) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - signal index not supported by slot config\n");
    return -1;
  }
  vx_signal_t& entry = list[signal_index];
  if (entry.name.has_value()) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - signal index is already configured\n");
    return -1;
  }
  const uint16_t element_bits = vx_dtype_bitlen(signal->datatype);  // logs the FATAL line itself
  if (!vx_dtype_valid(signal->datatype)) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - unsupported data type\n");
    return -1;
  }
  if (signal->bitlength == 0) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - bitlength 0 not supported\n");
    return -1;
  }

  vx_signal_t copy;
  const bool copied = built([&] {
    copy = *signal;
    copy.name = signal->name.value_or(std::string());  // present from now on: configured
  });
  if (!copied) {
    vx_log(LOG_TYPE_ERROR, "Add signal failed - out of memory\n");
    return -1;
  }
  // The array bit is the core's: set from the bit length, never taken from the host.
  copy.flags &= ~VX_SIGNAL_FLAG_ARRAY;
  char prefix[32] = "";
  if (signal->bitlength != element_bits) {
    copy.flags |= VX_SIGNAL_FLAG_ARRAY;
    std::snprintf(prefix, sizeof prefix, "[%hu] ", static_cast<uint16_t>(signal->bitlength / element_bits));
  }
  entry = std::move(copy);
  vx_log(LOG_TYPE_INFO, "  Add %s signal %hu \"%s\" %s%s offset:%hu n_bits:%hu \n", input ? "input" : "output",
         signal_index, entry.name->c_str(), vx_dtype_name(signal->datatype), prefix, entry.frame_offset,
         entry.bitlength);
  return 0;
}

}  // namespace

int32_t vx_add_device(const vx_device_cfg_t* cfg) {
  if (state().device != nullptr || vx_core_is_configured()) {
    vx_log(LOG_TYPE_WARN, "Core reconfiguration not allowed\n");
    vx_log(LOG_TYPE_WARN, "Reset core before setting new configuration\n");
    return -1;
  }
  if (cfg == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add device failed - NULL device\n");
    return -1;
  }
  std::unique_ptr<vx_device_t> device;
  const bool copied = built([&] {
    device = std::make_unique<vx_device_t>();
    device->name = cfg->name;
    device->serial_number = cfg->serial_number;
    device->webserver_enabled = cfg->webserver_enabled;
    device->bustype = VX_BUSTYPE_MOCK;
    device->n_slots = cfg->n_slots;
    device->slots.resize(cfg->n_slots);
  });
  if (!copied) {
    vx_log(LOG_TYPE_ERROR, "Add device failed - out of memory\n");
    return -1;
  }

  vx_log(LOG_TYPE_INFO, "Add device \"%s\"\n", device->name.c_str());
  vx_log(LOG_TYPE_INFO, "  Serial number:       \"%s\"\n", device->serial_number.c_str());
  vx_log(LOG_TYPE_INFO, "  Web server:       \"%s\"\n", device->webserver_enabled ? "Enabled" : "Disabled");
  vx_log(LOG_TYPE_INFO, "  Number of slots:     %hu\n", device->n_slots);
  state().device = std::move(device);
  state().totals = {};
  return 0;
}

int32_t vx_add_slot(uint16_t slot_index, const vx_slot_cfg_t* cfg) {
  vx_device_t* device = state().device.get();
  if (device == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - no device config \n");
    return -1;
  }
  if (vx_core_is_configured()) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - device not in configuration mode \n");
    return -1;
  }
  vx_slot_t* slot = stored_slot(*device, slot_index);
  if (slot == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - slot index not supported by device config\n");
    return -1;
  }
  if (cfg == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - NULL slot\n");
    return -1;
  }
  if (slot->name.has_value()) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - slot index is already configured\n");
    return -1;
  }
  // Each list over all slots stays within what a 16-bit image size counts.
  using vx::model_detail::kMaxDeviceEntries;
  auto& totals = state().totals;
  if (totals.inputs + cfg->n_inputs > kMaxDeviceEntries) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - too many input signals in the device\n");
    return -1;
  }
  if (totals.outputs + cfg->n_outputs > kMaxDeviceEntries) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - too many output signals in the device\n");
    return -1;
  }
  if (totals.params + cfg->n_params > kMaxDeviceEntries) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - too many parameters in the device\n");
    return -1;
  }
  std::string name;
  std::vector<vx_signal_t> inputs;
  std::vector<vx_signal_t> outputs;
  std::vector<vx_param_t> params;
  const bool copied = built([&] {
    name = cfg->name;
    inputs.resize(cfg->n_inputs);
    outputs.resize(cfg->n_outputs);
    params = std::vector<vx_param_t>(cfg->n_params);
  });
  if (!copied) {
    vx_log(LOG_TYPE_ERROR, "Add slot failed - out of memory\n");
    return -1;
  }
  slot->name = std::move(name);
  slot->n_inputs = cfg->n_inputs;
  slot->input_bitlength = cfg->input_bitlength;
  slot->n_outputs = cfg->n_outputs;
  slot->output_bitlength = cfg->output_bitlength;
  slot->n_params = cfg->n_params;
  slot->inputs = std::move(inputs);
  slot->outputs = std::move(outputs);
  slot->params = std::move(params);
  totals.inputs += cfg->n_inputs;
  totals.outputs += cfg->n_outputs;
  totals.params += cfg->n_params;
  vx_log(LOG_TYPE_INFO, "Add slot %hu \"%s\" in_signals:%hu out_signals:%hu parameters:%hu \n", slot_index,
         slot->name->c_str(), slot->n_inputs, slot->n_outputs, slot->n_params);
  return 0;
}

int32_t vx_add_input_signal(uint16_t slot_index, uint16_t signal_index, const vx_signal_t* signal) {
  return add_signal(Direction::kInput, slot_index, signal_index, signal);
}

int32_t vx_add_output_signal(uint16_t slot_index, uint16_t signal_index, const vx_signal_t* signal) {
  return add_signal(Direction::kOutput, slot_index, signal_index, signal);
}

int32_t vx_add_param(uint16_t slot_index, uint16_t param_index, const vx_param_t* param) {
  vx_device_t* device = state().device.get();
  if (device == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - no device config \n");
    return -1;
  }
  if (vx_core_is_configured()) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - device not in configuration mode \n");
    return -1;
  }
  vx_slot_t* slot = stored_slot(*device, slot_index);
  if (slot == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - slot index not supported by device config\n");
    return -1;
  }
  if (param == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - NULL param\n");
    return -1;
  }
  if (param_index >= slot->n_params || param_index >= slot->params.size()) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - param index not supported by slot config\n");
    return -1;
  }
  vx_param_t& entry = slot->params[param_index];
  if (entry.name.has_value()) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - param index is already configured\n");
    return -1;
  }
  // The host fetches a value the bus wrote in one reply; a longer one could
  // never be fetched.
  if (vx_bytes_of_bits(param->bitlength) > vx::rpc::kMaxParamValueBytes) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - bitlength too large for the host link\n");
    return -1;
  }
  // Field for field, the three byte strings into fresh buffers of their own.
  vx_param_t copy;
  const bool copied = built([&] {
    copy = *param;
    copy.name = param->name.value_or(std::string());
  });
  if (!copied) {
    vx_log(LOG_TYPE_ERROR, "Add param failed - out of memory\n");
    return -1;
  }
  // The written bit is the core's: only a bus write sets it.
  copy.flags.fetch_and(~VX_PARAM_FLAG_WRITTEN);
  entry = std::move(copy);
  vx_log(LOG_TYPE_INFO, "  Add param %hu \"%s\" dtype:%d n_bits:%hu flags:%u\n", param_index, entry.name->c_str(),
         static_cast<int>(entry.datatype), entry.bitlength, entry.flags.load());
  return 0;
}

int32_t vx_add_bus_config(std::unique_ptr<vx_busconf_t> busconf) {
  vx_device_t* device = state().device.get();
  if (device == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add bus config failed - no device config \n");
    return -1;
  }
  if (vx_core_is_configured()) {
    vx_log(LOG_TYPE_ERROR, "Add bus config failed - device not in configuration mode \n");
    return -1;
  }
  if (busconf == nullptr) {
    vx_log(LOG_TYPE_ERROR, "Add bus config failed - NULL bus config\n");
    return -1;
  }
  vx_log(LOG_TYPE_INFO, "Add bus config\n");
  device->bustype = busconf->bustype;
  state().busconf = std::move(busconf);  // an earlier one is released: nothing refers to it
  return 0;
}

vx_device_t* vx_core_device() { return vx_core_is_configured() ? state().device.get() : nullptr; }
const vx_busconf_t* vx_core_busconf() { return vx_core_is_configured() ? state().busconf.get() : nullptr; }
vx_device_t* vx_stored_device() { return state().device.get(); }
const vx_busconf_t* vx_stored_busconf() { return state().busconf.get(); }
