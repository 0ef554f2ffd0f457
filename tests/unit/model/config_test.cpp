// Configuration building and validation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/vx_core.h"
#include "model/vx_config.h"
#include "tests/support/model_fixture.h"
#include "tests/support/sanitizers.h"

namespace vexa::test {
namespace {

// Everything of the stored tree that a call could change, as text.
std::string fingerprint() {
  // Returns a fixed marker when no device is stored, so refusals that start from no_device also
  // compare equal before and after.
  const vx_device_t* d = vx_stored_device();
  if (d == nullptr) return "no device";
  std::ostringstream os;
  os << d->name << '|' << d->serial_number << '|' << d->webserver_enabled << '|' << d->bustype << '|' << d->n_slots
     << '|' << (vx_stored_busconf() ? vx_stored_busconf()->bustype : -1);
  for (const vx_slot_t& s : d->slots) {
    // Slots that were never added print as <absent>, because their name stays empty until
    // vx_add_slot fills it.
    os << "\n slot " << s.name.value_or("<absent>") << ' ' << s.n_inputs << ' ' << s.n_outputs << ' ' << s.n_params
       << ' ' << s.input_bitlength << ' ' << s.output_bitlength;
    for (const auto& sig : s.inputs) os << " in:" << sig.name.value_or("-") << ':' << sig.flags;
    for (const auto& sig : s.outputs) os << " out:" << sig.name.value_or("-") << ':' << sig.flags;
    for (const auto& p : s.params) os << " p:" << p.name.value_or("-") << ':' << p.flags.load();
  }
  return os.str();
}

// ---- states the refusals start from -------------------------------------------------
void no_device() {}

// Device with 2 slots; slot 0 added with 2 inputs, 2 outputs, 2 parameters;
// slot 1 never added; input 0, output 0 and parameter 0 of slot 0 configured.
void building() {
  // Two slots, so that index 1 is valid but never added and index 2 is out of range; the refusal
  // table relies on both.
  const vx_device_cfg_t d = device_cfg(2);
  ASSERT_EQ(vx_add_device(&d), 0);
  // 16 bits each way and 2 entries per list, so index 1 of every list is still free and index 2 is
  // past the end.
  const vx_slot_cfg_t s = slot_cfg(16, 16, 2, 2, 2);
  ASSERT_EQ(vx_add_slot(0, &s), 0);
  const vx_signal_t sig = signal("a", VX_DTYPE_UINT8, 8, 0);
  ASSERT_EQ(vx_add_input_signal(0, 0, &sig), 0);
  ASSERT_EQ(vx_add_output_signal(0, 0, &sig), 0);
  const vx_param_t p = param("p", VX_DTYPE_UINT8, 8, 0);
  ASSERT_EQ(vx_add_param(0, 0, &p), 0);
}

void configured() {
  // Same tree as building, with the core then moved straight to CONFIGURED.
  building();
  vx_core_set_status(VX_STATUS_CONFIGURED);
}

// Device with 3 slots; slot 0 holds 65000 entries of each list, so that the
// device has room for 535 more of each.
void crowded() {
  // Three slots, so that slot 1 can test the totals and slot 2 can stay free.
  const vx_device_cfg_t d = device_cfg(3);
  ASSERT_EQ(vx_add_device(&d), 0);
  // 65000 entries of each list in one slot; with at most 65535 per list over the whole device,
  // 65535 - 65000 = 535 remain for the other slots.
  const vx_slot_cfg_t s = slot_cfg(0, 0, 65000, 65000, 65000);
  ASSERT_EQ(vx_add_slot(0, &s), 0);
}

const vx_signal_t kGoodSignal = signal("g", VX_DTYPE_UINT16, 16, 4);
// Type 9 with 0 bits would fail both the type check and the bit-length check; the cases that use
// it show that the index and duplicate checks come first.
const vx_signal_t kBadTypeZeroBits = signal("b", 9, 0, 4);
const vx_signal_t kZeroBits = signal("z", VX_DTYPE_UINT8, 0, 4);
const vx_param_t kGoodParam = param("q", VX_DTYPE_UINT16, 16, 2);
// 1005 bytes: one more than a vx_get_written_param reply carries.
const vx_param_t kParamTooLong = param("l", VX_DTYPE_UINT8, 1005 * 8, 0);
const vx_slot_cfg_t kGoodSlot = slot_cfg(8, 8, 1, 1, 1);
const vx_device_cfg_t kGoodDevice = device_cfg(1);

// One refused call: setup builds the starting state, call makes the call, and lines is the exact
// log it must produce, in order.
struct Refusal {
  std::string name;
  std::function<void()> setup;
  std::function<int32_t()> call;
  std::vector<LogLine> lines;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

std::vector<Refusal> refusals() {
  std::vector<Refusal> r = {
      // vx_add_device
      {"DeviceTwice", building, [] { return vx_add_device(&kGoodDevice); },
       {warn("Core reconfiguration not allowed\n"), warn("Reset core before setting new configuration\n")}},
      {"DeviceWhenConfigured", configured, [] { return vx_add_device(nullptr); },
       {warn("Core reconfiguration not allowed\n"), warn("Reset core before setting new configuration\n")}},
      {"DeviceNull", no_device, [] { return vx_add_device(nullptr); }, {error("Add device failed - NULL device\n")}},
      // vx_add_slot, in check order: each case also breaks every later check
      {"SlotNoDevice", no_device, [] { return vx_add_slot(9, nullptr); },
       {error("Add slot failed - no device config \n")}},
      {"SlotConfigured", configured, [] { return vx_add_slot(9, nullptr); },
       {error("Add slot failed - device not in configuration mode \n")}},
      {"SlotIndex", building, [] { return vx_add_slot(2, nullptr); },
       {error("Add slot failed - slot index not supported by device config\n")}},
      {"SlotNull", building, [] { return vx_add_slot(0, nullptr); }, {error("Add slot failed - NULL slot\n")}},
      {"SlotTwice", building, [] { return vx_add_slot(0, &kGoodSlot); },
       {error("Add slot failed - slot index is already configured\n")}},
      {"SlotTwiceCrowded", crowded, [] { return vx_add_slot(0, &kGoodSlot); },
       {error("Add slot failed - slot index is already configured\n")}},
      // Totals over all slots, each list on its own, inputs first.
      {"SlotTooManyInputs", crowded,
       [] {
         // 536 of each would bring every list to 65536; all three are over, and inputs are
         // reported because they are checked first.
         const vx_slot_cfg_t s = slot_cfg(0, 0, 536, 536, 536);
         return vx_add_slot(1, &s);
       },
       {error("Add slot failed - too many input signals in the device\n")}},
      {"SlotTooManyOutputs", crowded,
       [] {
         // 535 inputs reach exactly 65535 and pass, so outputs become the first list over the
         // limit.
         const vx_slot_cfg_t s = slot_cfg(0, 0, 535, 536, 536);
         return vx_add_slot(1, &s);
       },
       {error("Add slot failed - too many output signals in the device\n")}},
      {"SlotTooManyParams", crowded,
       [] {
         // Inputs and outputs fit, which leaves parameters as the only list over the limit.
         const vx_slot_cfg_t s = slot_cfg(0, 0, 535, 535, 536);
         return vx_add_slot(1, &s);
       },
       {error("Add slot failed - too many parameters in the device\n")}},
      // vx_add_param
      {"ParamNoDevice", no_device, [] { return vx_add_param(9, 9, nullptr); },
       {error("Add param failed - no device config \n")}},
      {"ParamConfigured", configured, [] { return vx_add_param(9, 9, nullptr); },
       {error("Add param failed - device not in configuration mode \n")}},
      {"ParamSlotIndex", building, [] { return vx_add_param(2, 9, nullptr); },
       {error("Add param failed - slot index not supported by device config\n")}},
      {"ParamNull", building, [] { return vx_add_param(0, 9, nullptr); }, {error("Add param failed - NULL param\n")}},
      {"ParamIndexSlotNotAdded", building, [] { return vx_add_param(1, 0, &kGoodParam); },
       {error("Add param failed - param index not supported by slot config\n")}},
      {"ParamIndex", building, [] { return vx_add_param(0, 2, &kGoodParam); },
       {error("Add param failed - param index not supported by slot config\n")}},
      {"ParamTwice", building, [] { return vx_add_param(0, 0, &kGoodParam); },
       {error("Add param failed - param index is already configured\n")}},
      {"ParamTwiceTooLong", building, [] { return vx_add_param(0, 0, &kParamTooLong); },
       {error("Add param failed - param index is already configured\n")}},
      {"ParamTooLongForTheHostLink", building, [] { return vx_add_param(0, 1, &kParamTooLong); },
       {error("Add param failed - bitlength too large for the host link\n")}},
      // vx_add_bus_config
      {"BusNoDevice", no_device, [] { return vx_add_bus_config(nullptr); },
       {error("Add bus config failed - no device config \n")}},
      {"BusConfigured", configured, [] { return vx_add_bus_config(std::make_unique<vx_busconf_t>()); },
       {error("Add bus config failed - device not in configuration mode \n")}},
      {"BusNull", building, [] { return vx_add_bus_config(nullptr); },
       {error("Add bus config failed - NULL bus config\n")}},
  };
  // vx_add_input_signal and vx_add_output_signal: the same table.
  for (const bool input : {true, false}) {
    // Picks between the two functions at call time; input is captured by value because the lambdas
    // outlive this loop iteration.
    auto add = [input](uint16_t slot, uint16_t index, const vx_signal_t* s) {
      return input ? vx_add_input_signal(slot, index, s) : vx_add_output_signal(slot, index, s);
    };
    const std::string dir = input ? "Input" : "Output";
    // Each case captures add by value for the same reason: the Refusal objects are copied into r
    // and called after the loop ends.
    const std::vector<Refusal> signal_cases = {
        {dir + "NoDevice", no_device, [add] { return add(9, 9, nullptr); },
         {error("Add signal failed - no device config \n")}},
        {dir + "Configured", configured, [add] { return add(9, 9, nullptr); },
         {error("Add signal failed - device not in configuration mode \n")}},
        {dir + "SlotIndex", building, [add] { return add(2, 9, nullptr); },
         {error("Add signal failed - slot index not supported by device config\n")}},
        {dir + "Null", building, [add] { return add(0, 9, nullptr); }, {error("Add signal failed - NULL signal\n")}},
        {dir + "IndexSlotNotAdded", building, [add] { return add(1, 0, &kGoodSignal); },
         {error("Add signal failed - signal index not supported by slot config\n")}},
        {dir + "Index", building, [add] { return add(0, 2, &kBadTypeZeroBits); },
         {error("Add signal failed - signal index not supported by slot config\n")}},
        {dir + "Twice", building, [add] { return add(0, 0, &kBadTypeZeroBits); },
         {error("Add signal failed - signal index is already configured\n")}},
        {dir + "DataType", building, [add] { return add(0, 1, &kBadTypeZeroBits); },
         {fatal("Unknown data type - bitlen undefined\n"), error("Add signal failed - unsupported data type\n")}},
        {dir + "ZeroBits", building, [add] { return add(0, 1, &kZeroBits); },
         {error("Add signal failed - bitlength 0 not supported\n")}},
    };
    r.insert(r.end(), signal_cases.begin(), signal_cases.end());
  }
  return r;
}

class ConfigRefusal : public ModelTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConfigRefusal, LogsItsLineReturnsMinusOneAndChangesNothing) {
  const Refusal& r = GetParam();
  r.setup();
  // An ASSERT inside a void setup helper only returns from the helper, so a failed setup is caught
  // here before the call runs.
  ASSERT_FALSE(HasFatalFailure());
  // Discards the setup's log lines, so only the refused call's lines are compared.
  LogCapture::take();
  // The tree as text before the call; an equal fingerprint afterwards shows the refusal left the
  // stored configuration unchanged.
  const std::string before = fingerprint();
  EXPECT_EQ(r.call(), -1);
  EXPECT_EQ(LogCapture::take(), r.lines);
  EXPECT_EQ(fingerprint(), before);
}

// Test names come from Refusal::name, so each must be unique and contain only letters, digits and
// underscores; the Input and Output cases differ by their prefix.
INSTANTIATE_TEST_SUITE_P(Table, ConfigRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

// ---- successes --------------------------------------------------------------------------
using Config = ModelTest;

TEST_F(Config, AddDeviceStoresCopiesAndLogsFourLines) {
  // The serial number is not passed in, so the SN-1 expected in the log comes from device_cfg
  // itself.
  vx_device_cfg_t cfg = device_cfg(3, "Gateway", true);
  ASSERT_EQ(vx_add_device(&cfg), 0);
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{info("Add device \"Gateway\"\n"), info("  Serial number:       \"SN-1\"\n"),
                                  info("  Web server:       \"Enabled\"\n"), info("  Number of slots:     3\n")}));
  // Changing the caller's record after the call must not reach the stored device, which shows the
  // device was copied.
  cfg.name = "changed";
  const vx_device_t* d = vx_stored_device();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "Gateway");
  EXPECT_EQ(d->serial_number, "SN-1");
  EXPECT_TRUE(d->webserver_enabled);
  EXPECT_EQ(d->bustype, VX_BUSTYPE_MOCK);
  EXPECT_EQ(d->n_slots, 3);
  ASSERT_EQ(d->slots.size(), 3u);
  // Every slot exists from the start, unnamed and with zero entries, until vx_add_slot fills it.
  for (const vx_slot_t& s : d->slots) {
    EXPECT_FALSE(s.name.has_value());
    EXPECT_EQ(s.n_inputs + s.n_outputs + s.n_params, 0);
  }
  EXPECT_EQ(vx_stored_busconf(), nullptr);
  // The stored device and the active device are separate; compare EverythingRefusedOnceConfigured,
  // where they become the same.
  EXPECT_EQ(vx_core_device(), nullptr) << "only while CONFIGURED";
}

