// The Orvo stack and its controller side, on indications that record what
// the stack told the device, and on a fake persistence.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stacks/orvo/orvo.h"
#include "stacks/orvo/orvo_sim.h"
#include "tests/support/orvo_fakes.h"

namespace orvo {
namespace {

using Calls = std::vector<std::string>;

// Lower-case with no zero padding, so 0x0A000005 prints as 0xa000005; the expected strings in
// these tests rely on that.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// What the device heard, one string per indication, and how it answers.
struct Recorder {
  // One line per indication, in the order the stack invoked them.
  Calls calls;
  // Set by Rig after init. The indications call back through it, so it must be set before the
  // first connect.
  Stack* stack = nullptr;
  // Plug what the controller expects, as the PUL does.
  bool plug_expected = true;
  // At PRMEND, set every input and output IOCS and signal application ready.
  bool ready_on_prmend = true;
  // Nonzero refuses the connect and copies refuse_result into the stack's result.
  int connect_ret = 0;
  Result refuse_result{};
  // Nonzero refuses reads and writes in the same way, again with refuse_result.
  int record_ret = 0;
  // The read indication gives the stack a pointer into this vector, so it must not be resized
  // while a read is answered.
  std::vector<uint8_t> read_answer;  // answered from the recorder's own buffer
  std::vector<uint8_t> written;
  AlarmArgument last_alarm;
  std::function<void()> on_abort;
  std::function<void(uint32_t, Event)> on_state;
  std::function<void(uint16_t slot)> on_expected;  // after each expected submodule

  // Returns the calls so far and clears them, so each step checks only its own indications.
  Calls take() { return std::exchange(calls, {}); }
};

// arg is the Recorder address stored in indications_for.
Recorder& rec(void* arg) { return *static_cast<Recorder*>(arg); }

Indications indications_for(Recorder& r) {
  Indications ind;
  ind.arg = &r;
  ind.state = [](void* arg, uint32_t arep, Event event) {
    // Indexed by the event's integer value, so the order must follow Event.
    static const char* names[] = {"ABORT", "STARTUP", "PRMEND", "APPLRDY", "DATA"};
    Recorder& r = rec(arg);
    r.calls.push_back("state " + std::to_string(arep) + " " + names[static_cast<int>(event)]);
    if (event == Event::kPrmEnd && r.ready_on_prmend) {
      // For every slot and subslots 1 and 2, it tries input lengths 0 to 16 until the stack
      // accepts one, because only the plugged length is taken. Subslots with nothing plugged just
      // fail every try. The output IOCS is then set good.
      for (uint16_t slot = 0; slot < kMaxSlots; ++slot) {
        for (uint16_t subslot : {1, 2}) {
          std::vector<uint8_t> zeros(16, 0);
          for (uint16_t len = 0; len <= 16; ++len) {
            if (r.stack->input_set_data_and_iops(0, slot, subslot, zeros.data(), len, kIoxsGood) == 0) break;
          }
          r.stack->output_set_iocs(0, slot, subslot, kIoxsGood);
        }
      }
      // Called from inside the PRMEND indication, and the stack must accept it there.
      EXPECT_EQ(r.stack->application_ready(arep), 0);
    }
    // Runs after the state is recorded, so a callback sees the ABORT line already in calls.
    if (event == Event::kAbort && r.on_abort) r.on_abort();
    if (r.on_state) r.on_state(arep, event);
    return 0;
  };
  ind.connect = [](void* arg, uint32_t arep, Result* result) {
    Recorder& r = rec(arg);
    r.calls.push_back("connect " + std::to_string(arep));
    // The result is written only on refusal, so an accepted connect leaves the stack's result as
    // it was.
    if (r.connect_ret != 0) *result = r.refuse_result;
    return r.connect_ret;
  };
  ind.release = [](void* arg, uint32_t arep, Result*) {
    rec(arg).calls.push_back("release " + std::to_string(arep));
    return 0;
  };
  ind.dcontrol = [](void* arg, uint32_t arep, ControlCommand command, Result*) {
    rec(arg).calls.push_back("dcontrol " + std::to_string(arep) + " " + std::to_string(static_cast<int>(command)));
    return 0;
  };
  ind.ccontrol_cnf = [](void* arg, uint32_t arep, Result*) {
    rec(arg).calls.push_back("ccontrol_cnf " + std::to_string(arep));
    return 0;
  };
  ind.read = [](void* arg, uint32_t arep, uint32_t, uint16_t slot, uint16_t subslot, uint32_t index, uint16_t sequence,
                uint8_t** data, uint16_t* length, Result* result) {
    Recorder& r = rec(arg);
    r.calls.push_back("read " + std::to_string(arep) + " " + std::to_string(slot) + "/" + std::to_string(subslot) +
                      " index " + std::to_string(index) + " seq " + std::to_string(sequence) + " max " +
                      std::to_string(*length));
    // *length arrives holding the controller's maximum and leaves holding the answer's size; the
    // records test shows the stack then cutting the data to that maximum.
    if (r.record_ret != 0) {
      *result = r.refuse_result;
      return r.record_ret;
    }
    *data = r.read_answer.data();
    *length = static_cast<uint16_t>(r.read_answer.size());
    return 0;
  };
  ind.write = [](void* arg, uint32_t arep, uint32_t, uint16_t slot, uint16_t subslot, uint32_t index, uint16_t sequence,
                 uint16_t length, const uint8_t* data, Result* result) {
    Recorder& r = rec(arg);
    r.calls.push_back("write " + std::to_string(arep) + " " + std::to_string(slot) + "/" + std::to_string(subslot) +
                      " index " + std::to_string(index) + " seq " + std::to_string(sequence) + " len " +
                      std::to_string(length));
    // The data is copied before record_ret is checked, so even a refused write leaves its bytes in
    // written.
    r.written.assign(data, data + length);
    if (r.record_ret != 0) *result = r.refuse_result;
    return r.record_ret;
  };
  ind.exp_module = [](void* arg, uint32_t api, uint16_t slot, uint32_t module_id) {
    Recorder& r = rec(arg);
    r.calls.push_back("exp_module " + std::to_string(slot) + " " + hex(module_id));
    if (!r.plug_expected) return 0;
    // Pulls first so that the plug also succeeds where another module sits. A pull of an empty
    // slot fails, and its result is ignored.
    r.stack->pull_module(api, slot);
    return r.stack->plug_module(api, slot, module_id);
  };
  ind.exp_submodule = [](void* arg, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                         uint32_t submodule_id, Direction direction, uint16_t in, uint16_t out) {
    Recorder& r = rec(arg);
    r.calls.push_back("exp_submodule " + std::to_string(slot) + "/" + std::to_string(subslot) + " " +
                      hex(submodule_id) + " dir " + std::to_string(static_cast<int>(direction)) + " in " +
                      std::to_string(in) + " out " + std::to_string(out));
    int result = 0;
    if (r.plug_expected) {
      // Same pull-then-plug for the submodule; with plug_expected false the result stays 0.
      r.stack->pull_submodule(api, slot, subslot);
      result = r.stack->plug_submodule(api, slot, subslot, module_id, submodule_id, direction, in, out);
    }
    // Runs after plugging, so a callback can act while the connect is still in progress.
    if (r.on_expected) r.on_expected(slot);
    return result;
  };
  ind.new_data_status = [](void* arg, uint32_t arep, uint32_t, uint8_t changes, uint8_t status) {
    rec(arg).calls.push_back("data_status " + std::to_string(arep) + " changes " + hex(changes) + " status " +
                             hex(status));
    return 0;
  };
  ind.alarm_ind = [](void* arg, uint32_t arep, const AlarmArgument* alarm, uint16_t length, uint16_t, const uint8_t*) {
    Recorder& r = rec(arg);
    r.last_alarm = *alarm;
    r.calls.push_back("alarm_ind " + std::to_string(arep) + " " + std::to_string(alarm->slot) + "/" +
                      std::to_string(alarm->subslot) + " type " + std::to_string(alarm->type) + " seq " +
                      std::to_string(alarm->sequence) + " len " + std::to_string(length));
    return 0;
  };
  ind.alarm_cnf = [](void* arg, uint32_t arep, const Result* status) {
    // Only the first result byte is recorded.
    rec(arg).calls.push_back("alarm_cnf " + std::to_string(arep) + " " + std::to_string((*status)[0]));
    return 0;
  };
  ind.alarm_ack_cnf = [](void* arg, uint32_t arep, int result) {
    rec(arg).calls.push_back("alarm_ack_cnf " + std::to_string(arep) + " " + std::to_string(result));
    return 0;
  };
  ind.reset = [](void* arg, bool mandatory, uint16_t mode) {
    rec(arg).calls.push_back("reset " + std::to_string(mandatory) + " " + std::to_string(mode));
    return 0;
  };
  ind.signal_led = [](void* arg, bool state) {
    rec(arg).calls.push_back("led " + std::to_string(state));
    return 0;
  };
  return ind;
}

class FakePersistence final : public Persistence {
 public:
  std::optional<IpSuite> stored_ip;
  std::optional<std::string> stored_name;
  Calls calls;

