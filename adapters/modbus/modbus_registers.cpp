// The register table of the Modbus adapter.
#include "adapters/modbus/modbus_registers.h"

namespace vx::modbus {

// Any other value gives 0, and callers then give the item no register at all.
uint16_t element_bits(int32_t datatype) {
  switch (datatype) {
    case VX_DTYPE_INT8:
    case VX_DTYPE_UINT8: return 8;
    case VX_DTYPE_INT16:
    case VX_DTYPE_UINT16: return 16;
    case VX_DTYPE_INT32:
    case VX_DTYPE_UINT32:
    case VX_DTYPE_REAL32: return 32;
    default: return 0;
  }
}

size_t item_registers(int32_t datatype, uint16_t bitlength) {
  const uint16_t bits = element_bits(datatype);
  if (bits == 0) return 0;
  // The division truncates. A 40-bit item of 16-bit elements has 2 elements, so 2 registers. A
  // 64-bit UINT32 item has 2 elements, so 4 registers. A 4-bit UINT8 item has 0 elements, so none.
  return size_t{static_cast<uint16_t>(bitlength / bits)} * (bits == 32 ? 2u : 1u);
}

namespace {

template <typename Visit>
void for_each_item(const vx_device_t& device, Visit&& visit) {
  // The visiting order fixes every register address: slots in index order, and within a slot its
  // inputs, then outputs, then parameters.
  for (size_t s = 0; s < device.slots.size(); ++s) {
    const vx_slot_t& slot = device.slots[s];
    const auto slot_ix = static_cast<uint16_t>(s);
    for (size_t i = 0; i < slot.inputs.size(); ++i) {
      const vx_signal_t& sig = slot.inputs[i];
      // The item pointer points into the device's vectors. It stays valid only while that device
      // and its vectors are left unchanged.
      visit(ItemKind::kInput, &sig, sig.datatype, sig.bitlength, sig.frame_offset, slot_ix, static_cast<uint16_t>(i));
    }
    for (size_t i = 0; i < slot.outputs.size(); ++i) {
      const vx_signal_t& sig = slot.outputs[i];
      visit(ItemKind::kOutput, &sig, sig.datatype, sig.bitlength, sig.frame_offset, slot_ix, static_cast<uint16_t>(i));
    }
    for (size_t i = 0; i < slot.params.size(); ++i) {
      const vx_param_t& par = slot.params[i];
      visit(ItemKind::kParam, &par, par.datatype, par.bitlength, par.frame_offset, slot_ix, static_cast<uint16_t>(i));
    }
  }
}

}  // namespace

size_t count_registers(const vx_device_t& device) {
  size_t total = 0;
  for_each_item(device, [&](ItemKind, const void*, int32_t datatype, uint16_t bitlength, uint16_t, uint16_t,
                            uint16_t) { total += item_registers(datatype, bitlength); });
  return total;
}

std::vector<Register> build_register_table(const vx_device_t& device) {
  std::vector<Register> table;
  // The reserve uses the same count the loop below produces, so push_back never reallocates while
  // the table is built.
  table.reserve(count_registers(device));
  for_each_item(device, [&](ItemKind kind, const void* item, int32_t datatype, uint16_t bitlength,
                            uint16_t frame_offset, uint16_t slot_ix, uint16_t item_ix) {
    const uint16_t bits = element_bits(datatype);
    // This is the same skip item_registers makes, which keeps the table's size equal to
    // count_registers.
    if (bits == 0) return;
    const uint16_t elements = static_cast<uint16_t>(bitlength / bits);
    for (uint16_t e = 0; e < elements; ++e) {
      Register reg;
      reg.kind = kind;
      reg.item = item;
      reg.elem_bits = bits;
      reg.slot_ix = slot_ix;
      reg.item_ix = item_ix;
      reg.elem_ix = e;
      reg.frame_offset = frame_offset;
      // The high half (word_ix 1) is pushed first, then word_ix 0. For a 32-bit element at
      // frame_offset 0, register n therefore reads image bytes 2 and 3, and register n+1 reads
      // bytes 0 and 1.
      if (bits == 32) {
        reg.word_ix = 1;  // high half first
        table.push_back(reg);
        reg.word_ix = 0;
      }
      table.push_back(reg);
    }
  });
  return table;
}

}  // namespace vx::modbus