TEST_F(Config, WebServerDisabledLine) {
  // Zero slots is accepted, and device_cfg leaves the web server off unless asked.
  const vx_device_cfg_t cfg = device_cfg(0);
  ASSERT_EQ(vx_add_device(&cfg), 0);
  const auto lines = LogCapture::take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], info("  Web server:       \"Disabled\"\n"));
  EXPECT_EQ(lines[3], info("  Number of slots:     0\n"));
}

TEST_F(Config, SecondDeviceLeavesTheFirstUnchanged) {
  const vx_device_cfg_t first = device_cfg(2, "first");
  const vx_device_cfg_t second = device_cfg(5, "second");
  ASSERT_EQ(vx_add_device(&first), 0);
  // The second device is refused, and the first keeps its name and slot count.
  EXPECT_EQ(vx_add_device(&second), -1);
  EXPECT_EQ(vx_stored_device()->name, "first");
  EXPECT_EQ(vx_stored_device()->n_slots, 2);
}

TEST_F(Config, AddSlotCopiesCountsAndCreatesEmptyEntries) {
  const vx_device_cfg_t d = device_cfg(2);
  ASSERT_EQ(vx_add_device(&d), 0);
  LogCapture::take();
  const vx_slot_cfg_t s = slot_cfg(12, 20, 2, 1, 3, "io");
  // Slot 1 is added before slot 0; slots need not be added in order.
  ASSERT_EQ(vx_add_slot(1, &s), 0);
  EXPECT_EQ(LogCapture::take(),
            std::vector<LogLine>{info("Add slot 1 \"io\" in_signals:2 out_signals:1 parameters:3 \n")});
  const vx_slot_t& slot = vx_stored_device()->slots[1];
  EXPECT_EQ(slot.name, "io");
  EXPECT_EQ(slot.input_bitlength, 12);
  EXPECT_EQ(slot.output_bitlength, 20);
  EXPECT_EQ(slot.inputs.size(), 2u);
  EXPECT_EQ(slot.outputs.size(), 1u);
  EXPECT_EQ(slot.params.size(), 3u);
  for (const auto& sig : slot.inputs) EXPECT_FALSE(sig.name.has_value());
  EXPECT_FALSE(vx_stored_device()->slots[0].name.has_value());
}