  // Returns whatever the test set before Stack::init.
  std::optional<IpSuite> load_ip() override { return stored_ip; }
  std::optional<std::string> load_station_name() override { return stored_name; }
  // "store <suite or -> <name or ->".
  void store(const std::optional<IpSuite>& ip, const std::optional<std::string>& name) override {
    // An absent value is written as "-"; addresses use the unpadded hex above.
    calls.push_back("store " + (ip ? hex(ip->address) + " " + hex(ip->netmask) + " " + hex(ip->gateway) : "-") + " " +
                    name.value_or("-"));
  }
  void reset_to_factory() override { calls.push_back("reset_to_factory"); }
  // Keyed by I&M number. store_im records the call and replaces the entry; load_im gives nullopt
  // for a number never stored.
  std::map<int, std::vector<uint8_t>> im;  // I&M1..4 kept
  std::optional<std::vector<uint8_t>> load_im(int number) override {
    auto it = im.find(number);
    if (it == im.end()) return std::nullopt;
    return it->second;
  }
  void store_im(int number, const std::vector<uint8_t>& data) override {
    calls.push_back("store_im " + std::to_string(number));
    im[number] = data;
  }
};

using FakeSystemPort = vexa::test::Eth0SystemPort;

Config base_config() { return vexa::test::eth0_stack_config(); }

// A device with the DAP and two modules plugged as the adapter would, and a
// controller that expects the same.
struct Rig {
  // Declared before stack, so they are destroyed after it; the stack and the indications refer to
  // them.
  Recorder recorder;
  FakePersistence persistence;
  FakeSystemPort system_port;
  std::unique_ptr<Stack> stack;
  // Owned by the stack. It stays null when init fails.
  Controller* controller = nullptr;

  // before_init runs before Stack::init, so a test can preload the persistence that init reads.
  explicit Rig(const std::function<void(Rig&)>& before_init = {}) {
    if (before_init) before_init(*this);
    Config config = base_config();
    config.indications = indications_for(recorder);
    stack = Stack::init(config, persistence, system_port);
    // On a failed init the rig keeps a null stack and a null controller.
    if (!stack) return;
    recorder.stack = stack.get();
    controller = &stack->controller();
    // The DAP goes in slot 0 with no data. Slot 1 gets a 2-byte input and slot 2 a 1-byte input
    // with 3 output bytes, matching expected() one for one.
    stack->plug_module(0, 0, 0x1);
    stack->plug_submodule(0, 0, 1, 0x1, 0x1, Direction::kNoIo, 0, 0);
    stack->plug_module(0, 1, 0x10);
    stack->plug_submodule(0, 1, 1, 0x10, 0x11, Direction::kInput, 2, 0);
    stack->plug_module(0, 2, 0x20);
    stack->plug_submodule(0, 2, 1, 0x20, 0x21, Direction::kInputOutput, 1, 3);
  }

  static std::vector<ExpectedSubmodule> expected() {
    // Each entry is slot, subslot, module, submodule, direction, input and output length, the same
    // order as in Rig's plugging.
    return {{0, 1, 0x1, 0x1, Direction::kNoIo, 0, 0},
            {1, 1, 0x10, 0x11, Direction::kInput, 2, 0},
            {2, 1, 0x20, 0x21, Direction::kInputOutput, 1, 3}};
  }

  // Connects and runs the AR to DATA; returns the AREP.
  uint32_t run() {
    // The full startup: connect, PRMEND (where the recorder sets IOxS and signals ready), the
    // ready check, then the ccontrol confirm. The recorded indications are then discarded.
    ConnectOutcome outcome = controller->connect(expected());
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(controller->prm_end(), 0);
    EXPECT_TRUE(controller->application_ready_received());
    EXPECT_EQ(controller->ccontrol_confirm(), 0);
    recorder.take();
    return outcome.arep;
  }

  std::pair<uint16_t, uint16_t> error_codes(uint32_t arep) {
    uint16_t error_class = 0, error_code = 0;
    EXPECT_EQ(stack->get_ar_error_codes(arep, &error_class, &error_code), 0);
    return {error_class, error_code};
  }
};

// ---- configuration -----------------------------------------------------------------

TEST(OrvoInit, RefusesBadConfigurations) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  } cases[] = {
      {"tick interval 0", [](Config& c) { c.tick_us = 0; }},
      {"no main interface", [](Config& c) { c.main_netif_name.clear(); }},
      {"no port", [](Config& c) { c.num_physical_ports = 0; }},
      {"three ports", [](Config& c) { c.num_physical_ports = 3; }},
      {"min device interval 0", [](Config& c) { c.min_device_interval = 0; }},
      {"min device interval 4097", [](Config& c) { c.min_device_interval = 4097; }},
      {"min device interval 5000", [](Config& c) { c.min_device_interval = 5000; }},
      {"I&M0 bit 0", [](Config& c) { c.im0.supported = 0x001F; }},
      {"I&M bit 5", [](Config& c) { c.im0.supported = 0x0020; }},
  };
  // One persistence and port are shared, since a refused init is expected to create no stack.
  FakePersistence persistence;
  FakeSystemPort port;
  for (const Case& c : cases) {
    Config config = base_config();
    c.change(config);
    EXPECT_EQ(Stack::init(config, persistence, port), nullptr) << c.what;
  }
  // The accepted edges: two ports, intervals 4096 and 1, and supported bits 0x001E. Together with
  // the cases above, interval 0 or over 4096, bit 0 and bit 5 are refused.
  Config edges = base_config();
  edges.num_physical_ports = 2;
  edges.min_device_interval = 4096;
  edges.im0.supported = 0x001E;
  EXPECT_NE(Stack::init(edges, persistence, port), nullptr);
  edges.min_device_interval = 1;
  EXPECT_NE(Stack::init(edges, persistence, port), nullptr);
}

