// Drives the device model through arbitrary sequences of configuration calls,
// activation and data calls, from the host's side and from the bus side, so
// that the sanitizers can show that no input makes the core read or write
// outside an image or a list.
//
// Input format: a sequence of operations, each one byte (its value modulo 16
// selects the operation) followed by its operands. Small numbers are one byte
// (0xFF introduces a full little-endian u16). Missing bytes read as 0, and the
// sequence ends when the input does.
//   0 device     n_slots, flags (bit 0 web server, bit 1 absent record), name length
//   1 slot       slot, input bits (u16), output bits (u16), n_in, n_out, n_params, flags (bit 1 absent)
//   2/3 signal   slot, index, datatype (i8), bit length (u16), offset (u16), flags (u8), absent flag
//   4 param      slot, index, datatype (i8), bit length (u16), offset (u16), flags (u8), default length
//   5 bus config bus type (i8), absent flag
//   6 activate
//   7 inputs     length mode (even: the input size, odd: a random u16 length), fill byte
//   8 outputs
//   9 set param  slot, index, value length
//  10 get param  slot, index
//  11 get written param
//  12 bus read   slot, index, bit length mode (even: the parameter's, odd: u16 operand)
//  13 bus write  slot, index, bit length mode (as 12; 2: 0), with source flag
//  14 alarms     add/remove flag, slot
//  15 adapter    the active adapter's side: copy its images under their locks,
//                read status offsets, element counts and data type names
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "model/vx_print.h"
#include "rpc/message_limits.h"
#include "tests/support/model_records.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint16_t small() {
    const uint8_t b = u8();
    return b == 0xFF ? u16() : b;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = u8();
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void quiet_log(uint8_t, const char*, ...) {}
void quiet_print(const char*) {}

// The stored parameter's bit length, or 0.
uint16_t param_bits(uint16_t slot, uint16_t index) {
  const vx_device_t* d = vx_stored_device();
  if (d == nullptr || slot >= d->slots.size() || index >= d->slots[slot].params.size()) return 0;
  return d->slots[slot].params[index].bitlength;
}

uint16_t pick_bits(Input& in, uint16_t slot, uint16_t index) {
  const uint8_t mode = in.u8() % 3;
  if (mode == 0) return param_bits(slot, index);
  if (mode == 1) return in.u16();
  return 0;
}

