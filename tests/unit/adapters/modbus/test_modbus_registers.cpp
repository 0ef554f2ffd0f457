// The register map a master sees: which item, element and half each
// holding register carries, for devices built on the test side.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "adapters/modbus/modbus_registers.h"
#include "tests/unit/adapters/modbus/modbus_adapter_rig.h"

namespace vexa::test {
namespace {

using vx::modbus::ItemKind;
using vx::modbus::Register;

// "kind slot.item[elem].word bits" for every register, in address order.
std::vector<std::string> describe(const std::vector<Register>& table) {
  std::vector<std::string> out;
  for (const Register& r : table) {
    const char* kind = r.kind == ItemKind::kInput ? "in" : r.kind == ItemKind::kOutput ? "out" : "par";
    std::ostringstream s;
    s << kind << " " << r.slot_ix << "." << r.item_ix << "[" << r.elem_ix << "]." << int{r.word_ix} << " "
      << r.elem_bits;
    out.push_back(s.str());
  }
  return out;
}

vx_slot_t slot(std::vector<vx_signal_t> in, std::vector<vx_signal_t> out, std::vector<vx_param_t> params) {
  vx_slot_t s;
  s.name = "s";
  s.inputs = std::move(in);
  s.outputs = std::move(out);
  s.params.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) s.params[i] = params[i];
  s.n_inputs = static_cast<uint16_t>(s.inputs.size());
  s.n_outputs = static_cast<uint16_t>(s.outputs.size());
  s.n_params = static_cast<uint16_t>(s.params.size());
  return s;
}

TEST(ModbusRegisters, LayoutExample) {
  // Input UINT16, output INT32, parameter UINT8 of 24 bits: register 0 the
  // input, 1 and 2 the output (high half in 1), 3..5 the three bytes.
  vx_device_t d;
  d.slots.push_back(slot({modbus_signal(VX_DTYPE_UINT16, 16, 0)}, {modbus_signal(VX_DTYPE_INT32, 32, 0)},
                         {modbus_param(VX_DTYPE_UINT8, 24, 0)}));
  const std::vector<Register> table = vx::modbus::build_register_table(d);
  EXPECT_EQ(describe(table), (std::vector<std::string>{"in 0.0[0].0 16", "out 0.0[0].1 32", "out 0.0[0].0 32",
                                                       "par 0.0[0].0 8", "par 0.0[1].0 8", "par 0.0[2].0 8"}));
  EXPECT_EQ(vx::modbus::count_registers(d), table.size());
  EXPECT_EQ(table[0].item, &d.slots[0].inputs[0]);
  EXPECT_EQ(table[1].item, &d.slots[0].outputs[0]);
  EXPECT_EQ(table[5].item, &d.slots[0].params[0]);
  // The 32-bit output's high half sits at image bytes 2 and 3, its low half
  // at 0 and 1; the parameter's elements one byte apart.
  EXPECT_EQ(table[1].byte_offset(), 2u);
  EXPECT_EQ(table[2].byte_offset(), 0u);
  EXPECT_EQ(table[4].byte_offset(), 1u);
  // The first register of each element is the one that marks a parameter.
  EXPECT_TRUE(table[1].first_of_element());
  EXPECT_FALSE(table[2].first_of_element());
  EXPECT_TRUE(table[3].first_of_element());
}

TEST(ModbusRegisters, RegistersPerItem) {
  struct Case {
    int32_t datatype;
    uint16_t bitlength;
    size_t registers;
  };
  for (const Case& c : {
           Case{VX_DTYPE_UINT8, 8, 1}, Case{VX_DTYPE_INT8, 24, 3}, Case{VX_DTYPE_INT16, 16, 1},
           Case{VX_DTYPE_UINT16, 20, 1},  // rounded down
           Case{VX_DTYPE_UINT16, 8, 0},   // shorter than its element: no register
           Case{VX_DTYPE_INT32, 32, 2}, Case{VX_DTYPE_UINT32, 16, 0}, Case{VX_DTYPE_REAL32, 96, 6},
           Case{VX_DTYPE_UINT8, 65535, 8191}, Case{VX_DTYPE_REAL32, 65535, 4094},
           Case{99, 32, 0},  // not a data type
       }) {
    EXPECT_EQ(vx::modbus::item_registers(c.datatype, c.bitlength), c.registers)
        << c.datatype << "/" << c.bitlength;
  }
}

TEST(ModbusRegisters, SlotsInOrderInputsOutputsParameters) {
  // Slot 0 has only parameters, slot 1 no items, slot 2 every kind (with an
  // item too short for any register in each list).
  vx_device_t d;
  d.slots.push_back(slot({}, {}, {modbus_param(VX_DTYPE_INT16, 16, 0), modbus_param(VX_DTYPE_REAL32, 32, 2)}));
  d.slots.push_back(slot({}, {}, {}));
  d.slots.push_back(slot({modbus_signal(VX_DTYPE_UINT16, 8, 0), modbus_signal(VX_DTYPE_UINT8, 16, 1)},
                         {modbus_signal(VX_DTYPE_INT32, 16, 0), modbus_signal(VX_DTYPE_INT16, 16, 0)},
                         {modbus_param(VX_DTYPE_UINT32, 8, 6), modbus_param(VX_DTYPE_UINT8, 8, 7)}));
  const std::vector<Register> table = vx::modbus::build_register_table(d);
  EXPECT_EQ(describe(table),
            (std::vector<std::string>{"par 0.0[0].0 16", "par 0.1[0].1 32", "par 0.1[0].0 32", "in 2.1[0].0 8",
                                      "in 2.1[1].0 8", "out 2.1[0].0 16", "par 2.1[0].0 8"}));
  EXPECT_EQ(vx::modbus::count_registers(d), table.size());
}

TEST(ModbusRegisters, DemoDeviceMap) {
  const vx_device_t d = modbus_demo_device();
  EXPECT_EQ(describe(vx::modbus::build_register_table(d)),
            (std::vector<std::string>{"in 0.0[0].0 16", "in 0.1[0].0 8", "in 0.2[0].1 32", "in 0.2[0].0 32",
                                      "out 0.0[0].1 32", "out 0.0[0].0 32", "out 0.1[0].0 8", "out 0.1[1].0 8",
                                      "par 0.0[0].0 16", "par 0.1[0].1 32", "par 0.1[0].0 32", "par 0.2[0].0 8",
                                      "par 0.2[1].0 8", "par 0.2[2].0 8", "par 0.2[3].0 8"}));
  const vx::modbus::ImageLayout layout = vx::modbus::image_layout_of(d);
  EXPECT_EQ(layout.input_data, 7);
  EXPECT_EQ(layout.output_data, 6);
  EXPECT_EQ(layout.output_whole, 8);
}

}  // namespace
}  // namespace vexa::test
