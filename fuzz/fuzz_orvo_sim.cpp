// The Orvo stack driven from its controller side, with a fresh stack per
// input. The device's indications act like the PUL's: they plug what the
// controller expects, set the initial data and signal application ready at
// PRMEND, acknowledge alarms, answer records (with answers of any length),
// read the error codes at ABORT and, when the flags say so, abort the AR
// from inside PRMEND or an expected-submodule indication; all of it
// re-entrantly, under the stack's lock.
//
// Input: two setup bytes (flags, the length of record answers), then a
// script of commands, each an opcode byte and its operands (connect with its
// expected submodules, parameterisation, cyclic data both ways, data status,
// records, alarms, diagnosis, release and abort, reset, name and IP
// assignment, plugging, time). Checks: what comes back stays within what was
// asked for, and the AR seen from both sides agrees.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stacks/orvo/orvo.h"
#include "stacks/orvo/orvo_sim.h"

using namespace orvo;

namespace {

// Traps rather than returning, so a broken invariant stops the fuzzer at the exact command that
// broke it.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the operands of the script in order; any read past the end yields 0, so a script cut short
// still runs its last command with zero operands instead of reading outside the input.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  // A record index: with the top bit set, one of I&M0..4 (0xAFF0..0xAFF4).
  uint32_t index() {
    const uint32_t v = u32();
    // With the top bit set the whole value modulo 5 picks the I&M record: 0x80000007 % 5 is 0,
    // giving 0xAFF0; a value without the top bit, such as 0x1234, is used as it is.
    return (v >> 31) != 0 ? 0xAFF0 + v % 5 : v;
  }
  // Reads a length byte and then up to that many of the remaining bytes, copying them out and
  // consuming them.
  std::vector<uint8_t> chunk() {
    const size_t n = std::min<size_t>(u8(), size - at);
    std::vector<uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

// Hands back the name and IP the setup flags chose and keeps nothing written; a store is only
// checked for a station name longer than kMaxStationName.
struct NullPersistence final : Persistence {
  std::optional<IpSuite> ip;
  std::optional<std::string> name;
  std::optional<IpSuite> load_ip() override { return ip; }
  std::optional<std::string> load_station_name() override { return name; }
  void store(const std::optional<IpSuite>&, const std::optional<std::string>& station_name) override {
    check(!station_name || station_name->size() <= kMaxStationName);
  }
  void reset_to_factory() override {}
};

// Every interface lookup succeeds with default information and the host name is fixed, so
// Stack::init does not depend on the machine it runs on.
struct NullPort final : SystemPort {
  std::optional<NetifInfo> netif(const std::string&) override { return NetifInfo{}; }
  std::optional<std::string> hostname() override { return "fuzz"; }
};

// The device: what it plugged (as the PUL's table would) and how it answers.
struct Device {
  // Set once Stack::init has returned; every indication and helper below reaches the stack through
  // it.
  Stack* stack = nullptr;
  bool refuse_connect = false;
  bool refuse_records = false;
  bool abort_at_prmend = false;  // the device ends the AR from inside indications
  bool abort_at_expected = false;
  // The bytes every successful record read returns, whatever length the controller asked for: the
  // second setup byte times 3, so 0 to 765 bytes of 0xA5.
  std::vector<uint8_t> answer;
  // The AR of the last PRMEND; all ones means none, and ABORT puts it back to that.
  uint32_t arep = 0xFFFFFFFF;
  // Only the state indication raises and lowers it; the main loop checks it is 0 after every
  // command.
  int depth = 0;  // indications inside indications

  // One submodule as the device sees it, with the input and output lengths exchange() uses.
  struct Plugged {
    bool used = false;
    uint16_t subslot = 0;
    uint16_t in = 0;
    uint16_t out = 0;
  };
  // Mirrors the stack's plugged submodules per slot; it changes only when the stack returns 0 for
  // a plug or pull.
  std::array<std::array<Plugged, kMaxSubslots>, kMaxSlots> table{};

  // Clears every entry for the subslot; slots outside the table are ignored.
  void forget(uint16_t slot, uint16_t subslot) {
    if (slot >= kMaxSlots) return;
    for (Plugged& p : table[slot]) {
      if (p.used && p.subslot == subslot) p = Plugged{};
    }
  }
  // Takes the first free entry of the slot; with none free the stack has accepted more submodules
  // than kMaxSubslots, and that traps.
  void remember(uint16_t slot, uint16_t subslot, uint16_t in, uint16_t out) {
    if (slot >= kMaxSlots) return;
    for (Plugged& p : table[slot]) {
      if (!p.used) {
        p = Plugged{true, subslot, in, out};
        return;
      }
    }
    check(false);  // the stack accepted more than a slot holds
  }
  // The slot's entries are cleared only when the stack reports success, and a success for a slot
  // outside the table traps.
  void pull_module(uint16_t slot) {
    if (stack->pull_module(0, slot) == 0) {
      check(slot < kMaxSlots);
      table[slot] = {};
    }
  }
  void plug_submodule(uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id, Direction direction,
                      uint16_t in, uint16_t out) {
    // Pulls first, so the table never holds two entries for one subslot; when the pull fails the
    // table is left as it is.
    if (stack->pull_submodule(0, slot, subslot) == 0) forget(slot, subslot);
    if (stack->plug_submodule(0, slot, subslot, module_id, submodule_id, direction, in, out) == 0) {
      remember(slot, subslot, in, out);
    }
  }

  // The PUL's cyclic exchange over everything plugged.
  void exchange() {
    // One 1500-byte buffer of 0x5A is the data of every input and the destination of every output;
    // length tells the stack how much room it has.
    std::vector<uint8_t> buffer(1500, 0x5A);
    for (uint16_t slot = 0; slot < kMaxSlots; ++slot) {
      for (const Plugged& p : table[slot]) {
        if (!p.used) continue;
        // Setting input data and both IOCS must succeed for every submodule the stack has plugged;
        // only the output read may fail, and when it succeeds its length must fit the buffer.
        check(stack->input_set_data_and_iops(0, slot, p.subslot, buffer.data(), p.in, kIoxsGood) == 0);
        uint8_t iocs = 0;
        check(stack->input_get_iocs(0, slot, p.subslot, &iocs) == 0);
        bool fresh = false;
        uint16_t length = static_cast<uint16_t>(buffer.size());
        uint8_t iops = 0;
        if (stack->output_get_data_and_iops(0, slot, p.subslot, &fresh, buffer.data(), &length, &iops) == 0) {
          check(length <= buffer.size());
        }
        check(stack->output_set_iocs(0, slot, p.subslot, kIoxsGood) == 0);
      }
    }
  }
};

// Gets back the Device that device_indications stored as arg.
Device& dev(void* arg) { return *static_cast<Device*>(arg); }

// The lambdas capture nothing, so they convert to plain function pointers and reach the device
// only through arg; the Device must outlive the stack, since every indication dereferences that
// pointer.
Indications device_indications(Device& d) {
  Indications ind;
  ind.arg = &d;
  ind.state = [](void* arg, uint32_t arep, Event event) {
    Device& d = dev(arg);
    ++d.depth;
    switch (event) {
      // The device does what a PUL would: input data first, then provider state, then application
      // ready; with the flag set it then aborts the AR, re-entering the stack from inside its own
      // indication.
      case Event::kPrmEnd:
        d.arep = arep;
        d.exchange();
        d.stack->set_provider_state(true);
        d.stack->application_ready(arep);
        if (d.abort_at_prmend) check(d.stack->ar_abort(arep) == 0);
        break;
      case Event::kAbort: {
        uint16_t error_class = 0, error_code = 0;
        // The AR's error codes must be readable at ABORT, and by then the controller must have no
        // current AR.
        check(d.stack->get_ar_error_codes(arep, &error_class, &error_code) == 0);
        check(!d.stack->controller().current_arep().has_value());
        d.arep = 0xFFFFFFFF;
        break;
      }
      default:
        break;
    }
    --d.depth;
    return 0;
  };
  // A refusal returns -1 together with a filled error result; otherwise the connect is accepted.
  ind.connect = [](void* arg, uint32_t, Result* result) {
    if (!dev(arg).refuse_connect) return 0;
    *result = {0xDB, 0x81, 0xFF, 0x00};
    return -1;
  };
  ind.release = [](void*, uint32_t, Result*) { return 0; };
  ind.dcontrol = [](void*, uint32_t, ControlCommand, Result*) { return 0; };
  ind.ccontrol_cnf = [](void*, uint32_t, Result*) { return 0; };
  // Serves the same answer for any index and requested length, so it can be longer than the
  // controller's maximum; case 7 checks that the data is cut to max_length.
  ind.read = [](void* arg, uint32_t, uint32_t, uint16_t, uint16_t, uint32_t, uint16_t, uint8_t** data, uint16_t* length,
                Result* result) {
    Device& d = dev(arg);
    if (d.refuse_records) {
      *result = {0xDE, 0x80, 0xA0, 0x00};
      return -1;
    }
    *data = d.answer.data();
    *length = static_cast<uint16_t>(d.answer.size());
    return 0;
  };
  ind.write = [](void* arg, uint32_t, uint32_t, uint16_t, uint16_t, uint32_t, uint16_t, uint16_t length,
                 const uint8_t* data, Result* result) {
    // The volatile sum reads every byte the stack hands over, so the sanitizers see any read past
    // that data.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    if (!dev(arg).refuse_records) return 0;
    *result = {0xDF, 0x80, 0xA1, 0x00};
    return -1;
  };
  // Pulls whatever module is in the slot, clearing its table entries, before plugging the expected
  // one; the plug's result goes back to the stack.
  ind.exp_module = [](void* arg, uint32_t, uint16_t slot, uint32_t module_id) {
    Device& d = dev(arg);
    d.pull_module(slot);
    return d.stack->plug_module(0, slot, module_id);
  };
  ind.exp_submodule = [](void* arg, uint32_t, uint16_t slot, uint16_t subslot, uint32_t module_id,
                         uint32_t submodule_id, Direction direction, uint16_t in, uint16_t out) {
    Device& d = dev(arg);
    d.plug_submodule(slot, subslot, module_id, submodule_id, direction, in, out);
    // With the flag set, an expected submodule in slot 3 aborts the controller's current AR, if
    // there is one, from inside this indication.
    if (d.abort_at_expected && slot == 3) {
      if (auto arep = d.stack->controller().current_arep()) check(d.stack->ar_abort(*arep) == 0);
    }
    return 0;
  };
  ind.new_data_status = [](void*, uint32_t, uint32_t, uint8_t, uint8_t) { return 0; };
  ind.alarm_ind = [](void* arg, uint32_t arep, const AlarmArgument* alarm, uint16_t length, uint16_t,
                     const uint8_t* data) {
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    // Only odd sequence numbers are acknowledged here, so alarms left unacknowledged reach the
    // stack too.
    if (alarm->sequence & 1) check(dev(arg).stack->alarm_send_ack(arep, *alarm) == 0);
    return 0;
  };
  ind.alarm_cnf = [](void*, uint32_t, const Result*) { return 0; };
  ind.alarm_ack_cnf = [](void*, uint32_t, int) { return 0; };
  // Mode 7 is refused; the script's reset command only sends modes 0 to 3.
  ind.reset = [](void*, bool, uint16_t mode) { return mode == 7 ? -1 : 0; };
  ind.signal_led = [](void*, bool) { return 0; };
  return ind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  // Flag bits: 0x01 refuses connects, 0x02 refuses records, 0x04 and 0x08 give a stored name and
  // IP, 0x10 gives two ports, 0x20 and 0x40 turn on the aborts from inside indications.
  const uint8_t flags = s.u8();
  Device device;
  device.refuse_connect = (flags & 0x01) != 0;
  device.refuse_records = (flags & 0x02) != 0;
  device.abort_at_prmend = (flags & 0x20) != 0;
  device.abort_at_expected = (flags & 0x40) != 0;
  // For example, a second byte of 100 gives a 300-byte answer.
  device.answer.assign(s.u8() * 3u, 0xA5);
  NullPersistence persistence;
  if (flags & 0x04) persistence.name = "stored-name";
  if (flags & 0x08) persistence.ip = IpSuite{0x0A000002, 0xFF000000, 0};
  NullPort port;

  Config config;
  config.main_netif_name = "eth0";
  config.station_name = "fuzz-device";
  config.num_physical_ports = (flags & 0x10) ? 2 : 1;
  config.indications = device_indications(device);
  std::unique_ptr<Stack> stack = Stack::init(config, persistence, port);
  check(stack != nullptr);
  // Must be set before the plugs below, which call the stack through device.
  device.stack = stack.get();
  Controller& c = stack->controller();

  // The device as the adapter plugs it at start.
  check(stack->plug_module(0, 0, 1) == 0);
  device.plug_submodule(0, 1, 1, 1, Direction::kNoIo, 0, 0);
  device.plug_submodule(0, 0x8000, 1, 2, Direction::kNoIo, 0, 0);
  check(stack->plug_module(0, 1, 0x10) == 0);
  device.plug_submodule(1, 1, 0x10, 0x11, Direction::kInputOutput, 4, 2);

  uint64_t now = 0;
  // At most 256 commands; each one reads an opcode, a slot byte and one or two subslot bytes
  // before its own operands.
  for (int step = 0; step < 256 && s.more(); ++step) {
    const uint8_t op = s.u8();
    const uint16_t slot = s.u8() % 7;  // a few past the last slot
    // The second byte is read only when the first has its top bit clear: 0x10 then 0x07 gives
    // subslot 1 + 7 % 5 = 3, while 0x80 gives 0x8000 and takes one byte fewer.
    const uint16_t subslot = (s.u8() & 0x80) ? 0x8000 : 1 + (s.u8() % 5);
    // The opcode modulo 24 maps every byte to one of the commands.
    switch (op % 24) {
      case 0: {
        // Up to 11 expected submodules, each with any subslot, direction and lengths.
        std::vector<ExpectedSubmodule> expected(s.u8() % 12);
        for (ExpectedSubmodule& e : expected) {
          e.slot = s.u8() % 7;
          e.subslot = s.u16();
          e.module_id = s.u8();
          e.submodule_id = s.u8();
          e.direction = static_cast<Direction>(s.u8() % 5);
          e.input_length = s.u16();
          e.output_length = s.u16();
        }
        const ConnectOutcome outcome = c.connect(expected);
        // An accepted connect must leave the controller's current AR equal to the one it reported.
        if (outcome.accepted) check(c.current_arep() == outcome.arep);
        break;
      }
      case 1:
        c.prm_end();
        break;
      case 2:
        // A confirmed CControl means the device's application ready has been received.
        if (c.ccontrol_confirm() == 0) check(c.application_ready_received());
        break;
      case 3:
        c.set_outputs(slot, subslot, s.chunk(), s.u8());
        break;
      case 4:
        c.set_input_iocs(slot, subslot, s.u8());
        break;
      case 5:
        // Input data read back never exceeds 1440 bytes.
        if (auto inputs = c.read_inputs(slot, subslot)) check(inputs->data.size() <= 1440);
        c.output_iocs(slot, subslot);
        break;
      case 6:
        c.data_status(s.u8());
        break;
      case 7: {
        const uint16_t max_length = s.u16();
        const RecordOutcome outcome = c.read_record(slot, subslot, s.index(), max_length);
        // Holds even though the device answers with up to 765 bytes.
        check(outcome.data.size() <= max_length);
        break;
      }
      case 8:
        c.write_record(slot, subslot, s.index(), s.chunk());
        break;
      case 9:
        c.send_alarm(slot, subslot, s.u16(), s.chunk());
        break;
      case 10:
        c.take_device_alarms();
        c.alarm_acks();
        break;
      case 11:
        c.confirm_device_alarm();
        break;
      case 12:
        c.release();
        // No AR remains after a release, whether or not one existed.
        check(!c.current_arep().has_value());
        break;
      case 13:
        c.abort(s.u8(), s.u8());
        check(!c.current_arep().has_value());
        break;
      case 14:
        c.signal_led(s.u8() & 1);
        stack->dcp_signal();
        break;
      case 15:
        c.reset(s.u8() & 1, s.u16() % 4);
        break;
      case 16: {
        std::vector<uint8_t> text = s.chunk();
        c.assign_name(std::string(text.begin(), text.end()), s.u8() & 1);
        // Any name, of any length the chunk allows, must leave the DCP identity's name within
        // kMaxStationName.
        check(stack->dcp_identity().station_name.size() <= kMaxStationName);
        break;
      }
      case 17:
        c.assign_ip(IpSuite{s.u32(), s.u32(), s.u32()}, s.u8() & 1);
        break;
      case 18: {
        DiagSource source;
        source.slot = slot;
        source.subslot = subslot;
        // Adds a standard diagnosis on the command's slot and subslot; the last two arguments stay
        // 0.
        stack->diag_std_add(source, s.u16(), s.u16(), s.u16() % 4, s.u16() % 4, 0, 0);
        break;
      }
      case 19: {
        DiagSource source;
        source.slot = slot;
        source.subslot = subslot;
        stack->diag_std_remove(source, s.u16() % 4, s.u16() % 4);
        break;
      }
      case 20:
        device.exchange();
        break;
      case 21:
        // The device aborting the current AR must succeed.
        if (auto arep = c.current_arep()) check(stack->ar_abort(*arep) == 0);
        break;
      case 22:
        // Time only moves forward, by 0 to 65535 per command.
        now += s.u16();
        stack->periodic(now);
        break;
      case 23: {
        const uint8_t what = s.u8();
        if (what & 1) {
          device.pull_module(slot);
          // A module plugged directly has no submodules yet, so the table needs no entry.
          stack->plug_module(0, slot, s.u8());
        } else {
          device.plug_submodule(slot, subslot, s.u8(), s.u8(), static_cast<Direction>(s.u8() % 4), s.u8(), s.u8());
        }
        // After the replug, an alarm acknowledgement with a sequence number from the script goes
        // to the current AR, if there is one, and its result is ignored.
        AlarmArgument alarm;
        alarm.slot = slot;
        alarm.sequence = s.u8();
        if (auto arep = c.current_arep()) stack->alarm_send_ack(*arep, alarm);
        break;
      }
    }
    // Every state indication, including ones nested inside the stack's calls, has returned by the
    // end of the command.
    check(device.depth == 0);
  }
  return 0;
}