TEST_F(Config, EachListHoldsUpTo65535EntriesOverAllSlots) {
  crowded();
  const vx_slot_cfg_t rest = slot_cfg(0, 0, 535, 535, 535);
  // With 535 more per list, every list now totals 65535, the largest count accepted.
  ASSERT_EQ(vx_add_slot(1, &rest), 0);
  // One more entry in any single list is refused, whichever list it is.
  for (const vx_slot_cfg_t& one : {slot_cfg(0, 0, 1, 0, 0), slot_cfg(0, 0, 0, 1, 0), slot_cfg(0, 0, 0, 0, 1)}) {
    EXPECT_EQ(vx_add_slot(2, &one), -1);
  }
  const vx_slot_cfg_t empty = slot_cfg(0, 0, 0, 0, 0);
  // An empty slot adds nothing to the totals, so it still fits.
  EXPECT_EQ(vx_add_slot(2, &empty), 0);
  const vx_signal_t last = signal("last", VX_DTYPE_UINT8, 8, 0);
  // Index 534 is the last of slot 1's 535 inputs.
  EXPECT_EQ(vx_add_input_signal(1, 534, &last), 0);
}

class ConfigSignals : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    const vx_device_cfg_t d = device_cfg(1);
    ASSERT_EQ(vx_add_device(&d), 0);
    // 64 bits each way, with 3 inputs, 3 outputs and 4 parameters, so every index used below is in
    // range.
    const vx_slot_cfg_t s = slot_cfg(64, 64, 3, 3, 4);
    ASSERT_EQ(vx_add_slot(0, &s), 0);
    LogCapture::take();
  }
};