TEST(OrvoInit, IdentityFromStoredOrDefaultValues) {
  const IpSuite stored_ip{0x0A000005, 0xFF000000, 0x0A000001};
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<IpSuite> ip;
    std::string want_name;
    IpSuite want_ip;
    bool want_permanent;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "default-name", {0xC0A80002, 0xFFFFFF00, 0xC0A80001}, false},
      {"both stored", "plc-dev", stored_ip, "plc-dev", stored_ip, true},
      {"stored name not a station name",
       "Vexa_Box",
       std::nullopt,
       "default-name",
       {0xC0A80002, 0xFFFFFF00, 0xC0A80001},
       false},
      {"stored suite invalid",
       std::nullopt,
       IpSuite{0x0A000005, 0xFF00FF00, 0},
       "default-name",
       {0xC0A80002, 0xFFFFFF00, 0xC0A80001},
       false},
  };
  // Each stored value is checked on its own. An invalid name or suite falls back to the config
  // default, and ip_permanent is true only when a stored suite was used.
  for (const Case& c : cases) {
    Rig rig([&](Rig& r) {
      r.persistence.stored_name = c.name;
      r.persistence.stored_ip = c.ip;
    });
    const DcpIdentity id = rig.stack->dcp_identity();
    EXPECT_EQ(id.station_name, c.want_name) << c.what;
    EXPECT_EQ(id.ip, c.want_ip) << c.what;
    EXPECT_EQ(id.ip_permanent, c.want_permanent) << c.what;
    // Vendor, device, product and MAC come from the shared test configuration, whatever is stored.
    EXPECT_EQ(id.vendor_id, 0x0493) << c.what;
    EXPECT_EQ(id.device_id, 0x0002) << c.what;
    EXPECT_EQ(id.product_name, "Vexa test") << c.what;
    EXPECT_EQ(id.mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 7})) << c.what;
  }
}

// ---- plugging ------------------------------------------------------------------------

TEST(OrvoPlug, RefusalsAndPulls) {
  Rig rig;
  Stack& s = *rig.stack;
  // Slot 3 has a module with no submodules yet; slot 4 is empty.
  ASSERT_EQ(s.plug_module(0, 3, 0x30), 0);
  // Each result is computed while the array is built, in order, so every refusal runs against the
  // state set up above.
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"module into slot 5", s.plug_module(0, 5, 0x50)},
      {"module into an occupied slot", s.plug_module(0, 3, 0x31)},
      {"module with API 1", s.plug_module(1, 4, 0x40)},
      {"submodule into slot 5", s.plug_submodule(0, 5, 1, 0x50, 0x51, Direction::kNoIo, 0, 0)},
      {"submodule into an empty slot", s.plug_submodule(0, 4, 1, 0x40, 0x41, Direction::kNoIo, 0, 0)},
      {"submodule of another module", s.plug_submodule(0, 3, 1, 0x99, 0x31, Direction::kNoIo, 0, 0)},
      {"subslot 0", s.plug_submodule(0, 3, 0, 0x30, 0x31, Direction::kNoIo, 0, 0)},
      {"subslot taken", s.plug_submodule(0, 1, 1, 0x10, 0x11, Direction::kInput, 2, 0)},
      {"NO_IO with data", s.plug_submodule(0, 3, 1, 0x30, 0x31, Direction::kNoIo, 1, 0)},
      {"input with outputs", s.plug_submodule(0, 3, 1, 0x30, 0x31, Direction::kInput, 1, 1)},
      {"output with inputs", s.plug_submodule(0, 3, 1, 0x30, 0x31, Direction::kOutput, 1, 1)},
      {"unknown direction", s.plug_submodule(0, 3, 1, 0x30, 0x31, static_cast<Direction>(4), 0, 0)},
      {"too much data", s.plug_submodule(0, 3, 1, 0x30, 0x31, Direction::kInput, 1441, 0)},
      {"pull an empty slot", s.pull_module(0, 4)},
      {"pull a free subslot", s.pull_submodule(0, 3, 1)},
      {"pull in slot 7", s.pull_submodule(0, 7, 1)},
  };
  for (const Case& c : cases) EXPECT_NE(c.result, 0) << c.what;

  // Four subslots per slot, then the table is full; a pull frees an entry.
  for (uint16_t subslot = 1; subslot <= 4; ++subslot) {
    EXPECT_EQ(s.plug_submodule(0, 3, subslot, 0x30, 0x31, Direction::kNoIo, 0, 0), 0) << subslot;
  }
  EXPECT_NE(s.plug_submodule(0, 3, 5, 0x30, 0x31, Direction::kNoIo, 0, 0), 0);
  EXPECT_EQ(s.pull_submodule(0, 3, 2), 0);
  EXPECT_EQ(s.plug_submodule(0, 3, 5, 0x30, 0x31, Direction::kNoIo, 0, 0), 0);

  // Pulling the module takes its submodules with it.
  EXPECT_EQ(s.pull_module(0, 3), 0);
  EXPECT_NE(s.pull_submodule(0, 3, 1), 0);
  EXPECT_EQ(s.plug_module(0, 3, 0x32), 0);
  // The freed slot takes a different module and an output-only submodule.
  EXPECT_EQ(s.plug_submodule(0, 3, 1, 0x32, 0x33, Direction::kOutput, 0, 4), 0);
}

TEST(OrvoPlug, InputLengthMustMatchThePluggedOne) {
  Rig rig;
  Stack& s = *rig.stack;
  const uint8_t data[4] = {1, 2, 3, 4};
  // Slot 1 was plugged with 2 input bytes, so lengths 1 and 3 and a null buffer are refused, and
  // subslot 2 has nothing plugged.
  EXPECT_NE(s.input_set_data_and_iops(0, 1, 1, data, 1, kIoxsGood), 0);
  EXPECT_NE(s.input_set_data_and_iops(0, 1, 1, data, 3, kIoxsGood), 0);
  EXPECT_NE(s.input_set_data_and_iops(0, 1, 1, nullptr, 2, kIoxsGood), 0);
  EXPECT_NE(s.input_set_data_and_iops(0, 1, 2, data, 2, kIoxsGood), 0) << "not plugged";
  EXPECT_EQ(s.input_set_data_and_iops(0, 1, 1, data, 2, kIoxsGood), 0);
  EXPECT_EQ(s.input_set_data_and_iops(0, 0, 1, nullptr, 0, kIoxsGood), 0) << "the DAP has no data";
}

// ---- a connection ----------------------------------------------------------------------