// What an adapter does with the images and the tree, with the bounds checks
// that adapter.h asks every adapter for.
void adapter_side(bool walk_slots) {
  vx_adapter_t* a = vx_core_adapter();
  const vx_device_t* d = vx_core_device();
  if (a == nullptr || d == nullptr) return;
  std::vector<uint8_t> copy(a->input_size);
  {
    std::lock_guard lock(vx_core_input_lock());
    if (!copy.empty()) std::memcpy(copy.data(), a->inputs, copy.size());
  }
  {
    std::lock_guard lock(vx_core_output_lock());
    if (a->output_size != 0) std::memset(a->outputs, 0x55, a->output_size);
  }
  // The status offset is linear in the slots: walk a few slots a few times
  // per input only, so that a device of 65535 slots does not make the
  // harness itself the slow part.
  if (!walk_slots) return;
  for (size_t s = 0; s < d->slots.size() && s < 4; ++s) {
    const uint16_t in_status = vx_device_status_offset(d, static_cast<uint16_t>(s), VX_DIRECTION_INPUT);
    const vx_slot_t& slot = d->slots[s];
    for (size_t k = 0; k < slot.inputs.size(); ++k) {
      const size_t at = size_t{in_status} + k;
      if (at < copy.size()) (void)copy[at];
      (void)vx_signal_element_count(&slot.inputs[k]);
      (void)vx_dtype_name(slot.inputs[k].datatype);
    }
    (void)vx_device_status_offset(d, static_cast<uint16_t>(s), VX_DIRECTION_OUTPUT);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // FUZZ_MODEL_VERBOSE=1 keeps the log and the printed lines (to read what a
  // seed or a crashing input does).
  static const bool initialised = [] {
    if (std::getenv("FUZZ_MODEL_VERBOSE") == nullptr) {
      vx_log = quiet_log;
      vx_print = quiet_print;
    }
    return true;
  }();
  (void)initialised;

  Input in(data, size);
  int slot_walks = 0;
  for (int ops = 0; ops < 512 && !in.done(); ++ops) {
    const uint8_t op = in.u8() % 16;
    switch (op) {
      case 0: {
        vx_device_cfg_t cfg;
        cfg.n_slots = in.small();
        const uint8_t flags = in.u8();
        cfg.webserver_enabled = flags & 1;
        cfg.name = std::string(in.u8() % 16, 'd');
        vx_add_device(flags & 2 ? nullptr : &cfg);
        break;
      }
      case 1: {
        const uint16_t slot = in.small();
        vx_slot_cfg_t cfg;
        cfg.input_bitlength = in.u16();
        cfg.output_bitlength = in.u16();
        cfg.n_inputs = in.small();
        cfg.n_outputs = in.small();
        cfg.n_params = in.small();
        cfg.name = "s";
        vx_add_slot(slot, in.u8() & 2 ? nullptr : &cfg);
        break;
      }
      case 2:
      case 3: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        vx_signal_t s;
        s.name = "x";
        s.datatype = static_cast<int8_t>(in.u8());
        s.bitlength = in.u16();
        s.frame_offset = in.u16();
        s.flags = in.u8();
        const vx_signal_t* arg = in.u8() & 1 ? nullptr : &s;
        if ((op == 2 ? vx_add_input_signal : vx_add_output_signal)(slot, index, arg) == 0) {
          // The array bit follows the bit length, whatever the host sent.
          const vx_slot_t& stored = vx_stored_device()->slots[slot];
          const vx_signal_t& added = (op == 2 ? stored.inputs : stored.outputs)[index];
          const bool array = s.bitlength != vx_dtype_bitlen(s.datatype);
          if (((added.flags & VX_SIGNAL_FLAG_ARRAY) != 0) != array) __builtin_trap();
        }
        break;
      }
      case 4: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        vx_param_t p;
        p.name = "p";
        p.datatype = static_cast<int8_t>(in.u8());
        p.bitlength = in.u16();
        p.frame_offset = in.u16();
        p.flags = in.u8();
        p.default_value = in.bytes(in.u8() % 16);
        if (vx_add_param(slot, index, &p) == 0) {
          // Never marked written by the host, and its value fits in one reply.
          const vx_param_t& added = vx_stored_device()->slots[slot].params[index];
          if ((added.flags.load() & VX_PARAM_FLAG_WRITTEN) != 0) __builtin_trap();
          if (vx_bytes_of_bits(added.bitlength) > vx::rpc::kMaxParamValueBytes) __builtin_trap();
        }
        break;
      }
      case 5: {
        const int32_t bustype = static_cast<int8_t>(in.u8());
        vx_add_bus_config(in.u8() & 1 ? nullptr : vexa::test::busconf(bustype));
        break;
      }
      case 6: {
        const bool was_configured = vx_core_is_configured();
        vx_activate_config();
        // What activation accepts, the host can exchange in one message each way.
        const vx_device_t* d = vx_stored_device();
        if (!was_configured && vx_core_is_configured() &&
            (vx_device_image_bytes(d, VX_DIRECTION_INPUT) > vx::rpc::kMaxImageBytes ||
             vx_device_image_bytes(d, VX_DIRECTION_OUTPUT) > vx::rpc::kMaxImageBytes)) {
          __builtin_trap();
        }
        break;
      }
      case 7: {
        const uint8_t mode = in.u8();
        const size_t length = mode % 2 == 0 ? vx_core_input_sizes().whole : in.u16();
        vx_set_inputs(std::vector<uint8_t>(length, in.u8()));
        break;
      }
      case 8: {
        const std::vector<uint8_t> out = vx_get_outputs();
        if (out.size() > vx_core_output_sizes().whole) __builtin_trap();
        break;
      }
      case 9: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        const std::vector<uint8_t> value = in.bytes(in.u8() % 12);
        vx_set_param(slot, index, value);
        break;
      }
      case 10: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        vx_binary_t value;
        if (vx_get_param(slot, index, &value) == 0 && value.size() != vx_bytes_of_bits(param_bits(slot, index))) {
          __builtin_trap();
        }
        break;
      }
      case 11: {
        uint16_t slot = 0;
        uint16_t index = 0;
        vx_binary_t value;
        if (vx_get_written_param(&slot, &index, &value) != 0 && (slot != 0xFFFF || index != 0xFFFF || !value.empty())) {
          __builtin_trap();
        }
        break;
      }
      case 12: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        const uint16_t bits = pick_bits(in, slot, index);
        std::vector<uint8_t> destination(vx_bytes_of_bits(bits));  // exactly what the caller promises
        vx_core_param_read(slot, index, bits, destination.empty() ? nullptr : destination.data());
        break;
      }
      case 13: {
        const uint16_t slot = in.small();
        const uint16_t index = in.small();
        const uint16_t bits = pick_bits(in, slot, index);
        std::vector<uint8_t> source(vx_bytes_of_bits(bits));  // exactly what the caller promises
        for (size_t i = 0; i < source.size() && i < 8; ++i) source[i] = in.u8();
        const bool with_source = in.u8() & 1;
        vx_core_param_write(slot, index, bits, with_source && !source.empty() ? source.data() : nullptr);
        break;
      }
      case 14: {
        const bool add = in.u8() & 1;
        const vx_alarm_t alarm{1, 2};
        (add ? vx_add_alarm : vx_remove_alarm)(in.small(), &alarm);
        break;
      }
      case 15:
        adapter_side(++slot_walks <= 2);
        break;
    }
  }

  vx::adapters_reset_for_tests();
  vx::core().take_events();
  return 0;
}