TEST_F(ConfigSignals, SingleValueLineAndHostFlagsKept) {
  // 0x100 is a host bit; 16 bits of UINT16 is one value, so the log shows no array prefix and the
  // array flag stays clear.
  const vx_signal_t s = signal("speed", VX_DTYPE_UINT16, 16, 2, 0x100);
  ASSERT_EQ(vx_add_input_signal(0, 0, &s), 0);
  EXPECT_EQ(LogCapture::take(),
            std::vector<LogLine>{info("  Add input signal 0 \"speed\" UINT16 offset:2 n_bits:16 \n")});
  const vx_signal_t& stored = vx_stored_device()->slots[0].inputs[0];
  EXPECT_EQ(stored.flags, 0x100u) << "host bits kept, VX_SIGNAL_FLAG_ARRAY clear";
  EXPECT_EQ(stored.name, "speed");
  EXPECT_EQ(stored.frame_offset, 2);
}

TEST_F(ConfigSignals, ArrayPrefixAndFlag) {
  // 32 bits of UINT8 make four elements, so the log shows UINT8[4] and the stored flags gain
  // VX_SIGNAL_FLAG_ARRAY next to the host's 0x40, giving 0x41.
  vx_signal_t s = signal("bytes", VX_DTYPE_UINT8, 32, 0, 0x40);
  s.tag = 7;
  s.default_value = 0x1122;
  s.aux_value1 = 3;
  s.aux_value2 = 4;
  ASSERT_EQ(vx_add_output_signal(0, 1, &s), 0);
  EXPECT_EQ(LogCapture::take(),
            std::vector<LogLine>{info("  Add output signal 1 \"bytes\" UINT8[4]  offset:0 n_bits:32 \n")});
  const vx_signal_t& stored = vx_stored_device()->slots[0].outputs[1];
  EXPECT_EQ(stored.flags, 0x41u);
  EXPECT_EQ(stored.tag, 7);
  EXPECT_EQ(stored.default_value, 0x1122u);
  EXPECT_EQ(stored.aux_value1, 3u);
  EXPECT_EQ(stored.aux_value2, 4u);
}