TEST(OrvoConnection, FromConnectToReleaseAndAbort) {
  Rig rig;
  Stack& s = *rig.stack;
  Controller& c = *rig.controller;
  // The controller expects module 0x40 in slot 3, which the device lacks:
  // the device plugs it from the expected-module indications.
  std::vector<ExpectedSubmodule> expected = Rig::expected();
  // Slot 3 is empty on the device. The recorder's expected-module indications pull and plug it
  // during the connect.
  expected.push_back({3, 1, 0x40, 0x41, Direction::kOutput, 0, 2});
  expected.push_back({3, 2, 0x40, 0x42, Direction::kInput, 1, 0});

  EXPECT_EQ(c.current_arep(), std::nullopt);
  const ConnectOutcome outcome = c.connect(expected);
  ASSERT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.diff.empty());
  const uint32_t arep = outcome.arep;
  const std::string a = std::to_string(arep);
  EXPECT_EQ(c.current_arep(), arep);
  // Order: the connect indication, then for each slot exp_module followed by its submodules, then
  // STARTUP. The two slot-3 submodules share a single exp_module. The direction numbers show NoIo
  // 0, Input 1, Output 2, InputOutput 3.
  EXPECT_EQ(rig.recorder.take(), (Calls{"connect " + a, "exp_module 0 0x1", "exp_submodule 0/1 0x1 dir 0 in 0 out 0",
                                        "exp_module 1 0x10", "exp_submodule 1/1 0x11 dir 1 in 2 out 0",
                                        "exp_module 2 0x20", "exp_submodule 2/1 0x21 dir 3 in 1 out 3",
                                        "exp_module 3 0x40", "exp_submodule 3/1 0x41 dir 2 in 0 out 2",
                                        "exp_submodule 3/2 0x42 dir 1 in 1 out 0", "state " + a + " STARTUP"}));
  ASSERT_TRUE(c.read_inputs(3, 2).has_value()) << "plugged by the indication";

  // Nothing before PRMEND: no application ready, no ccontrol.
  EXPECT_FALSE(c.application_ready_received());
  EXPECT_NE(s.application_ready(arep), 0);
  EXPECT_NE(c.ccontrol_confirm(), 0);

  // With automatic ready off, the test can step through application_ready itself.
  rig.recorder.ready_on_prmend = false;
  EXPECT_EQ(c.prm_end(), 0);
  // dcontrol with command 1 comes before the PRMEND state.
  EXPECT_EQ(rig.recorder.take(), (Calls{"dcontrol " + a + " 1", "state " + a + " PRMEND"}));
  EXPECT_NE(c.prm_end(), 0) << "once per AR";
  EXPECT_FALSE(c.application_ready_received());
  // application_ready checks the AREP and refuses any other.
  EXPECT_NE(s.application_ready(arep + 1), 0) << "another AR";
  EXPECT_EQ(s.application_ready(arep), 0);
  EXPECT_TRUE(c.application_ready_received());
  rig.recorder.ready_on_prmend = true;
  EXPECT_EQ(c.ccontrol_confirm(), 0);
  // The confirm brings ccontrol_cnf, then APPLRDY, then DATA.
  EXPECT_EQ(rig.recorder.take(), (Calls{"ccontrol_cnf " + a, "state " + a + " APPLRDY", "state " + a + " DATA"}));

  // Inputs: the data, IOPS and the stack's time of the update.
  s.periodic(5000);
  const uint8_t in[2] = {0x12, 0x34};
  ASSERT_EQ(s.input_set_data_and_iops(0, 1, 1, in, 2, kIoxsGood), 0);
  s.periodic(6000);
  std::optional<InputSnapshot> snap = c.read_inputs(1, 1);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->data, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(snap->iops, kIoxsGood);
  EXPECT_EQ(snap->updated_us, 5000u);
  const uint32_t updates = snap->updates;
  ASSERT_EQ(s.input_set_data_and_iops(0, 1, 1, in, 2, kIoxsBad), 0);
  snap = c.read_inputs(1, 1);
  EXPECT_EQ(snap->iops, kIoxsBad);
  EXPECT_EQ(snap->updated_us, 6000u);
  // Every set counts as an update, even with the same data.
  EXPECT_EQ(snap->updates, updates + 1);
  EXPECT_EQ(c.read_inputs(4, 1), std::nullopt);

  // The controller's IOCS for the inputs.
  uint8_t iocs = 0xFF;
  EXPECT_EQ(s.input_get_iocs(0, 1, 1, &iocs), 0);
  // Until the controller sends an IOCS, the input IOCS reads BAD.
  EXPECT_EQ(iocs, kIoxsBad) << "nothing from the controller yet";
  EXPECT_EQ(c.set_input_iocs(1, 1, kIoxsGood), 0);
  EXPECT_EQ(s.input_get_iocs(0, 1, 1, &iocs), 0);
  EXPECT_EQ(iocs, kIoxsGood);

  // Outputs: zeros until the controller sends, then its data with the new flag once.
  uint8_t out[8] = {};
  uint16_t length = sizeof out;
  bool fresh = true;
  uint8_t iops = 0xFF;
  // On entry length is the buffer size; on return it is the data length, here the 3 plugged output
  // bytes, zeros with BAD and not fresh.
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_EQ(length, 3);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(iops, kIoxsBad);
  // Slot 1 is input-only.
  EXPECT_NE(c.set_outputs(1, 1, {1}, kIoxsGood), 0) << "slot 1 has no outputs";
  EXPECT_EQ(c.set_outputs(2, 1, {0xA, 0xB, 0xC}, kIoxsGood), 0);
  length = sizeof out;
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t>{0xA, 0xB, 0xC}));
  EXPECT_TRUE(fresh);
  EXPECT_EQ(iops, kIoxsGood);
  length = sizeof out;
  // fresh is true only on the first read after the controller sent new data.
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_FALSE(fresh);
  // A buffer of 2 cannot hold the 3 bytes held, so the read is refused.
  length = 2;
  EXPECT_NE(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0) << "buffer too small";
  // A controller that sends the wrong length: the device sees that length.
  EXPECT_EQ(c.set_outputs(2, 1, {1, 2}, kIoxsGood), 0);
  length = sizeof out;
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_EQ(length, 2);

  // The device's IOCS for the outputs.
  EXPECT_EQ(s.output_set_iocs(0, 2, 1, kIoxsGood), 0);
  EXPECT_EQ(c.output_iocs(2, 1), kIoxsGood);
  EXPECT_EQ(c.output_iocs(4, 1), std::nullopt);

  // A second connect while the AR runs is refused by the stack itself.
  const ConnectOutcome second = c.connect(Rig::expected());
  EXPECT_FALSE(second.accepted);
  // The refusal carries 0xDB in its first byte, and no indication runs for it.
  EXPECT_EQ(second.result[0], 0xDB);
  EXPECT_TRUE(rig.recorder.take().empty());

  // Release: the indication, then ABORT with 0xFD/15.
  EXPECT_EQ(c.release(), 0);
  EXPECT_EQ(rig.recorder.take(), (Calls{"release " + a, "state " + a + " ABORT"}));
  // A controller release ends the AR with error class 0xFD and code 15.
  EXPECT_EQ(rig.error_codes(arep), std::make_pair(uint16_t{0xFD}, uint16_t{15}));
  EXPECT_EQ(c.current_arep(), std::nullopt);
  EXPECT_NE(c.release(), 0);
  EXPECT_EQ(c.read_inputs(1, 1), std::nullopt);
  EXPECT_NE(c.set_outputs(2, 1, {1, 2, 3}, kIoxsGood), 0);
  // An exchange before the device has handled ABORT reads zeros, BAD.
  length = sizeof out;
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(iops, kIoxsBad);

  // A new AR gets a new AREP and starts with the outputs cleared; the
  // controller aborts it with its own codes.
  const uint32_t arep2 = rig.run();
  EXPECT_NE(arep2, arep);
  length = sizeof out;
  // The new AR's outputs start cleared, not holding the last AR's data.
  EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(iops, kIoxsBad);
  EXPECT_EQ(c.abort(0xCF, 0x05), 0);
  EXPECT_EQ(rig.recorder.take(), (Calls{"state " + std::to_string(arep2) + " ABORT"}));
  EXPECT_EQ(rig.error_codes(arep2), std::make_pair(uint16_t{0xCF}, uint16_t{0x05}));
  // Error codes are kept per AREP, so a later AR does not overwrite an earlier one.
  EXPECT_EQ(rig.error_codes(arep), std::make_pair(uint16_t{0xFD}, uint16_t{15})) << "kept";

  // The device aborts the third one; its error codes are readable from the
  // ABORT indication, as the device's handler reads them.
  const uint32_t arep3 = rig.run();
  std::pair<uint16_t, uint16_t> seen{};
  // Reads the codes from inside the ABORT indication, so they must already be set when it runs.
  rig.recorder.on_abort = [&] { seen = rig.error_codes(arep3); };
  EXPECT_NE(s.ar_abort(arep2), 0) << "not the current AR";
  EXPECT_EQ(s.ar_abort(arep3), 0);
  // A device abort reports 0xFD with code 0x0E.
  EXPECT_EQ(seen, std::make_pair(uint16_t{0xFD}, uint16_t{0x0E}));
  EXPECT_EQ(c.current_arep(), std::nullopt);
  EXPECT_NE(s.ar_abort(arep3), 0);
  uint16_t error_class = 0, error_code = 0;
  // An AREP never issued has no error codes.
  EXPECT_NE(s.get_ar_error_codes(arep3 + 100, &error_class, &error_code), 0);
}

TEST(OrvoConnection, RefusedConnectKeepsNoAr) {
  Rig rig;
  rig.recorder.connect_ret = -1;
  rig.recorder.refuse_result = {0xDB, 0x81, 0xFF, 0x00};
  const ConnectOutcome outcome = rig.controller->connect(Rig::expected());
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.result, (Result{0xDB, 0x81, 0xFF, 0x00}));
  // The outcome's AREP is the one the connect indication saw, even though it was refused.
  EXPECT_EQ(rig.recorder.take(), (Calls{"connect " + std::to_string(outcome.arep)}));
  EXPECT_EQ(rig.controller->current_arep(), std::nullopt);
  EXPECT_NE(rig.controller->prm_end(), 0);
  // With no AR, PRMEND and data status are refused.
  EXPECT_NE(rig.controller->data_status(0x35), 0);

  rig.recorder.connect_ret = 0;
  EXPECT_TRUE(rig.controller->connect(Rig::expected()).accepted);
}

