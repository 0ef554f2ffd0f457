// Feeds arbitrary bytes and time steps, as a Modbus TCP client and the clock
// would, through the server's connection engine and PDU execution, and
// checks what comes out: every reply is a whole, well-formed frame, and no
// callback is asked for an item outside its area.
//
// Input format: a sequence of steps, each one byte followed by its operands;
// the sequence ends with the input.
//   0x00..0x3F  advance the time by (byte × 20 ms), then step the engine
//   0x40..0xFF  deliver the next (byte − 0x3F) bytes (or the rest), then step
// A connection the engine closes is replaced by a fresh one, as the server
// does for the next client. The same input always gives the same run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "adapters/modbus/mb_connection.h"
#include "adapters/modbus/mb_pdu.h"
#ifdef VEXA_FUZZ_MODBUS_ADAPTER
#include "tests/unit/adapters/modbus/modbus_adapter_rig.h"
#endif

namespace {

[[noreturn]] void broken(const char*) { __builtin_trap(); }

// The data model behind the engine: plain arrays, with read-only areas and
// failing and vendor callbacks so that every answer path is reachable. To
// fuzz another model (the Modbus adapter's register callbacks, say), replace
// `Model` below: it needs an `iomap` member built by its constructor.
struct SimpleModel {
  static constexpr uint16_t kBits = 100;
  static constexpr uint16_t kRegisters = 100;
  static constexpr uint16_t kInputRegisters = 50;
  std::vector<uint8_t> coils = std::vector<uint8_t>(kBits, 0);
  std::vector<uint8_t> holding = std::vector<uint8_t>(2 * kRegisters, 0);
  mb_iomap_t iomap;

  static void check(uint64_t size, uint16_t address, uint16_t quantity) {
    if (quantity == 0 || uint64_t{address} + quantity > size) broken("callback outside its area");
  }

  SimpleModel() {
    iomap.coils.size = kBits;
    iomap.coils.get = [this](uint16_t address, uint8_t* data, uint16_t quantity) {
      check(kBits, address, quantity);
      for (uint16_t i = 0; i < quantity; ++i) {
        if (coils[address + i]) data[i / 8] = static_cast<uint8_t>(data[i / 8] | (1u << (i % 8)));
      }
      return 0;
    };
    iomap.coils.set = [this](uint16_t address, const uint8_t* data, uint16_t quantity) {
      check(kBits, address, quantity);
      for (uint16_t i = 0; i < quantity; ++i) coils[address + i] = (data[i / 8] >> (i % 8)) & 1;
      return 0;
    };
    iomap.discrete_inputs.size = kBits;
    iomap.discrete_inputs.get = [](uint16_t address, uint8_t* data, uint16_t quantity) {
      check(kBits, address, quantity);
      std::memset(data, 0xA5, (quantity + 7) / 8);  // high bits of the last byte left for the engine to clear
      return 0;
    };
    iomap.holding_registers.size = kRegisters;
    iomap.holding_registers.get = [this](uint16_t address, uint8_t* data, uint16_t quantity) {
      check(kRegisters, address, quantity);
      std::memcpy(data, holding.data() + 2 * address, 2 * size_t{quantity});
      return 0;
    };
    iomap.holding_registers.set = [this](uint16_t address, const uint8_t* data, uint16_t quantity) {
      check(kRegisters, address, quantity);
      if (address == 99) return -4;  // a register the device refuses
      std::memcpy(holding.data() + 2 * address, data, 2 * size_t{quantity});
      return 0;
    };
    iomap.input_registers.size = kInputRegisters;
    iomap.input_registers.get = [](uint16_t address, uint8_t* data, uint16_t quantity) {
      check(kInputRegisters, address, quantity);
      if (address >= 40) return 7;  // not a valid result: the engine must cope
      std::memset(data, 0x5A, 2 * size_t{quantity});
      return 0;
    };
    // 0x41 echoes up to the whole buffer, 0x42 refuses, 0x43 claims too much.
    iomap.vendor_funcs.push_back({0x41, [](uint8_t*, uint64_t length) { return static_cast<int>(length); }});
    iomap.vendor_funcs.push_back({0x42, [](uint8_t*, uint64_t) { return -3; }});
    iomap.vendor_funcs.push_back({0x43, [](uint8_t*, uint64_t) { return 1000; }});
  }
  SimpleModel(const SimpleModel&) = delete;
  SimpleModel& operator=(const SimpleModel&) = delete;
};

#ifdef VEXA_FUZZ_MODBUS_ADAPTER
// fuzz_modbus_adapter: the Modbus adapter's register table and callbacks
// over a fake core port, for a small device of every kind of item.
using Model = vexa::test::ModbusAdapterRig;
// As the server does once a step's replies are sent.
void after_replies(Model& model) { model.adapter->raise_events(); }
#else
using Model = SimpleModel;
void after_replies(Model&) {}
#endif

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The reply of one step: whole frames, protocol id 0, a PDU of 1..253 bytes.
void check_reply(std::span<const uint8_t> reply) {
  if (reply.size() > mb::Connection::kOutputCapacity) broken("reply larger than its buffer");
  size_t at = 0;
  while (at < reply.size()) {
    if (reply.size() - at < mb::kMbapHeaderSize + 1) broken("partial frame");
    const uint8_t* frame = reply.data() + at;
    const uint16_t length = be16(frame + 4);
    if (be16(frame + 2) != 0) broken("protocol id");
    if (length < 2 || length > MB_PDU_MAX + 1) broken("length field");
    if ((frame[7] & 0x80) != 0 && length != 3) broken("exception response length");
    at += 6 + size_t{length};
  }
  if (at != reply.size()) broken("frame beyond the reply");
}

constexpr uint64_t kStepNs = 20ull * 1000 * 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Model model;
  uint64_t now = 1'000'000'000;
  auto connection = std::make_unique<mb::Connection>(model.iomap);
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      now += op * kStepNs;
    } else {
      const size_t count = std::min<size_t>(op - 0x3F, size - pos);
      connection->deliver(std::span<const uint8_t>(data + pos, count), now);
      pos += count;
    }
    // As the shell does: send each reply, step again while requests wait.
    for (int round = 0;; ++round) {
      if (round > 1000) broken("endless steps");
      const mb::Connection::Step step = connection->step(now);
      check_reply(step.reply);
      after_replies(model);
      if (step.close) {
        connection = std::make_unique<mb::Connection>(model.iomap);
        break;
      }
      if (!step.more) break;
    }
    const uint64_t deadline = connection->deadline_ns();
    if (deadline != mb::kNever && deadline <= now) broken("deadline in the past");
  }
  return 0;
}