TEST_F(ConfigSignals, PartialElementCountsRoundDown) {
  // 40 bits over a 32-bit type is 1.25 elements; the count rounds down to 1, yet the array flag is
  // still set.
  const vx_signal_t s = signal("odd", VX_DTYPE_INT32, 40, 8);
  ASSERT_EQ(vx_add_input_signal(0, 2, &s), 0);
  EXPECT_EQ(LogCapture::take(),
            std::vector<LogLine>{info("  Add input signal 2 \"odd\" INT32[1]  offset:8 n_bits:40 \n")});
  EXPECT_EQ(vx_stored_device()->slots[0].inputs[2].flags, VX_SIGNAL_FLAG_ARRAY);
}

TEST_F(ConfigSignals, InputAndOutputIndexesAreIndependent) {
  // Inputs and outputs keep separate occupancy, so the same index in the other list is still free.
  const vx_signal_t s = signal("x", VX_DTYPE_INT8, 8, 0);
  ASSERT_EQ(vx_add_input_signal(0, 0, &s), 0);
  EXPECT_EQ(vx_add_input_signal(0, 0, &s), -1);
  EXPECT_EQ(vx_add_output_signal(0, 0, &s), 0);
}

TEST_F(ConfigSignals, AbsentNameIsStoredEmptyAndCountsAsConfigured) {
  // The name is made absent before the call; the stored copy holds an empty string, and a second
  // add is refused, so the entry still counts as configured.
  vx_signal_t s = signal("x", VX_DTYPE_INT8, 8, 0);
  s.name.reset();
  ASSERT_EQ(vx_add_input_signal(0, 0, &s), 0);
  EXPECT_EQ(vx_stored_device()->slots[0].inputs[0].name, "");
  EXPECT_EQ(vx_add_input_signal(0, 0, &s), -1);
}