TEST(OrvoConnection, ArEndedFromInsideAnIndication) {
  Rig rig;
  // The device aborts as soon as it is parameterised: the sequence stops there.
  rig.recorder.on_state = [&](uint32_t arep, Event event) {
    if (event == Event::kPrmEnd) {
      EXPECT_EQ(rig.stack->ar_abort(arep), 0);
    }
  };
  const uint32_t arep = rig.controller->connect(Rig::expected()).arep;
  // prm_end still returns 0 although the AR ends during it; the ABORT state is the last
  // indication.
  EXPECT_EQ(rig.controller->prm_end(), 0);
  const std::string a = std::to_string(arep);
  EXPECT_EQ(
      rig.recorder.take(),
      (Calls{"connect " + a, "exp_module 0 0x1", "exp_submodule 0/1 0x1 dir 0 in 0 out 0", "exp_module 1 0x10",
             "exp_submodule 1/1 0x11 dir 1 in 2 out 0", "exp_module 2 0x20", "exp_submodule 2/1 0x21 dir 3 in 1 out 3",
             "state " + a + " STARTUP", "dcontrol " + a + " 1", "state " + a + " PRMEND", "state " + a + " ABORT"}));
  EXPECT_FALSE(rig.controller->application_ready_received());
  EXPECT_NE(rig.controller->ccontrol_confirm(), 0);
  EXPECT_EQ(rig.controller->current_arep(), std::nullopt);

  // Ended while the controller's expected submodules are being plugged: the
  // connect is not accepted and leaves no AR behind.
  rig.recorder.on_state = nullptr;
  // current_arep already has the new AREP while expected submodules are plugged, so the abort at
  // slot 2 hits the AR being connected.
  rig.recorder.on_expected = [&](uint16_t slot) {
    if (slot == 2) {
      EXPECT_EQ(rig.stack->ar_abort(rig.controller->current_arep().value_or(0)), 0);
    }
  };
  const ConnectOutcome outcome = rig.controller->connect(Rig::expected());
  EXPECT_FALSE(outcome.accepted);
  const Calls calls = rig.recorder.take();
  ASSERT_FALSE(calls.empty());
  // The ABORT state is the last indication, and it carries the refused outcome's AREP.
  EXPECT_EQ(calls.back(), "state " + std::to_string(outcome.arep) + " ABORT");
  EXPECT_EQ(rig.controller->current_arep(), std::nullopt);
  rig.recorder.on_expected = nullptr;
  EXPECT_TRUE(rig.controller->connect(Rig::expected()).accepted);
}

TEST(OrvoConnection, DeviceUsesWhatItPlugged) {
  // A device that does not plug what the controller expects keeps its own
  // modules, and those are what the AR's data uses.
  Rig rig;
  rig.recorder.plug_expected = false;
  // Slot 3 is empty on the device, slot 1 differs in input length (4 expected, 2 plugged), and 2/1
  // is listed twice, first with a wrong submodule ID. The repeated 2/1 appears only once in the
  // diff, as kWrongIds.
  const ConnectOutcome outcome = rig.controller->connect({{3, 1, 0x40, 0x41, Direction::kInput, 4, 0},
                                                          {1, 1, 0x10, 0x11, Direction::kInput, 4, 0},
                                                          {2, 1, 0x20, 0x29, Direction::kInputOutput, 1, 3},
                                                          {2, 1, 0x20, 0x21, Direction::kInputOutput, 1, 3}});
  ASSERT_TRUE(outcome.accepted);
  // The connect answer tells the controller where the device differs.
  EXPECT_EQ(outcome.diff, (std::vector<ModuleDiff>{{3, 1, DiffState::kNoSubmodule},
                                                   {1, 1, DiffState::kWrongData},
                                                   {2, 1, DiffState::kWrongIds}}));
  // Slot 3 stays empty and slot 1 keeps its own 2-byte input.
  EXPECT_EQ(rig.controller->read_inputs(3, 1), std::nullopt);
  std::optional<InputSnapshot> snap = rig.controller->read_inputs(1, 1);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->data.size(), 2u);
}

TEST(OrvoConnection, DataStatusChanges) {
  Rig rig;
  const std::string a = std::to_string(rig.run());
  // The AR starts as primary, valid, run and normal (0x35).
  for (auto [status, changes] :
       std::vector<std::pair<uint8_t, uint8_t>>{{0x25, 0x10}, {0x21, 0x04}, {0x35, 0x14}, {0x35, 0x00}, {0xB5, 0x80}}) {
    // changes is the new status XOR the previous one, from 0x35: 0x35^0x25=0x10, 0x25^0x21=0x04,
    // 0x21^0x35=0x14, 0x35 again gives 0x00 yet is still indicated, and 0x35^0xB5=0x80.
    EXPECT_EQ(rig.controller->data_status(status), 0);
    EXPECT_EQ(rig.recorder.take(), (Calls{"data_status " + a + " changes " + hex(changes) + " status " + hex(status)}));
  }
}

TEST(OrvoConnection, ControllerInStopSendsItsOutputsBad) {
  Rig rig;
  rig.run();
  Stack& s = *rig.stack;
  ASSERT_EQ(rig.controller->set_outputs(2, 1, {0xA, 0xB, 0xC}, kIoxsGood), 0);
  // Each round restores 0x35 and good outputs, then switches to the status under test. 0x25 clears
  // bit 0x10 and 0x31 clears bit 0x04 of 0x35, and either way the device must read zeros with BAD.
  for (uint8_t status : {uint8_t{0x25}, uint8_t{0x31}}) {  // STOP; RUN but invalid
    ASSERT_EQ(rig.controller->data_status(0x35), 0);
    ASSERT_EQ(rig.controller->set_outputs(2, 1, {0xA, 0xB, 0xC}, kIoxsGood), 0);
    ASSERT_EQ(rig.controller->data_status(status), 0);
    uint8_t out[3] = {0xFF, 0xFF, 0xFF};
    uint16_t length = sizeof out;
    bool fresh = false;
    uint8_t iops = kIoxsGood;
    EXPECT_EQ(s.output_get_data_and_iops(0, 2, 1, &fresh, out, &length, &iops), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t>{0, 0, 0})) << int(status);
    EXPECT_EQ(iops, kIoxsBad) << int(status);
  }
}

// ---- records ---------------------------------------------------------------------------------

TEST(OrvoRecords, ReadAndWritePassThroughTheIndications) {
  Rig rig;
  Controller& c = *rig.controller;
  RecordOutcome none = c.read_record(1, 1, 100, 4);
  EXPECT_NE(none.status, 0) << "no AR";
  // Without an AR the stack refuses on its own with 0xDE and calls no indication.
  EXPECT_EQ(none.result[0], 0xDE);
  EXPECT_NE(c.write_record(1, 1, 100, {1}).status, 0);
  EXPECT_TRUE(rig.recorder.take().empty());

  const std::string a = std::to_string(rig.run());
  rig.recorder.read_answer = {0xDE, 0xAD, 0xBE, 0xEF};
  RecordOutcome read = c.read_record(1, 1, 100, 4);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.result, (Result{}));
  EXPECT_EQ(read.data, rig.recorder.read_answer);
  // An answer longer than the controller's maximum is cut to it.
  read = c.read_record(1, 1, 100, 2);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{0xDE, 0xAD}));

  RecordOutcome write = c.write_record(2, 1, 7, {0, 0, 1, 2});
  EXPECT_EQ(write.status, 0);
  EXPECT_EQ(rig.recorder.written, (std::vector<uint8_t>{0, 0, 1, 2}));
  // seq counts every record request in the AR, reads and writes together: 0, 1, 2.
  EXPECT_EQ(rig.recorder.take(),
            (Calls{"read " + a + " 1/1 index 100 seq 0 max 4", "read " + a + " 1/1 index 100 seq 1 max 2",
                   "write " + a + " 2/1 index 7 seq 2 len 4"}));

  // Refusals carry the handler's result bytes and no data.
  rig.recorder.record_ret = -1;
  rig.recorder.refuse_result = {0xDE, 0x80, 0xA0, 0x00};
  read = c.read_record(1, 1, 100, 5);
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.result, (Result{0xDE, 0x80, 0xA0, 0x00}));
  EXPECT_TRUE(read.data.empty());
  rig.recorder.refuse_result = {0xDF, 0x80, 0xA1, 0x00};
  write = c.write_record(1, 1, 999, {1, 2});
  EXPECT_EQ(write.status, -1);
  EXPECT_EQ(write.result, (Result{0xDF, 0x80, 0xA1, 0x00}));
}

