/*
 * Turns a checked Description into the vx_device_t tree by copying the device fields and, for each
 * slot, its name, signal and parameter lists and bit lengths, with a count stored next to each
 * list.
 */
#include "host/tool/device_model.h"

namespace vexa::tool {

vx_device_t device_of(const Description& description) {
  vx_device_t device;
  device.name = description.device.name;
  device.serial_number = description.device.serial_number;
  device.webserver_enabled = description.device.webserver_enabled;
  // A description without a bus becomes a mock-bus device.
  device.bustype = description.bus ? description.bus->bustype : VX_BUSTYPE_MOCK;
  // Counts are stored as 16-bit values beside the copied vectors, which keep their full contents.
  device.n_slots = static_cast<uint16_t>(description.slots.size());
  device.slots.reserve(description.slots.size());
  for (const SlotDescription& s : description.slots) {
    vx_slot_t slot;
    slot.name = s.cfg.name;
    slot.n_inputs = static_cast<uint16_t>(s.inputs.size());
    slot.inputs = s.inputs;
    slot.input_bitlength = s.cfg.input_bitlength;
    slot.n_outputs = static_cast<uint16_t>(s.outputs.size());
    slot.outputs = s.outputs;
    slot.output_bitlength = s.cfg.output_bitlength;
    slot.n_params = static_cast<uint16_t>(s.params.size());
    slot.params = s.params;
    device.slots.push_back(std::move(slot));
  }
  return device;
}

}  // namespace vexa::tool
