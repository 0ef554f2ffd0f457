// The Modbus adapter's register table: every input signal, output signal
// and parameter of the device laid onto one range of holding registers.
//
// Layout (the register map a master sees), from address 0:
// - slots in index order; within a slot its input signals, then its output
//   signals, then its parameters, each in index order;
// - an item has bitlength / element size elements (rounded down); an item
//   shorter than its element takes no register; each element takes its own
//   registers, element 0 first;
// - an 8- or 16-bit element takes one register, a 32-bit element two: the
//   first (lower address) carries the high half, so a 32-bit value reads as
//   its four bytes, most significant first;
// - a register holds the element's image bytes read as a little-endian
//   number (an 8-bit element in its low byte) and goes on the wire
//   big-endian.
//
// Building the table is pure: no core calls, no images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/vx_model.h"

namespace vx::modbus {

enum class ItemKind : int32_t {
  kInput = 0,
  kOutput = 1,
  kParam = 2,
};

struct Register {
  ItemKind kind = ItemKind::kInput;
  const void* item = nullptr;  // the vx_signal_t or vx_param_t in the stored device
  uint16_t elem_bits = 0;      // 8, 16 or 32
  uint16_t slot_ix = 0;
  uint16_t item_ix = 0;
  uint64_t elem_ix = 0;        // element within the item (0 for a single value)
  uint8_t word_ix = 0;         // 0: bytes 0 and 1 of the element, 1: bytes 2 and 3
  uint16_t value = 0;          // the register's last value, host order
  uint16_t frame_offset = 0;   // the item's place in its image (data part for parameters)

  uint16_t elem_bytes() const { return static_cast<uint16_t>(elem_bits / 8); }
  uint8_t regs_per_elem() const { return elem_bits == 32 ? 2 : 1; }
  // Where this register's bytes start in the image: low-order byte first,
  // min(element bytes, 2) of them.
  size_t byte_offset() const { return size_t{frame_offset} + size_t{elem_bytes()} * elem_ix + 2u * word_ix; }
  size_t byte_count() const { return elem_bits == 8 ? 1 : 2; }
  // The register whose write marks a parameter written: the first register
  // of its element (the high half of a 32-bit element).
  bool first_of_element() const { return word_ix == regs_per_elem() - 1; }
};

// Element size in bits of a data type the layout knows (8, 16, 32), or 0
// for any other value (such an item takes no register).
uint16_t element_bits(int32_t datatype);

// Number of registers an item takes: elements x registers per element.
size_t item_registers(int32_t datatype, uint16_t bitlength);

// Total number of holding registers of the device (the table's size).
size_t count_registers(const vx_device_t& device);

// The table, one entry per register in address order, values 0.
std::vector<Register> build_register_table(const vx_device_t& device);

}  // namespace vx::modbus