// I&M0 to I&M4 never reach the indications: the stack answers them on every
// plugged submodule from the configuration, I&M1..4 as last written (and
// kept through the persistence), only the supported ones (0x000E: 1 to 3).
TEST(OrvoRecords, ImRecordsAreTheStacksOwn) {
  // An I&M3 payload of 54 bytes is preloaded, so init's load_im finds it.
  Rig rig([](Rig& r) { r.persistence.im[3] = std::vector<uint8_t>(54, 'k'); });
  Controller& c = *rig.controller;
  // Even the stack's own records need an AR.
  EXPECT_NE(c.read_record(0, 1, 0xAFF0, 64).status, 0) << "no AR";
  rig.run();

  std::vector<uint8_t> im0{0x00, 0x20, 0x00, 0x38, 0x01, 0x00, 0x00, 0x00};  // header, vendor 0
  im0.insert(im0.end(), 36, ' ');                                           // order id, serial number
  for (int b : {0, 0, int{'V'}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x00, 0x0E}) im0.push_back(static_cast<uint8_t>(b));
  // I&M0 is 60 bytes and ends with the supported field 0x000E.
  ASSERT_EQ(im0.size(), 60u);
  // The same I&M0 is answered on every plugged submodule.
  for (auto [slot, subslot] : {std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1}}) {
    const RecordOutcome read = c.read_record(slot, subslot, 0xAFF0, 100);
    EXPECT_EQ(read.status, 0) << slot;
    EXPECT_EQ(read.data, im0) << slot;
  }
  // A maximum of 10 cuts I&M0 to its first 10 bytes.
  EXPECT_EQ(c.read_record(0, 1, 0xAFF0, 10).data, std::vector<uint8_t>(im0.begin(), im0.begin() + 10));

  std::vector<uint8_t> im1{0x00, 0x21, 0x00, 0x38, 0x01, 0x00};
  im1.insert(im1.end(), 54, ' ');
  // An I&M1 never written reads as its 6-byte header and 54 spaces.
  EXPECT_EQ(c.read_record(1, 1, 0xAFF1, 100).data, im1);
  std::vector<uint8_t> im3{0x00, 0x23, 0x00, 0x38, 0x01, 0x00};
  im3.insert(im3.end(), 54, 'k');
  EXPECT_EQ(c.read_record(0, 1, 0xAFF3, 100).data, im3) << "the kept I&M3";

  struct Refusal {
    // Evaluated in order while the array is built, before the successful write below.
    const char* what;
    RecordOutcome outcome;
    Result result;
  } refusals[] = {
      {"read, nothing plugged", c.read_record(3, 1, 0xAFF0, 100), {0xDE, 0x80, 0xB2, 0x00}},
      {"read I&M4, not supported", c.read_record(0, 1, 0xAFF4, 100), {0xDE, 0x80, 0xB0, 0x00}},
      {"write I&M0", c.write_record(0, 1, 0xAFF0, im0), {0xDF, 0x80, 0xB6, 0x00}},
      {"write I&M1, one byte short", c.write_record(0, 1, 0xAFF1, {im1.begin(), im1.end() - 1}), {0xDF, 0x80, 0xB8, 0x00}},
      {"write I&M1 with I&M3's header", c.write_record(0, 1, 0xAFF1, im3), {0xDF, 0x80, 0xB8, 0x00}},
      {"write I&M4", c.write_record(0, 1, 0xAFF4, {}), {0xDF, 0x80, 0xB0, 0x00}},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.outcome.status, -1) << r.what;
    EXPECT_EQ(r.outcome.result, r.result) << r.what;
  }
  // No refused write reaches the persistence.
  EXPECT_TRUE(rig.persistence.calls.empty());

  std::vector<uint8_t> written = im1;
  // copy_n takes 6 characters without the literal's terminator, replacing the first payload bytes
  // after the 6-byte header.
  std::copy_n("pump 7", 6, written.begin() + 6);
  EXPECT_EQ(c.write_record(2, 1, 0xAFF1, written).status, 0);
  // Written on 2/1 and read back on 0/1: one I&M1 serves all submodules.
  EXPECT_EQ(c.read_record(0, 1, 0xAFF1, 100).data, written);
  EXPECT_EQ(rig.persistence.calls, (Calls{"store_im 1"}));
  // Only the 54 payload bytes are stored, without the header.
  EXPECT_EQ(rig.persistence.im[1], std::vector<uint8_t>(written.begin() + 6, written.end()));
  EXPECT_TRUE(rig.recorder.take().empty()) << "no indication saw an I&M record";
}

// ---- alarms and diagnosis -----------------------------------------------------------------------

TEST(OrvoAlarms, ControllerAlarmIsAcknowledgedByTheDevice) {
  Rig rig;
  Stack& s = *rig.stack;
  Controller& c = *rig.controller;
  // Refused with no AR.
  EXPECT_NE(c.send_alarm(1, 1, 1, {}), 0) << "no AR";
  const uint32_t arep = rig.run();
  const std::string a = std::to_string(arep);

  EXPECT_EQ(c.send_alarm(1, 1, 1, {9, 9}), 0);
  // The first alarm in the AR has sequence 0.
  EXPECT_EQ(rig.recorder.take(), (Calls{"alarm_ind " + a + " 1/1 type 1 seq 0 len 2"}));
  const AlarmArgument first = rig.recorder.last_alarm;
  EXPECT_EQ(c.send_alarm(2, 1, 3, {}), 0);
  const AlarmArgument second = rig.recorder.last_alarm;
  EXPECT_EQ(second.sequence, 1);
  rig.recorder.take();

  EXPECT_NE(s.alarm_send_ack(arep + 1, first), 0) << "another AR";
  AlarmArgument unknown = first;
  unknown.sequence = 7;
  // A sequence never sent cannot be acknowledged.
  EXPECT_NE(s.alarm_send_ack(arep, unknown), 0);
  EXPECT_EQ(c.alarm_acks(), 0u);
  // Acknowledgements may come in any order.
  EXPECT_EQ(s.alarm_send_ack(arep, second), 0);
  EXPECT_EQ(s.alarm_send_ack(arep, first), 0);
  EXPECT_NE(s.alarm_send_ack(arep, first), 0) << "acknowledged once";
  EXPECT_EQ(c.alarm_acks(), 2u);
  // Each accepted ack gives one alarm_ack_cnf with result 0.
  EXPECT_EQ(rig.recorder.take(), (Calls{"alarm_ack_cnf " + a + " 0", "alarm_ack_cnf " + a + " 0"}));
}

