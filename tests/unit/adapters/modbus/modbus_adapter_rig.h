// The real Modbus adapter over a recording fake core port, for a device
// built on the test side: no activation, no threads, no sockets. Used by the
// adapter's unit tests and by the engine's fuzz target, which puts the
// adapter's register callbacks behind the engine. Needs no test framework.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "adapters/modbus/mb_pdu.h"
#include "adapters/modbus/modbus_adapter.h"
#include "model/vx_model.h"
#include "tests/support/fake_core_port.h"

namespace vexa::test {

inline vx_signal_t modbus_signal(int32_t datatype, uint16_t bitlength, uint16_t offset) {
  vx_signal_t s;
  s.name = "s";
  s.datatype = datatype;
  s.bitlength = bitlength;
  s.frame_offset = offset;
  return s;
}

inline vx_param_t modbus_param(int32_t datatype, uint16_t bitlength, uint16_t offset) {
  vx_param_t p;
  p.name = "p";
  p.datatype = datatype;
  p.bitlength = bitlength;
  p.frame_offset = offset;
  return p;
}

// One slot of every kind of item; 15 holding registers:
//   0  input  UINT16        offset 0
//   1  input  UINT8         offset 2
//   2  input  INT32, high   offset 3
//   3  input  INT32, low
//   4  output INT32, high   offset 0
//   5  output INT32, low
//   6  output UINT8[2] [0]  offset 4
//   7  output UINT8[2] [1]
//   8  param  UINT16        offset 0
//   9  param  UINT32, high  offset 2
//   10 param  UINT32, low
//   11..14 param UINT8[4]   offset 6
// Inputs: 7 data bytes + 3 status bytes; outputs: 6 + 2; parameters: 10.
inline vx_device_t modbus_demo_device() {
  vx_device_t d;
  d.name = "mb";
  d.bustype = VX_BUSTYPE_MODBUS;
  d.n_slots = 1;
  vx_slot_t s;
  s.name = "slot";
  s.input_bitlength = 56;
  s.output_bitlength = 48;
  s.inputs = {modbus_signal(VX_DTYPE_UINT16, 16, 0), modbus_signal(VX_DTYPE_UINT8, 8, 2),
              modbus_signal(VX_DTYPE_INT32, 32, 3)};
  s.outputs = {modbus_signal(VX_DTYPE_INT32, 32, 0), modbus_signal(VX_DTYPE_UINT8, 16, 4)};
  s.params.resize(3);
  s.params[0] = modbus_param(VX_DTYPE_UINT16, 16, 0);
  s.params[1] = modbus_param(VX_DTYPE_UINT32, 32, 2);
  s.params[2] = modbus_param(VX_DTYPE_UINT8, 32, 6);
  s.n_inputs = static_cast<uint16_t>(s.inputs.size());
  s.n_outputs = static_cast<uint16_t>(s.outputs.size());
  s.n_params = static_cast<uint16_t>(s.params.size());
  d.slots.push_back(std::move(s));
  return d;
}

// The adapter for `device` over a FakeCorePort whose images have the sizes
// activation would compute (all bytes 0) and whose `params` holds one entry
// per parameter. `iomap` is the engine's data model.
struct ModbusAdapterRig {
  vx_device_t device;
  FakeCorePort port;
  std::unique_ptr<vx::modbus::Adapter> adapter;
  mb_iomap_t iomap;

  explicit ModbusAdapterRig(vx_device_t d = modbus_demo_device()) : device(std::move(d)) {
    size_t in = 0, out = 0, params = 0;
    for (size_t s = 0; s < device.slots.size(); ++s) {
      const vx_slot_t& slot = device.slots[s];
      in += vx_bytes_of_bits(slot.input_bitlength) + slot.n_inputs;
      out += vx_bytes_of_bits(slot.output_bitlength) + slot.n_outputs;
      for (size_t p = 0; p < slot.params.size(); ++p) {
        const uint16_t bytes = vx_bytes_of_bits(slot.params[p].bitlength);
        params += bytes;
        port.params[{static_cast<uint16_t>(s), static_cast<uint16_t>(p)}].assign(bytes, 0);
      }
    }
    port.inputs.assign(in, 0);
    port.outputs.assign(out, 0);
    port.param_image.assign(2 + params, 0);
    port.param_image[0] = static_cast<uint8_t>(params);
    port.param_image[1] = static_cast<uint8_t>(params >> 8);
    adapter = std::make_unique<vx::modbus::Adapter>(device, port, vx::modbus::image_layout_of(device));
    iomap = adapter->iomap();
  }
  ModbusAdapterRig(const ModbusAdapterRig&) = delete;
  ModbusAdapterRig& operator=(const ModbusAdapterRig&) = delete;
};

}  // namespace vexa::test