TEST_F(ConfigSignals, ParamsCopiedFieldForFieldWithoutTypeChecks) {
  // A default_value of {0x34, 0x12} and flags 5 go through unchanged; the log prints dtype as a
  // number.
  vx_param_t p = param("gain", VX_DTYPE_UINT16, 16, 4, {0x34, 0x12}, 5);
  p.tag = 9;
  p.aux_word = 0xABCD;
  p.aux_value1 = {1, 2, 3};
  ASSERT_EQ(vx_add_param(0, 2, &p), 0);
  EXPECT_EQ(LogCapture::take(), std::vector<LogLine>{info("  Add param 2 \"gain\" dtype:3 n_bits:16 flags:5\n")});
  // Clearing the caller's byte after the call must leave the stored default intact, which shows
  // the bytes were copied.
  p.default_value[0] = 0;
  const vx_param_t& stored = vx_stored_device()->slots[0].params[2];
  EXPECT_EQ(stored.default_value, (vx_binary_t{0x34, 0x12}));
  EXPECT_EQ(stored.aux_value1, (vx_binary_t{1, 2, 3}));
  EXPECT_TRUE(stored.aux_value2.empty());
  EXPECT_EQ(stored.aux_word, 0xABCDu);
  EXPECT_EQ(stored.tag, 9);

  // Unlike signals, parameters with 0 bits or with the unknown type 99 are accepted and logged as
  // given.
  const vx_param_t zero = param("zero", VX_DTYPE_UINT8, 0, 0);
  EXPECT_EQ(vx_add_param(0, 0, &zero), 0);
  const vx_param_t odd = param("odd", 99, 8, 0);
  EXPECT_EQ(vx_add_param(0, 1, &odd), 0);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("  Add param 0 \"zero\" dtype:1 n_bits:0 flags:0\n"),
                                                      info("  Add param 1 \"odd\" dtype:99 n_bits:8 flags:0\n")}));
}

TEST_F(ConfigSignals, CoreOwnedFlagBitsAreNotTakenFromTheHost) {
  // The host sets VX_SIGNAL_FLAG_ARRAY on a single UINT16 value; the flag is dropped and only 0x40
  // is kept.
  const vx_signal_t scalar = signal("s", VX_DTYPE_UINT16, 16, 0, VX_SIGNAL_FLAG_ARRAY | 0x40);
  ASSERT_EQ(vx_add_input_signal(0, 0, &scalar), 0);
  // 16 bits of UINT8 are two elements, so the array flag stays set, giving 0x41.
  const vx_signal_t array = signal("a", VX_DTYPE_UINT8, 16, 0, VX_SIGNAL_FLAG_ARRAY | 0x40);
  ASSERT_EQ(vx_add_output_signal(0, 0, &array), 0);
  // VX_PARAM_FLAG_WRITTEN from the host is dropped, leaving 0x05.
  const vx_param_t p = param("p", VX_DTYPE_UINT8, 8, 0, {}, VX_PARAM_FLAG_WRITTEN | 0x05);
  ASSERT_EQ(vx_add_param(0, 0, &p), 0);
  const vx_slot_t& slot = vx_stored_device()->slots[0];
  EXPECT_EQ(slot.inputs[0].flags, 0x40u) << "a single value is no array";
  EXPECT_EQ(slot.outputs[0].flags, 0x41u);
  EXPECT_EQ(slot.params[0].flags.load(), 0x05u) << "no bus has written it";
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    info("  Add input signal 0 \"s\" UINT16 offset:0 n_bits:16 \n"),
                                    info("  Add output signal 0 \"a\" UINT8[2]  offset:0 n_bits:16 \n"),
                                    info("  Add param 0 \"p\" dtype:1 n_bits:8 flags:5\n"),
                                }));
}

TEST_F(ConfigSignals, ParamOfTheLongestValueAReplyCarries) {
  // 1004 bytes is the longest parameter value accepted; 8033 bits round up to 1005 whole bytes and
  // are refused.
  const vx_param_t longest = param("longest", VX_DTYPE_UINT8, 1004 * 8, 0);
  EXPECT_EQ(vx_add_param(0, 0, &longest), 0);
  const vx_param_t odd_bits = param("odd", VX_DTYPE_UINT8, 1004 * 8 + 1, 0);  // 1005 bytes
  EXPECT_EQ(vx_add_param(0, 1, &odd_bits), -1);
}