TEST(OrvoAlarms, DiagnosisNeedsTheControllersConfirmation) {
  Rig rig;
  Stack& s = *rig.stack;
  Controller& c = *rig.controller;
  DiagSource source;
  source.slot = 1;
  source.subslot = 1;
  EXPECT_NE(s.diag_std_add(source, 0, 0x100, 0x10, 0, 0, 0), 0) << "no AR";
  EXPECT_NE(s.diag_std_remove(source, 0x10, 0), 0) << "no AR";

  const std::string a = std::to_string(rig.run());
  DiagSource unplugged = source;
  unplugged.slot = 4;
  // Slot 4 has nothing plugged, so the add is refused.
  EXPECT_NE(s.diag_std_add(unplugged, 0, 0x100, 0x10, 0, 0, 0), 0);
  EXPECT_NE(c.confirm_device_alarm(), 0) << "nothing to confirm";

  EXPECT_EQ(s.diag_std_add(source, 0, 0x100, 0x10, 0x8000, 0, 0), 0);
  std::vector<DeviceAlarm> alarms = c.take_device_alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].appears);
  EXPECT_EQ(alarms[0].source.slot, 1);
  EXPECT_EQ(alarms[0].severity, 0x100);
  EXPECT_EQ(alarms[0].channel_error_type, 0x10);
  EXPECT_EQ(alarms[0].ext_channel_error_type, 0x8000);
  // Taking drains the queue.
  EXPECT_TRUE(c.take_device_alarms().empty());
  // The device is told only when the controller confirms, not when it takes.
  EXPECT_TRUE(rig.recorder.take().empty()) << "no confirmation yet";
  EXPECT_EQ(c.confirm_device_alarm(), 0);
  EXPECT_EQ(rig.recorder.take(), (Calls{"alarm_cnf " + a + " 0"}));
  EXPECT_NE(c.confirm_device_alarm(), 0);

  // Removal: only a known diagnosis, and it too is an alarm to confirm.
  EXPECT_NE(s.diag_std_remove(source, 0x11, 0x8000), 0);
  EXPECT_EQ(s.diag_std_remove(source, 0x10, 0x8000), 0);
  EXPECT_NE(s.diag_std_remove(source, 0x10, 0x8000), 0) << "already removed";
  // Confirming an alarm the controller never took also drops it.
  EXPECT_EQ(c.confirm_device_alarm(), 0);
  EXPECT_TRUE(c.take_device_alarms().empty());
  EXPECT_EQ(rig.recorder.take(), (Calls{"alarm_cnf " + a + " 0"}));
}

// ---- reset, signal, name and IP --------------------------------------------------------------------

TEST(OrvoReset, ModesAboveOneResetToFactory) {
  struct Case {
    uint16_t mode;
    bool factory;
  } cases[] = {{0, false}, {1, false}, {2, true}, {99, true}};
  for (const Case& c : cases) {
    for (bool dcp : {false, true}) {
      Rig rig([](Rig& r) {
        r.persistence.stored_name = "plc-dev";
        r.persistence.stored_ip = IpSuite{0x0A000005, 0xFF000000, 0};
      });
      const uint32_t arep = rig.run();
      // The DCP path records mandatory as 0 and the controller path passes true, hence !dcp in the
      // expected string.
      const int result = dcp ? rig.stack->dcp_reset_to_factory(c.mode) : rig.controller->reset(true, c.mode);
      EXPECT_EQ(result, 0);
      const std::string reset = "reset " + std::to_string(!dcp) + " " + std::to_string(c.mode);
      const DcpIdentity id = rig.stack->dcp_identity();
      if (c.factory) {
        EXPECT_EQ(rig.recorder.take(), (Calls{reset, "state " + std::to_string(arep) + " ABORT"})) << c.mode;
        EXPECT_EQ(rig.persistence.calls, (Calls{"reset_to_factory"}));
        // A factory reset ends the AR with 0xFD and code 32, and the identity is cleared to an
        // empty name and suite.
        EXPECT_EQ(rig.error_codes(arep), std::make_pair(uint16_t{0xFD}, uint16_t{32}));
        EXPECT_EQ(id.station_name, "");
        EXPECT_EQ(id.ip, IpSuite{});
        EXPECT_FALSE(id.ip_permanent);
      } else {
        EXPECT_EQ(rig.recorder.take(), (Calls{reset})) << c.mode;
        EXPECT_TRUE(rig.persistence.calls.empty());
        // Modes 0 and 1 keep the AR and the stored identity.
        EXPECT_EQ(rig.controller->current_arep(), arep);
        EXPECT_EQ(id.station_name, "plc-dev");
      }
    }
  }
}

TEST(OrvoSignal, OneSetSignalFlashesThreeTimes) {
  Rig rig;
  EXPECT_EQ(rig.stack->dcp_signal(), 0);
  // One signal produces three on/off pairs.
  EXPECT_EQ(rig.recorder.take(), (Calls{"led 1", "led 0", "led 1", "led 0", "led 1", "led 0"}));
  EXPECT_EQ(rig.controller->signal_led(true), 0);
  EXPECT_EQ(rig.recorder.take(), (Calls{"led 1"}));
}

TEST(OrvoNames, StationNameRules) {
  Rig rig;
  const std::string label63(63, 'a');
  // 63+1+63+1+63+1+48 = 240 characters.
  const std::string long240 = label63 + "." + label63 + "." + label63 + "." + std::string(48, 'b');
  ASSERT_EQ(long240.size(), 240u);
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"plc-dev", true},
      {"", true},
      {"a", true},
      {"device-1.line-2.plant", true},
      {"xn--bcher-kva", true},
      {"port-001x", true},
      {"1.2.3", true},
      {long240, true},
      {label63 + "a", false},
      {long240 + "b", false},
      {"Plc", false},
      {"plc_dev", false},
      {"plc dev", false},
      {"-plc", false},
      {"plc-", false},
      {"plc.-a", false},
      {"plc..a", false},
      {".plc", false},
      {"plc.", false},
      {"port-001", false},
      {"port-001-00002", false},
      {"port-001.a", false},
      {"192.168.0.1", false},
      {std::string("plc\0x", 5), false},
  };
  // The cases show the rules: labels of 1 to 63 lower-case letters, digits and inner hyphens; at
  // most 240 characters in all; no empty label; no dotted quad; no "port-NNN" or "port-NNN-NNNNN"
  // form, alone or as the first label; no NUL. The empty name is accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(rig.stack->dcp_set_station_name(c.name, false) == 0, c.valid) << '"' << c.name << '"';
    if (c.valid) {
      EXPECT_EQ(rig.stack->dcp_identity().station_name, c.name);
    }
  }
  // Every set here is temporary.
  EXPECT_TRUE(rig.persistence.calls.empty()) << "temporary names are not stored";
}

TEST(OrvoNames, IpSuiteRules) {
  Rig rig;
  struct Case {
    IpSuite ip;
    bool valid;
  } cases[] = {
      {{0, 0, 0}, true},
      {{0xC0A80105, 0xFFFFFF00, 0xC0A80101}, true},
      {{0xC0A80105, 0xFFFFFF00, 0}, true},
      {{0x0A000001, 0xFF000000, 0x0A0000FE}, true},
      {{0x0A000001, 0xFFFFFFFF, 0}, true},
      {{0xC0A80105, 0xFFFFFFFE, 0}, true},
      {{0, 0xFFFFFF00, 0}, false},
      {{0xC0A80105, 0, 0}, false},
      {{0xC0A80105, 0xFF00FF00, 0}, false},
      {{0xC0A80105, 0xFFFFFF00, 0xC0A80201}, false},
      {{0x7F000001, 0xFF000000, 0}, false},
      {{0xE0000001, 0xFFFFFF00, 0}, false},
      {{0xFFFFFFFF, 0xFFFFFF00, 0}, false},
      {{0xC0A80100, 0xFFFFFF00, 0}, false},
      {{0xC0A801FF, 0xFFFFFF00, 0}, false},
      {{0x00000005, 0xFFFFFF00, 0}, false},
  };
  // The cases show the rules: all zero is accepted, as is a gateway of 0 or inside the subnet,
  // with /32 and /31 too. Refused are a zero or non-contiguous mask, an outside gateway, loopback,
  // multicast, all-ones, the subnet's own network and broadcast address (0xC0A80100 and 0xC0A801FF
  // under /24), and an address in network 0.
  for (const Case& c : cases) {
    EXPECT_EQ(rig.stack->dcp_set_ip(c.ip, false) == 0, c.valid)
        << hex(c.ip.address) << " " << hex(c.ip.netmask) << " " << hex(c.ip.gateway);
    if (c.valid) {
      EXPECT_EQ(rig.stack->dcp_identity().ip, c.ip);
    }
  }
  EXPECT_TRUE(rig.persistence.calls.empty());
}

