// The Modbus adapter's register access and connection state.
#include "adapters/modbus/modbus_adapter.h"

#include <algorithm>
#include <span>
#include <utility>

namespace vx::modbus {
namespace {

// Returned by read_registers and write_registers for a range that runs past the table; the engine
// passes it on as its answer to the master.
constexpr int kIllegalDataAddress = -2;

// The register's bytes from `area`, low-order byte first; bytes outside the
// area read as 0.
uint16_t load(const Register& reg, std::span<const uint8_t> area) {
  // Example: a 32-bit element with frame_offset 10, elem_ix 1 and word_ix 1 starts at 10 + 4*1 +
  // 2*1 = 16, so value = byte16 | byte17 << 8. An 8-bit element reads one byte, so its high byte
  // stays 0.
  const size_t offset = reg.byte_offset();
  uint16_t value = 0;
  for (size_t k = 0; k < reg.byte_count(); ++k) {
    // Each byte is checked on its own, so a register partly outside the area keeps the bytes that
    // fit and reads 0 for the rest.
    if (offset + k < area.size()) value = static_cast<uint16_t>(value | (area[offset + k] << (8 * k)));
  }
  return value;
}

// Stores the register's value into `area`, low-order byte first; bytes
// outside the area are dropped. True when a byte was stored.
bool store(const Register& reg, std::span<uint8_t> area) {
  const size_t offset = reg.byte_offset();
  bool stored = false;
  for (size_t k = 0; k < reg.byte_count(); ++k) {
    if (offset + k < area.size()) {
      // k = 0 stores the low byte and k = 1 the high byte. An 8-bit element runs only k = 0, so
      // its high byte is never stored.
      area[offset + k] = static_cast<uint8_t>(reg.value >> (8 * k));
      // The result tells the caller whether at least one byte fell inside the area.
      // write_registers raises new outputs only then.
      stored = true;
    }
  }
  return stored;
}

template <typename T>
std::span<T> first_bytes(std::span<T> image, size_t n) {
  // Clamped to the image, so a layout larger than the image still gives a valid span. Places
  // beyond the image then read as 0 and take no write.
  return image.first(std::min(image.size(), n));
}

template <typename T>
std::span<T> param_data(std::span<T> image) {
  // The parameter image's first two bytes are skipped, since parameter frame_offsets count from
  // the data part. An image under 2 bytes gives an empty area: every parameter register then reads
  // 0 and takes no write.
  return image.size() >= 2 ? image.subspan(2) : std::span<T>{};
}

// Records which images a request's registers fall in. Each image's lock is then taken at most once
// per request, and not at all for an image the request does not touch.
struct Touched {
  bool inputs = false;
  bool outputs = false;
  bool params = false;
};

Touched touched_by(std::span<const Register> regs) {
  Touched t;
  for (const Register& r : regs) {
    switch (r.kind) {
      case ItemKind::kInput: t.inputs = true; break;
      case ItemKind::kOutput: t.outputs = true; break;
      case ItemKind::kParam: t.params = true; break;
    }
  }
  return t;
}

}  // namespace

// mark_pending_ holds one flag per register, sized from the table, so write_registers can index it
// by register address.
Adapter::Adapter(const vx_device_t& device, CorePort& port, ImageLayout layout)
    : port_(port), layout_(layout), table_(build_register_table(device)), mark_pending_(table_.size(), 0) {}

// The callbacks capture this, so the map works only while this adapter lives.
mb_iomap_t Adapter::iomap() {
  mb_iomap_t map;
  map.holding_registers.size = table_.size();
  map.holding_registers.get = [this](uint16_t address, uint8_t* data, uint16_t quantity) {
    return read_registers(address, data, quantity);
  };
  map.holding_registers.set = [this](uint16_t address, const uint8_t* data, uint16_t quantity) {
    return write_registers(address, data, quantity);
  };
  return map;
}

int Adapter::read_registers(uint16_t address, uint8_t* data, uint16_t quantity) {
  // The sum is compared in size_t. Example: for a table of 10 registers, address 8 with quantity 3
  // gives 11 > 10, so the request is refused before any register is touched.
  if (size_t{address} + quantity > table_.size()) return kIllegalDataAddress;
  const std::span<Register> regs = std::span(table_).subspan(address, quantity);
  const Touched touched = touched_by(regs);
  // refresh reloads only the registers of one kind. It runs inside the image's lock callback, so
  // all of them come from the same state of that image.
  const auto refresh = [&](ItemKind kind, std::span<const uint8_t> area) {
    for (Register& r : regs) {
      if (r.kind == kind) r.value = load(r, area);
    }
  };
  if (touched.inputs) {
    // The request is set whenever an input register is read, whether or not values change.
    // raise_events turns any number of such reads into one request_inputs.
    inputs_wanted_pending_ = true;
    port_.with_input_image([&](std::span<const uint8_t> image) {
      refresh(ItemKind::kInput, first_bytes(image, layout_.input_data));
    });
  }
  if (touched.outputs) {
    port_.with_output_image([&](std::span<uint8_t> image) {
      refresh(ItemKind::kOutput, first_bytes(std::span<const uint8_t>(image), layout_.output_data));
    });
  }
  if (touched.params) {
    port_.with_param_image(
        [&](std::span<uint8_t> image) { refresh(ItemKind::kParam, param_data(std::span<const uint8_t>(image))); });
  }
  // Wire order is high byte first: the value 0x1234 goes out as 0x12 then 0x34.
  for (size_t i = 0; i < regs.size(); ++i) {
    data[2 * i] = static_cast<uint8_t>(regs[i].value >> 8);
    data[2 * i + 1] = static_cast<uint8_t>(regs[i].value);
  }
  return 0;
}

int Adapter::write_registers(uint16_t address, const uint8_t* data, uint16_t quantity) {
  if (size_t{address} + quantity > table_.size()) return kIllegalDataAddress;
  const std::span<Register> regs = std::span(table_).subspan(address, quantity);
  for (size_t i = 0; i < regs.size(); ++i) {
    // The two wire bytes are joined high first: 0xAB, 0xCD gives 0xABCD.
    uint16_t value = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    if (regs[i].elem_bits == 8) value &= 0x00FF;  // the element is the low byte only
    // Input registers keep the written value in the table, but the next read reloads them from the
    // input image, so such a write has no lasting effect.
    regs[i].value = value;
  }
  // Computed after the values are in the table, so the stores below write the new values.
  const Touched touched = touched_by(regs);
  bool outputs_written = false;
  if (touched.outputs) {
    port_.with_output_image([&](std::span<uint8_t> image) {
      const std::span<uint8_t> area = first_bytes(image, layout_.output_data);
      for (const Register& r : regs) {
        // All output registers of the request are stored under this one hold of the output lock,
        // in register order.
        if (r.kind == ItemKind::kOutput && store(r, area)) outputs_written = true;
      }
    });
  }
  if (touched.params) {
    port_.with_param_image([&](std::span<uint8_t> image) {
      const std::span<uint8_t> area = param_data(image);
      for (const Register& r : regs) {
        // store's result is not used here: a parameter register is marked below even when its
        // bytes fell outside the area.
        if (r.kind == ItemKind::kParam) store(r, area);
      }
    });
    // Only the first register of an element marks its parameter: for a 32-bit element that is the
    // high half (word_ix 1). Writing both halves therefore gives one mark, and writing only the
    // low half gives none. address + i is the register's index in the table.
    for (size_t i = 0; i < regs.size(); ++i) {
      if (regs[i].kind == ItemKind::kParam && regs[i].first_of_element()) {
        mark_pending_[address + i] = 1;
        marks_pending_ = true;
      }
    }
  }
  // Set only after the lock is released; raise_events delivers it later.
  if (outputs_written) new_outputs_pending_ = true;
  return 0;
}

void Adapter::raise_events() {
  // std::exchange reads and clears each pending flag in one step, so every event left pending
  // since the last call is raised exactly once.
  if (std::exchange(marks_pending_, false)) {
    // Outside the parameter lock, which param_write takes itself. A refusal
    // (an array, or the core not configured) leaves the bytes written.
    for (size_t i = 0; i < table_.size(); ++i) {
      // Flags are cleared as they are consumed, and table order gives the register order of the
      // marks.
      if (std::exchange(mark_pending_[i], 0) != 0) {
        const Register& r = table_[i];
        port_.param_write(r.slot_ix, r.item_ix, r.elem_bits, nullptr);
      }
    }
  }
  // The order is fixed: parameter marks first, then new outputs, then the inputs request.
  if (std::exchange(new_outputs_pending_, false)) port_.signal_new_outputs();
  if (std::exchange(inputs_wanted_pending_, false)) port_.request_inputs();
}

void Adapter::fill_output_status(uint8_t value) {
  port_.with_output_image([&](std::span<uint8_t> image) {
    // The status bytes run from output_data up to output_whole, clamped to the image. Example:
    // output_data 8 and output_whole 12 fill bytes 8 to 11.
    const size_t end = std::min<size_t>(image.size(), layout_.output_whole);
    for (size_t i = layout_.output_data; i < end; ++i) image[i] = value;
  });
}

void Adapter::on_connect() {
  // Status bytes are written first, so they already read 1 when RUNNING becomes set.
  fill_output_status(1);
  port_.set_running(true);
}

void Adapter::on_disconnect() {
  // Status bytes are cleared before RUNNING is cleared, mirroring the order used on connect.
  fill_output_status(0);
  port_.set_running(false);
}

}  // namespace vx::modbus