TEST_F(ConfigSignals, BusConfigStoredWithAnyTypeAndReplaced) {
  // An EtherCAT config is stored and also sets the device's bustype.
  auto first = std::make_unique<vx_busconf_t>();
  first->bustype = VX_BUSTYPE_ETHERCAT;
  first->member = vx_ethercat_config_t{};
  ASSERT_EQ(vx_add_bus_config(std::move(first)), 0);
  EXPECT_EQ(LogCapture::take(), std::vector<LogLine>{info("Add bus config\n")});
  EXPECT_EQ(vx_stored_device()->bustype, VX_BUSTYPE_ETHERCAT);

  auto second = std::make_unique<vx_busconf_t>();
  // Type 7 is unknown yet accepted; it replaces the first config, and its member stays
  // std::monostate.
  second->bustype = 7;  // nothing follows on the wire: no member
  ASSERT_EQ(vx_add_bus_config(std::move(second)), 0);
  EXPECT_EQ(vx_stored_device()->bustype, 7);
  ASSERT_NE(vx_stored_busconf(), nullptr);
  EXPECT_EQ(vx_stored_busconf()->bustype, 7);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(vx_stored_busconf()->member));
}

TEST_F(ConfigSignals, EverythingRefusedOnceConfigured) {
  // Every add call below is refused once the core is CONFIGURED, each with its own log line;
  // vx_add_device logs two warnings instead of an error.
  vx_core_set_status(VX_STATUS_CONFIGURED);
  LogCapture::take();
  const vx_signal_t s = signal("x", VX_DTYPE_INT8, 8, 0);
  const vx_param_t p = param("p", VX_DTYPE_INT8, 8, 0);
  const vx_slot_cfg_t slot = slot_cfg(8, 8, 1, 1, 1);
  const vx_device_cfg_t d = device_cfg(1);
  EXPECT_EQ(vx_add_device(&d), -1);
  EXPECT_EQ(vx_add_slot(0, &slot), -1);
  EXPECT_EQ(vx_add_input_signal(0, 0, &s), -1);
  EXPECT_EQ(vx_add_output_signal(0, 0, &s), -1);
  EXPECT_EQ(vx_add_param(0, 0, &p), -1);
  EXPECT_EQ(vx_add_bus_config(std::make_unique<vx_busconf_t>()), -1);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    warn("Core reconfiguration not allowed\n"),
                                    warn("Reset core before setting new configuration\n"),
                                    error("Add slot failed - device not in configuration mode \n"),
                                    error("Add signal failed - device not in configuration mode \n"),
                                    error("Add signal failed - device not in configuration mode \n"),
                                    error("Add param failed - device not in configuration mode \n"),
                                    error("Add bus config failed - device not in configuration mode \n"),
                                }));
  // Once the core is CONFIGURED, the active device is the stored tree itself.
  EXPECT_EQ(vx_core_device(), vx_stored_device());
}

// ---- allocation failures ---------------------------------------------------------------
// A host may ask for more than the process can have. Each case runs in a
// forked child whose address space is limited to what it maps already plus a
// headroom; an allocation failure that escaped a call would end the child.
// AddressSanitizer reserves address space of its own, so these need a build
// without it.

using ConfigMemoryDeathTest = ModelTest;

// The first field of /proc/self/statm is the process's total size in pages; the limit is that size
// in bytes plus headroom, set as both the soft and the hard limit.
void limit_address_space(size_t headroom) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit rl{limit, limit};
  // Exits with 3 rather than 0 or 1, so a limit that could not be set fails the death test with a
  // code of its own.
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
}

// `check` returns what went wrong, or nothing.
void run_limited(size_t headroom, const std::function<std::string()>& check) {
  // Runs in the child of EXPECT_EXIT; _Exit ends it without destructors or atexit handlers, and
  // only exit code 0 passes.
  limit_address_space(headroom);
  const std::string failure = check();
  // The failure text goes to stderr so that it shows up with the failed death test.
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::_Exit(failure.empty() ? 0 : 1);
}

std::string lines_text(const std::vector<LogLine>& lines) {
  std::string out;
  // Joins each captured line as its level name plus its text, for failure messages only.
  for (const LogLine& l : lines) out += std::string(level_name(l.level)) + " " + l.text;
  return out;
}