TEST(OrvoNames, PermanentAssignmentsAreStoredAndANameChangeEndsTheAr) {
  Rig rig;
  Controller& c = *rig.controller;
  const IpSuite ip{0x0A000005, 0xFF000000, 0x0A000001};

  // Temporary: in use, not stored, not permanent.
  EXPECT_EQ(c.assign_ip(ip, false), 0);
  EXPECT_EQ(c.assign_name("temp-name", false), 0);
  EXPECT_TRUE(rig.persistence.calls.empty());
  EXPECT_FALSE(rig.stack->dcp_identity().ip_permanent);
  EXPECT_EQ(rig.stack->dcp_identity().station_name, "temp-name");

  // Permanent: stored, never with the other value while that one is only
  // temporary.
  EXPECT_EQ(c.assign_ip(ip, true), 0);
  // The name is still temporary, so the store carries "-" for it.
  EXPECT_EQ(rig.persistence.calls, (Calls{"store 0xa000005 0xff000000 0xa000001 -"}));
  EXPECT_TRUE(rig.stack->dcp_identity().ip_permanent);
  EXPECT_EQ(c.assign_name("plc-dev", true), 0);
  EXPECT_EQ(rig.persistence.calls.back(), "store 0xa000005 0xff000000 0xa000001 plc-dev");
  // A refused value stores nothing.
  EXPECT_NE(c.assign_name("Bad Name", true), 0);
  EXPECT_NE(c.assign_ip({0x0A000005, 0xFF00FF00, 0}, true), 0);
  // The refused assignments added no store.
  EXPECT_EQ(rig.persistence.calls.size(), 2u);
  // The same suite again, temporarily: no longer the permanent one in use.
  EXPECT_EQ(c.assign_ip(ip, false), 0);
  // A temporary set of the same suite clears ip_permanent without storing.
  EXPECT_FALSE(rig.stack->dcp_identity().ip_permanent);
  EXPECT_EQ(rig.persistence.calls.size(), 2u);

  // During an AR: the same name or a new IP keeps it; a new name ends it.
  const uint32_t arep = rig.run();
  EXPECT_EQ(c.assign_name("plc-dev", false), 0);
  EXPECT_EQ(c.assign_ip({0x0A000006, 0xFF000000, 0x0A000001}, false), 0);
  // The same name and a new IP keep the AR running.
  EXPECT_EQ(c.current_arep(), arep);
  EXPECT_TRUE(rig.recorder.take().empty());
  EXPECT_EQ(rig.stack->dcp_set_station_name("other-name", false), 0);
  EXPECT_EQ(rig.recorder.take(), (Calls{"state " + std::to_string(arep) + " ABORT"}));
  // A new station name ends the AR with 0xFD and code 31.
  EXPECT_EQ(rig.error_codes(arep), std::make_pair(uint16_t{0xFD}, uint16_t{31}));
  EXPECT_EQ(c.current_arep(), std::nullopt);
}

// An interface whose moves are recorded; a move to `refuse` fails.
struct MovingPort final : SystemPort {
  std::optional<NetifInfo> netif(const std::string&) override { return NetifInfo{0xC0A80002, 0xFFFFFF00, 0, {}}; }
  std::optional<std::string> hostname() override { return "host"; }
  int set_ipv4(const std::string& name, const IpSuite& ip) override {
    moves.push_back(name + " " + hex(ip.address) + " " + hex(ip.netmask) + " " + hex(ip.gateway));
    // Records each move, then fails only for the refuse address.
    return ip.address == refuse ? -1 : 0;
  }
  Calls moves;
  uint32_t refuse = 0;
};

// A new IP suite moves the interface before the stack answers with it; one
// the interface refuses is refused and the suite in use stays. The stored
// permanent suite is put on the interface at start.
TEST(OrvoNames, SetIpMovesTheInterfaceFirst) {
  FakePersistence persistence;
  MovingPort port;
  port.refuse = 0x0A000009;
  Config config = base_config();
  std::unique_ptr<Stack> stack = Stack::init(config, persistence, port);
  ASSERT_NE(stack, nullptr);
  // With nothing stored, init moves nothing.
  EXPECT_TRUE(port.moves.empty()) << "nothing stored: the interface keeps its address";

  const IpSuite ip{0x0A000005, 0xFF000000, 0x0A000001};
  EXPECT_EQ(stack->dcp_set_ip(ip, false), 0);
  // The same suite made permanent is stored but not moved again.
  EXPECT_EQ(stack->dcp_set_ip(ip, true), 0) << "the same suite: no move";
  // The interface refuses this move, so the set fails.
  EXPECT_NE(stack->dcp_set_ip({0x0A000009, 0xFF000000, 0}, false), 0);
  // Loopback fails validation before any move is attempted.
  EXPECT_NE(stack->dcp_set_ip({0x7F000001, 0xFF000000, 0}, false), 0) << "refused before any move";
  EXPECT_EQ(port.moves, (Calls{"eth0 0xa000005 0xff000000 0xa000001", "eth0 0xa000009 0xff000000 0x0"}));
  // The refused sets leave the earlier suite in use.
  EXPECT_EQ(stack->dcp_identity().ip, ip);
  EXPECT_EQ(persistence.calls, (Calls{"store 0xa000005 0xff000000 0xa000001 -"}));

  persistence.stored_ip = IpSuite{0x0A000007, 0xFF000000, 0};
  port.moves.clear();
  stack = Stack::init(config, persistence, port);
  ASSERT_NE(stack, nullptr);
  // A stored suite is put on the interface at start.
  EXPECT_EQ(port.moves, (Calls{"eth0 0xa000007 0xff000000 0x0"}));
  EXPECT_EQ(stack->dcp_identity().ip, *persistence.stored_ip);

  // A stored suite the interface cannot take: the interface's own stays in use.
  port.refuse = 0x0A000007;
  stack = Stack::init(config, persistence, port);
  ASSERT_NE(stack, nullptr);
  // If the interface refuses the stored suite, the config's suite is used and it is not marked
  // permanent.
  EXPECT_EQ(stack->dcp_identity().ip, (IpSuite{config.ip_addr, config.ip_mask, config.ip_gateway}));
  EXPECT_FALSE(stack->dcp_identity().ip_permanent);
}

// A permanent Set stores only what was assigned permanently: a temporary IP
// suite (or name) in use never reaches the store with the other value.
TEST(OrvoNames, APermanentSetNeverStoresATemporaryValue) {
  Rig rig;
  Controller& c = *rig.controller;
  EXPECT_EQ(c.assign_ip({0x0A000005, 0xFF000000, 0x0A000001}, false), 0);
  EXPECT_EQ(c.assign_name("plc-dev", true), 0);
  EXPECT_EQ(c.assign_name("temp-name", false), 0);
  EXPECT_EQ(c.assign_ip({0x0A000006, 0xFF000000, 0}, true), 0);
  // The first store has "-" for the temporary IP. The second keeps plc-dev, the permanent name,
  // and not the temporary name in use.
  EXPECT_EQ(rig.persistence.calls, (Calls{"store - plc-dev", "store 0xa000006 0xff000000 0x0 plc-dev"}));
}

}  // namespace
}  // namespace orvo