// A host asking for all it can: a device of 0xFFFF slots, then slots of
// 0xFFFF entries in each list (some 19 MB each), with room for about four.
TEST_F(ConfigMemoryDeathTest, LargeSlotsUnderAMemoryLimitAreRefused) {
#ifdef VEXA_TEST_ASAN
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  auto check = [] {
    // The check expects a device of 0xFFFF slots and one full slot to fit in the headroom; the
    // full slot brings every list to 65535.
    const vx_device_cfg_t d = device_cfg(0xFFFF);
    if (vx_add_device(&d) != 0) return std::string("device refused");
    const vx_slot_cfg_t big = slot_cfg(0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    if (vx_add_slot(0, &big) != 0) return std::string("first slot refused");
    LogCapture::take();
    // Slots 1 to 16 would each add 0xFFFF more entries; all must be refused on the input total
    // rather than by running out of memory, with one identical line each.
    for (uint16_t s = 1; s <= 16; ++s) {
      if (vx_add_slot(s, &big) != -1) return "slot " + std::to_string(s) + " accepted";
    }
    const std::vector<LogLine> lines = LogCapture::take();
    if (lines != std::vector<LogLine>(16, error("Add slot failed - too many input signals in the device\n"))) {
      return "log: " + lines_text(lines);
    }
    return std::string();
  };
  // 96 << 20 is 96 MB of headroom above the child's current size.
  EXPECT_EXIT(run_limited(96u << 20, check), ::testing::ExitedWithCode(0), "");
}

// Every configuration call whose copy cannot be allocated is refused with its
// line and leaves the tree as it was; the same call with less goes through.
TEST_F(ConfigMemoryDeathTest, FailedAllocationsAreRefusedAndChangeNothing) {
#ifdef VEXA_TEST_ASAN
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  // Built before the limit: records whose copies need more than it leaves.
  const std::string long_name(16u << 20, 'n');
  // A 16 MB name and a 16 MB default value are built before the limit is set, so copying either
  // one needs more than the 4 MB headroom.
  vx_signal_t long_signal = signal("", VX_DTYPE_UINT8, 8, 0);
  long_signal.name = long_name;
  vx_param_t long_param = param("p", VX_DTYPE_UINT8, 8, 0);
  long_param.default_value.assign(16u << 20, 0xAA);
  auto check = [&] {
    std::string failures;
    // Takes the log after each call, so every expectation sees only its own call's lines.
    auto expect = [&failures](const char* what, int32_t rc, const std::vector<LogLine>& lines) {
      const std::vector<LogLine> got = LogCapture::take();
      if (rc != -1 || got != lines) failures += std::string(what) + ": rc " + std::to_string(rc) + ", " + lines_text(got);
    };
    // 0xFFFF empty slots need more than the headroom; the device must be refused and none stored.
    const vx_device_cfg_t huge_device = device_cfg(0xFFFF);  // some 9 MB of slots
    expect("device", vx_add_device(&huge_device), {error("Add device failed - out of memory\n")});
    if (vx_stored_device() != nullptr) return std::string("a device was stored");
    const vx_device_cfg_t d = device_cfg(1);
    if (vx_add_device(&d) != 0) return std::string("small device refused");

    const vx_slot_cfg_t big = slot_cfg(0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    // Drops the small device's log lines before the slot cases.
    LogCapture::take();
    expect("slot", vx_add_slot(0, &big), {error("Add slot failed - out of memory\n")});
    // A slot counts as stored once it has a name, so an unnamed slot 0 shows that the failed add
    // left no trace.
    if (vx_stored_device()->slots[0].name.has_value()) return std::string("the slot was stored");
    const vx_slot_cfg_t small = slot_cfg(8, 8, 1, 1, 1);
    // The same index then accepts a small slot, so the failed attempt did not mark it as
    // configured.
    if (vx_add_slot(0, &small) != 0) return std::string("small slot refused");

    LogCapture::take();
    expect("signal", vx_add_input_signal(0, 0, &long_signal), {error("Add signal failed - out of memory\n")});
    expect("param", vx_add_param(0, 0, &long_param), {error("Add param failed - out of memory\n")});
    const vx_slot_t& slot = vx_stored_device()->slots[0];
    if (slot.inputs[0].name.has_value() || slot.params[0].name.has_value()) failures += "an entry was stored; ";
    const vx_signal_t sig = signal("s", VX_DTYPE_UINT8, 8, 0);
    const vx_param_t p = param("p", VX_DTYPE_UINT8, 8, 0);
    // Index 0 of each list still accepts small entries after the failed copies.
    if (vx_add_input_signal(0, 0, &sig) != 0 || vx_add_param(0, 0, &p) != 0) failures += "small entries refused";
    return failures;
  };
  // 4 << 20 leaves 4 MB, well under each 16 MB copy.
  EXPECT_EXIT(run_limited(4u << 20, check), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexa::test
