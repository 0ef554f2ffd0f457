// The Profinet adapter on the real device model and images, with the Orvo
// controller simulator playing the PROFINET IO controller through the
// adapter's PUL (pul_thread's work done on the test thread, one event at a
// time, on a FakeClock): start-up and its refusals, the interface list,
// plugging, cyclic data in PROFINET byte order with IOPS, the controller's
// STOP, the signal LED, parameter records, alarms as diagnosis and the loss
// of the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/core_port.h"
#include "adapters/profinet/profinet.h"
#include "adapters/profinet/profinet_adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "platform/plat_clock.h"
#include "stacks/orvo/orvo_sim.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/threads.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Persistence that holds nothing: no saved IP suite or station name is ever loaded, and store and
// factory reset do nothing. The stack therefore starts from the configured default station name,
// which ConfigurationLogAndStackConfiguration checks as "vexa-dev".
class FakePersistence final : public orvo::Persistence {
 public:
  std::optional<orvo::IpSuite> load_ip() override { return std::nullopt; }
  std::optional<std::string> load_station_name() override { return std::nullopt; }
  void store(const std::optional<orvo::IpSuite>&, const std::optional<std::string>&) override {}
  void reset_to_factory() override {}
};

// Every interface name gets the same netif info, whatever name is asked for. The stack's IP
// address comes from here, so InterfaceList expects ip_addr to equal this first value for each
// accepted list.
class FakeSystemPort final : public orvo::SystemPort {
 public:
  std::optional<orvo::NetifInfo> netif(const std::string&) override {
    return orvo::NetifInfo{0xC0A80002, 0xFFFFFF00, 0xC0A80001, {0x02, 0, 0, 0, 0, 0x01}};
  }
  std::optional<std::string> hostname() override { return "pn-host"; }
};

// One input or output signal. The offset is passed to signal() as it stands; in standard_slots the
// inputs sit at 0, 2 and 5, packed one after another.
struct SignalSpec {
  const char* name;
  int32_t datatype;
  uint16_t bitlength;
  uint16_t offset;
};

// A parameter with its default value bytes, least significant first. p16's {0x34, 0x12} is read
// back by the controller as {0x12, 0x34}.
struct ParamSpec {
  const char* name;
  int32_t datatype;
  uint16_t bitlength;
  uint16_t offset;
  Bytes value;
};

// One device slot: its name, its signals each way and its parameters, each list in index order.
struct SlotSpec {
  const char* name;
  std::vector<SignalSpec> inputs;
  std::vector<SignalSpec> outputs;
  std::vector<ParamSpec> params;
};

// Sum of the bit lengths, kept in uint16_t and wrapping past 65535. Slot "io" gives 16 + 24 = 40
// input bits and 32 + 32 = 64 output bits.
uint16_t bits_of(const std::vector<SignalSpec>& signals) {
  uint16_t bits = 0;
  for (const SignalSpec& s : signals) bits = static_cast<uint16_t>(bits + s.bitlength);
  return bits;
}

// Slot 0 "io": UINT16 and UINT8[3] inputs, INT32 and REAL32 outputs, an INT32
// parameter at record 100 and a UINT16 one at 101; slot 1 "aux": one UINT8
// input.
std::vector<SlotSpec> standard_slots() {
  // Slot "io" carries 5 input bytes (offsets 0 to 4) and 8 output bytes. Slot "aux" puts its byte
  // at offset 5, so the input data ends before the status bytes.
  return {{"io",
           {{"word", VX_DTYPE_UINT16, 16, 0}, {"bytes", VX_DTYPE_UINT8, 24, 2}},
           {{"int32", VX_DTYPE_INT32, 32, 0}, {"real", VX_DTYPE_REAL32, 32, 4}},
           {{"p32", VX_DTYPE_INT32, 32, 0, {0x11, 0x22, 0x33, 0x44}}, {"p16", VX_DTYPE_UINT16, 16, 4, {0x34, 0x12}}}},
          {"aux", {{"byte", VX_DTYPE_UINT8, 8, 5}}, {}, {}}};
}

// Each modules entry is module id, submodule id, the count of param_indices, then the record
// indices. They pair in order with the slot's parameters, so record 100 is parameter 0 (p32) and
// 101 is parameter 1 (p16).
vx_profinet_config_t standard_config() {
  vx_profinet_config_t c;
  c.vendor_id = 0x0F2A;
  c.device_id = 0x0001;
  c.dap_module_id = 0x1;
  c.dap_identity_submodule_id = 0x1;
  c.dap_interface_submodule_id = 0x8000;
  c.dap_port_1_submodule_id = 0x8001;
  c.dap_port_2_submodule_id = 0x8002;
  // 32 units of 31.25 us, as the configuration log reports.
  // MinDeviceIntervalOutsideTheStackRangeIsRefused uses 0 and 5000 as values the stack refuses.
  c.min_device_interval = 32;
  c.default_station_name = "vexa-dev";
  c.order_id = "VX-1";
  c.sw_revision_prefix = 'V';
  // Entry 0 has module 0x10 and submodule 0x11 with two records. Entry 1 has 0x20 and 0x21 with
  // none.
  c.modules = {{0x10, 0x11, 2, {100, 101}}, {0x20, 0x21, 0, {}}};
  c.n_modules = 2;
  // Device slot i uses modules[slot_modules[i]] and appears to the controller as PROFINET slot i +
  // 1. Slot 0 is the DAP.
  c.slot_modules = {0, 1};
  c.n_slot_modules = 2;
  return c;
}

// Runs the adapter on the core's real model and images. pul_thread is never started: the test
// drives the PUL through pump() and moves time only by advancing clock_.
class ProfinetOnCore : public AdaptersTest {
 protected:
  void SetUp() override {
    AdaptersTest::SetUp();
    // Messages left in the core's queue would otherwise show up in this test's take_messages().
    drain_messages();
  }
  void TearDown() override {
    // The adapter is destroyed first, while the handle behind port_ is still set in the core. Only
    // then is the handle detached and the queue emptied for the next test.
    adapter_.reset();
    vx_core_set_adapter(nullptr);
    drain_messages();
    AdaptersTest::TearDown();
  }

  static void drain_messages() {
    // At most 64 messages. get_message returns a negative value once the queue is empty.
    vx_message_t m;
    for (int i = 0; i < 64 && vx::core().get_message(m) >= 0; ++i) {
    }
  }
  static std::vector<vx_message_t> take_messages() {
    // Same bound and stop as drain_messages, but keeps the messages in arrival order.
    std::vector<vx_message_t> out;
    vx_message_t m;
    for (int i = 0; i < 64 && vx::core().get_message(m) >= 0; ++i) out.push_back(m);
    return out;
  }

  // The device and its bus configuration in the model, then what
  // activation does before the adapter's start (sizes, parameter image,
  // images, CONFIGURED); the host counts as connected.
  void build(const std::vector<SlotSpec>& slots, vx_profinet_config_t config) {
    // The device gets one slot per SlotSpec. Each ASSERT ends build early, and the caller's own
    // ASSERT/EXPECT then fails on the missing model.
    const vx_device_cfg_t d = device_cfg(static_cast<uint16_t>(slots.size()), "vexa PN");
    ASSERT_EQ(vx_add_device(&d), 0);
    for (size_t i = 0; i < slots.size(); ++i) {
      const SlotSpec& s = slots[i];
      const auto slot = static_cast<uint16_t>(i);
      const vx_slot_cfg_t cfg =
          slot_cfg(bits_of(s.inputs), bits_of(s.outputs), static_cast<uint16_t>(s.inputs.size()),
                   static_cast<uint16_t>(s.outputs.size()), static_cast<uint16_t>(s.params.size()), s.name);
      ASSERT_EQ(vx_add_slot(slot, &cfg), 0);
      for (size_t k = 0; k < s.inputs.size(); ++k) {
        const vx_signal_t sig =
            signal(s.inputs[k].name, s.inputs[k].datatype, s.inputs[k].bitlength, s.inputs[k].offset);
        ASSERT_EQ(vx_add_input_signal(slot, static_cast<uint16_t>(k), &sig), 0);
      }
      for (size_t k = 0; k < s.outputs.size(); ++k) {
        const vx_signal_t sig =
            signal(s.outputs[k].name, s.outputs[k].datatype, s.outputs[k].bitlength, s.outputs[k].offset);
        ASSERT_EQ(vx_add_output_signal(slot, static_cast<uint16_t>(k), &sig), 0);
      }
      for (size_t j = 0; j < s.params.size(); ++j) {
        const ParamSpec& p = s.params[j];
        const vx_param_t par = param(p.name, p.datatype, p.bitlength, p.offset, p.value);
        ASSERT_EQ(vx_add_param(slot, static_cast<uint16_t>(j), &par), 0);
      }
    }
    // The PROFINET configuration is stored as the bus configuration's variant member.
    // stored_config() reads it back from there, not from the caller's copy.
    auto bus = std::make_unique<vx_busconf_t>();
    bus->bustype = VX_BUSTYPE_PROFINET;
    bus->member = std::move(config);
    ASSERT_EQ(vx_add_bus_config(std::move(bus)), 0);
    const vx_device_t* device = vx_stored_device();
    // Sizes must exist before the parameter image and the adapter images. The adapter's input_size
    // and output_size in configure() come from handle_ as filled here.
    vx_image_sizes_compute(device);
    std::vector<uint8_t> params = vx_param_image_create(device);
    // The parameter image is empty when no slot has parameters. Defaults are written only when it
    // is not empty.
    if (!params.empty()) {
      ASSERT_EQ(vx_param_defaults_init(params, device), 0);
    }
    vx_core_set_param_image(std::move(params));
    vx_adapter_images_create(&handle_, &images_, 0, 0);
    vx_core_set_adapter(&handle_);
    // CONFIGURED comes before CONNECTED, the order activation uses. After this the host counts as
    // connected.
    vx_core_set_status(VX_STATUS_CONFIGURED);
    vx_core_set_status(VX_STATUS_CONNECTED);
    // Events and log lines from building are dropped, so tests see only what the adapter produces.
    vx::core().take_events();
    LogCapture::take();
  }

  const vx_profinet_config_t& stored_config() const {
    // std::get throws if the stored bus configuration holds another alternative.
    return std::get<vx_profinet_config_t>(vx_stored_busconf()->member);
  }

  // The adapter on the stored device, configured on `interfaces`.
  int configure(const std::string& interfaces = "eth0") {
    // Each call builds a fresh adapter that replaces the previous one. The adapter reads the
    // stored device and configuration, uses port_ to reach the core, and takes the image sizes
    // from handle_.
    adapter_ = std::make_unique<vx::profinet::Adapter>(*vx_stored_device(), stored_config(), port_, handle_.input_size,
                                                       handle_.output_size, persistence_, system_port_);
    // Returns 0 on success and -1 on refusal. InterfaceList checks what is printed to stdout and
    // logged in each case.
    return adapter_->configure(interfaces);
  }
  void start(const std::string& interfaces = "eth0") {
    ASSERT_EQ(configure(interfaces), 0);
    // clock_ is the FakeClock, so the stack's timers run only when pump_until advances it.
    ASSERT_EQ(adapter_->start(true, clock_), 0);
    vx::core().take_events();
    LogCapture::take();
  }

  // The simulated controller attached to the PUL's stack. It exists only after configure() has
  // succeeded.
  orvo::Controller& controller() { return adapter_->pul().stack->controller(); }

  // pul_thread's work: every pending event, one at a time.
  void pump() {
    // Timeout 0, so each call handles at most one pending event and returns false when none is
    // left. The loop stops there or after 16 events.
    for (int k = 0; k < 16 && pul_handle_one_event(&adapter_->pul(), 0); ++k) {
    }
  }
  // The pending events, then 1 ms ticks with their events, until `done`
  // (at most 5 s of the clock).
  bool pump_until(const std::function<bool()>& done) {
    // 5000 steps of 1 ms give 5 s of FakeClock time. done() is checked after each pump and before
    // the clock moves, and once more after the last step.
    for (int i = 0; i < 5000; ++i) {
      pump();
      if (done()) return true;
      clock_.advance(1'000'000);
    }
    return done();
  }
  // Two whole data exchanges from now on.
  void pump_cycles() {
    // Counts updates of slot 1 subslot 1 as the controller sees them. It needs a running
    // connection, since read_inputs must return a value. Waiting for two updates makes sure at
    // least one exchange starts after any data set just before the call.
    const uint32_t before = controller().read_inputs(1, 1)->updates;
    ASSERT_TRUE(pump_until([&] { return controller().read_inputs(1, 1)->updates >= before + 2; }));
  }

  // What a controller expects of the stored device.
  std::vector<orvo::ExpectedSubmodule> expected() const {
    // The DAP's identity, interface and first-port subslots (1, 0x8000, 0x8001), all without I/O.
    // Port 2's submodule is not listed.
    const vx_profinet_config_t& c = stored_config();
    std::vector<orvo::ExpectedSubmodule> list = {
        {0, 1, c.dap_module_id, c.dap_identity_submodule_id, orvo::Direction::kNoIo, 0, 0},
        {0, 0x8000, c.dap_module_id, c.dap_interface_submodule_id, orvo::Direction::kNoIo, 0, 0},
        {0, 0x8001, c.dap_module_id, c.dap_port_1_submodule_id, orvo::Direction::kNoIo, 0, 0}};
    const vx_device_t* device = vx_stored_device();
    // At most four data slots, matching the four that FiveSlotsRunFourOfThem can plug.
    for (uint16_t i = 0; i < device->n_slots && i < 4; ++i) {
      const vx_slot_t& s = device->slots[i];
      const vx_profinet_module_t& m = c.modules[c.slot_modules[i]];
      // Bits are rounded up to bytes: 40 bits give 5 bytes, 8 give 1 and 0 give 0. Direction is 1
      // for input plus 2 for output, so "io" gives 3 and "aux" gives 1.
      const auto in = static_cast<uint16_t>((s.input_bitlength + 7) / 8);
      const auto out = static_cast<uint16_t>((s.output_bitlength + 7) / 8);
      const auto dir = static_cast<orvo::Direction>((in != 0 ? 1 : 0) | (out != 0 ? 2 : 0));
      list.push_back({static_cast<uint16_t>(i + 1), 1, m.module_id, m.submodule_id, dir, in, out});
    }
    return list;
  }

  // Connect, parameterisation end, application ready, confirmation: RUNNING.
  void connect() {
    // The steps must come in this order. prm_end needs an accepted connect, application ready
    // comes from the adapter only through pumped events, and RUNNING is set once the controller
    // confirms it.
    const orvo::ConnectOutcome outcome = controller().connect(expected());
    ASSERT_TRUE(outcome.accepted);
    ASSERT_EQ(controller().prm_end(), 0);
    ASSERT_TRUE(pump_until([&] { return controller().application_ready_received(); }));
    ASSERT_EQ(controller().ccontrol_confirm(), 0);
    ASSERT_NE(vx::core().status() & VX_STATUS_RUNNING, 0u);
    // The data status includes Run, so outputs flow.
    // ControllerStopSetsOutputsToZeroAndTellsTheHost clears that bit.
    ASSERT_EQ(controller().data_status(orvo::kDataStatusPrimary | orvo::kDataStatusValid | orvo::kDataStatusRun |
                                       orvo::kDataStatusNormal),
              0);
  }

  vx_adapter_t handle_;
  vx_adapter_images_t images_;
  // The adapter's way into the core goes through handle_, which build() also sets as the core's
  // adapter.
  vx::ProcessCorePort port_{&handle_};
  FakePersistence persistence_;
  FakeSystemPort system_port_;
  vexa::plat::FakeClock clock_;
  std::unique_ptr<vx::profinet::Adapter> adapter_;
};

// Number of subslots in the slot whose plugged flag is set.
size_t plugged_subslots(const pul_slot_t& slot) {
  return static_cast<size_t>(
      std::count_if(slot.subslots.begin(), slot.subslots.end(), [](const pul_subslot_t& s) { return s.plugged; }));
}

TEST_F(ProfinetOnCore, InterfaceList) {
  // 39 characters is one more than the 38 that is accepted. The adapter refuses it with only a log
  // error and prints nothing of its own.
  const std::string long_name(39, 'n');
  const std::string longest(38, 'n');
  const struct {
    std::string text;
    bool ok;
    std::string printed;
    uint8_t ports;
    // The netif entries are the main interface and then one per port. A single name serves both as
    // the main interface and as port 1.
    std::vector<std::string> netifs;  // main, port 1, port 2
  } cases[] = {
      {"eth0", true, "", 1, {"eth0", "eth0"}},
      {"br0,eth1,eth2", true, "", 2, {"br0", "eth1", "eth2"}},
      {longest, true, "", 1, {longest, longest}},
      {"eth0,eth1",
       false,
       "Error: It is illegal to give 2 interface names. Use 1, or one more than the number of physical "
       "interfaces.\n",
       0,
       {}},
      {"a,b,c,d",
       false,
       "Error: You have given 4 interface names, but max is 3 as ORVO_MAX_PHYSICAL_PORTS is 2.\n",
       0,
       {}},
      {"", false, "Error: Zero length network interface name.\n", 0, {}},
      {"a,,c", false, "Error: Zero length network interface name (1).\n", 0, {}},
      {",b,c", false, "Error: Zero length network interface name (0).\n", 0, {}},
      {long_name, false, "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    build(standard_slots(), standard_config());
    StdoutCapture out;
    const int result = configure(c.text);
    const std::string printed = out.finish();
    if (c.ok) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(printed, "");
      const orvo::Config& sc = adapter_->stack_config();
      EXPECT_EQ(sc.num_physical_ports, c.ports);
      EXPECT_EQ(sc.main_netif_name, c.netifs[0]);
      for (size_t p = 0; p < c.ports; ++p) EXPECT_EQ(sc.ports[p].netif_name, c.netifs[p + 1]);
      EXPECT_EQ(sc.ports[0].default_mau_type, 0x0010);
      EXPECT_EQ(sc.ip_addr, 0xC0A80002u);
      // Identity, interface and one subslot per port.
      EXPECT_EQ(plugged_subslots(adapter_->pul().slots[0]), 2u + c.ports);
      const std::vector<LogLine> log = LogCapture::take();
      ASSERT_GE(log.size(), 6u);
      EXPECT_EQ(log[0], info("Profinet configuration\n"));
      // The interface list is the sixth line of the configuration log, as in
      // ConfigurationLogAndStackConfiguration.
      EXPECT_EQ(log[5], info("  Network interfaces:   " + c.text + "\n"));
    } else {
      EXPECT_EQ(result, -1);
      // Every refusal ends with the same two lines after its own message, if it has one.
      EXPECT_EQ(printed, c.printed + "Failed to init netifs\nAborting application\n");
      // An empty printed message marks the over-long name, whose reason is only logged.
      if (c.printed.empty()) {
        const std::vector<LogLine> log = LogCapture::take();
        EXPECT_NE(
            std::find(log.begin(), log.end(),
                      error("Profinet - Network interface name \"" + c.text + "\" is longer than 38 characters\n")),
            log.end());
      }
    }
    adapter_.reset();
    fresh();
    vx_core_set_adapter(nullptr);
  }
}

TEST_F(ProfinetOnCore, ConfigurationLogAndStackConfiguration) {
  vx_profinet_config_t config = standard_config();
  // 27 characters. The log shows it whole, but im0.order_id keeps the first 20.
  config.order_id = "ORDER-ID-LONGER-THAN-TWENTY";
  config.sw_revision_functional_enhancement = 2;
  config.sw_revision_bug_fix = 3;
  config.sw_revision_internal_change = 4;
  config.hw_revision = 7;
  config.profile_id = 0x3A00;
  // The three revision numbers and the prefix 'V' come out in the log as "2.3.4 V".
  build(standard_slots(), config);
  ASSERT_EQ(configure("eth0"), 0);
  const std::vector<LogLine> log = LogCapture::take();
  // Only the first 16 log lines are compared; later lines may differ freely.
  const std::vector<LogLine> head(log.begin(), log.begin() + std::min<size_t>(log.size(), 16));
  EXPECT_EQ(head,
            (std::vector<LogLine>{
                info("Profinet configuration\n"), info("  Orvo version:        1.0.1\n"),
                info("  Max number of slots:  5 (incl slot for DAP module)\n"),
                info("  PUL log level:        4 (range DEBUG=0 to FATAL=4)\n"), info("  Max number of ports:  2\n"),
                info("  Network interfaces:   eth0\n"), info("  Default station name: vexa-dev\n"),
                info("  Min device interval:  32 (in units of 31.25 us)\n"), info("  Vendor ID:            0x0F2A\n"),
                info("  Device ID:            0x0001\n"), info("  Product name:         vexa PN\n"),
                info("  Order ID:             ORDER-ID-LONGER-THAN-TWENTY\n"), info("  Profile ID:           0x3A00\n"),
                info("  Profile specific type:0x0000\n"), info("  Software revision:    2.3.4 V\n"),
                info("  Hardware revision:    7\n")}));
  const orvo::Config& sc = adapter_->stack_config();
  EXPECT_EQ(sc.im0.order_id, "ORDER-ID-LONGER-THAN");
  EXPECT_EQ(sc.im0.serial_number, "SN-1");
  EXPECT_EQ(sc.im0.supported, 0x000E);
  // The vendor id and then the device id, each most significant byte first.
  EXPECT_EQ(sc.device_id, (std::array<uint8_t, 4>{0x0F, 0x2A, 0x00, 0x01}));
  EXPECT_EQ(sc.oem_device_id, sc.device_id);
  EXPECT_EQ(sc.station_name, "vexa-dev");
  EXPECT_EQ(sc.product_name, "vexa PN");
  EXPECT_EQ(sc.im2_date, "2022-06-23 07:53");
  // The PUL log level is a global the configuration sets; the log reports the same value 4.
  EXPECT_EQ(pul_log_level.load(), 4);
}

TEST_F(ProfinetOnCore, MinDeviceIntervalOutsideTheStackRangeIsRefused) {
  for (const uint16_t interval : {uint16_t{0}, uint16_t{5000}}) {
    SCOPED_TRACE(interval);
    vx_profinet_config_t config = standard_config();
    config.min_device_interval = interval;
    // The model builds fine; the refusal comes from the stack, and configure() returns -1 with the
    // text on stdout.
    build(standard_slots(), config);
    StdoutCapture out;
    EXPECT_EQ(configure(), -1);
    EXPECT_EQ(out.finish(), "Failed to initialize Orvo.\nAborting Profinet adapter\n");
    adapter_.reset();
    fresh();
    vx_core_set_adapter(nullptr);
  }
}

TEST_F(ProfinetOnCore, FiveSlotsRunFourOfThem) {
  std::vector<SlotSpec> slots;
  vx_profinet_config_t config = standard_config();
  config.modules.clear();
  config.slot_modules.clear();
  const char* names[] = {"s0", "s1", "s2", "s3", "s4"};
  for (uint16_t i = 0; i < 5; ++i) {
    slots.push_back({names[i], {{"in", VX_DTYPE_UINT8, 8, i}}, {}, {}});
    // Slot i uses module 0x10 * (i + 1) and submodule one higher, so the fifth slot's ids are 0x50
    // and 0x51.
    config.modules.push_back({0x10u * (i + 1), 0x10u * (i + 1) + 1, 0, {}});
    config.slot_modules.push_back(i);
  }
  config.n_modules = 5;
  config.n_slot_modules = 5;
  build(slots, config);
  // configure() still succeeds: the slot that does not fit is logged as an error for both its
  // module and its submodule, and left out.
  ASSERT_EQ(configure(), 0);
  std::vector<LogLine> errors;
  for (const LogLine& line : LogCapture::take()) {
    if (line.level == LOG_ERROR) errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<LogLine>{error("Profinet - Failed to plug 0x0050 \"s4\" into slot 5\n"),
                                          error("Profinet - Failed to plug 0x0051 \"s4\" into slot 5 subslot 1\n")}));
  for (uint16_t s = 1; s <= 4; ++s) {
    EXPECT_TRUE(adapter_->pul().slots[s].plugged);
    EXPECT_EQ(adapter_->pul().slots[s].module_id, 0x10u * s);
  }
  ASSERT_EQ(adapter_->start(true, clock_), 0);
  // The four slots exchange data.
  vx_set_inputs(Bytes{1, 2, 3, 4, 5, 1, 1, 1, 1, 1});
  const orvo::ConnectOutcome outcome = controller().connect(expected());
  ASSERT_TRUE(outcome.accepted);
  ASSERT_EQ(controller().prm_end(), 0);
  ASSERT_TRUE(pump_until([&] { return controller().application_ready_received(); }));
  ASSERT_EQ(controller().ccontrol_confirm(), 0);
  pump_cycles();
  for (uint16_t s = 1; s <= 4; ++s) EXPECT_EQ(controller().read_inputs(s, 1)->data, Bytes{static_cast<uint8_t>(s)});
}

TEST_F(ProfinetOnCore, SlotsSharingAModulesEntry) {
  vx_profinet_config_t config = standard_config();
  // Both slots use entry 1 (0x20/0x21) with equal sizes, which is allowed.
  config.slot_modules = {1, 1};
  std::vector<SlotSpec> slots = {{"first", {{"a", VX_DTYPE_UINT8, 8, 0}}, {}, {}},
                                 {"second", {{"b", VX_DTYPE_UINT8, 8, 1}}, {}, {}}};
  build(slots, config);
  ASSERT_EQ(configure(), 0);
  for (uint16_t s = 1; s <= 2; ++s) {
    EXPECT_EQ(adapter_->pul().slots[s].module_id, 0x20u);
    EXPECT_EQ(adapter_->pul().slots[s].subslots[0].submodule_id, 0x21u);
  }
  pul_module_info_t module;
  // A lookup by ids returns the first slot that uses them, so the name is "first". Its submodule
  // has direction 1 (input) and one input byte.
  ASSERT_EQ(adapter_->get_module_cfg(0, 0x20, &module), 0);
  EXPECT_STREQ(module.name, "first");
  pul_submodule_info_t sub;
  ASSERT_EQ(adapter_->get_submodule_cfg(0, 0x20, 0x21, &sub), 0);
  EXPECT_STREQ(sub.name, "first");
  EXPECT_EQ(sub.direction, 1u);
  EXPECT_EQ(sub.input_length, 1u);
}

// A controller (and a GSDML file) knows one size per module and submodule id:
// slots that share the ids with other sizes are refused at the start.
TEST_F(ProfinetOnCore, SlotsSharingIdsWithOtherSizesAreRefused) {
  const struct {
    const char* what;
    std::vector<uint16_t> slot_modules;
    std::vector<vx_profinet_module_t> modules;
  } cases[] = {
      {"one entry", {1, 1}, standard_config().modules},
      {"two entries with the same ids", {0, 1}, {{0x20, 0x21, 0, {}}, {0x20, 0x21, 0, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vx_profinet_config_t config = standard_config();
    config.slot_modules = c.slot_modules;
    config.modules = c.modules;
    // "byte" has 1 input byte and none out; "word" has 2 in and 1 out. Sharing ids with those
    // sizes is refused in both cases.
    build({{"byte", {{"a", VX_DTYPE_UINT8, 8, 0}}, {}, {}},
           {"word", {{"b", VX_DTYPE_UINT16, 16, 1}}, {{"c", VX_DTYPE_UINT8, 8, 0}}, {}}},
          config);
    // vx_profinet_start returns nullptr on refusal and logs exactly the reason and the fatal line.
    EXPECT_EQ(vx_profinet_start(vx_stored_device(), vx_stored_busconf(), {}, vexa::plat::RealClock::instance()), nullptr);
    EXPECT_EQ(LogCapture::take(),
              (std::vector<LogLine>{
                  error("Profinet - Slots 0 \"byte\" and 1 \"word\" share module 0x20 submodule 0x21 but differ in "
                        "size (inputs 1 and 2 bytes, outputs 0 and 1 bytes)\n"),
                  fatal("Failed to configure Profinet. Aborting configuration\n")}));
    fresh();
    vx_core_set_adapter(nullptr);
  }
}

// Configurations that do not fit the device are refused at the start,
// before anything reads past a list or an image.
TEST_F(ProfinetOnCore, MalformedConfigurationsAreRefused) {
  const struct {
    const char* what;
    std::function<void(vx_profinet_config_t&)> change_config;
    std::function<void(vx_device_t&)> change_device;
    std::string line;
  } cases[] = {
      {"too few slot_modules",
       [](vx_profinet_config_t& c) {
         c.slot_modules = {0};
         c.n_slot_modules = 1;
       },
       nullptr, "Profinet - The device has 2 slots but slot_modules has only 1 entries\n"},
      {"index outside modules",
       [](vx_profinet_config_t& c) {
         c.slot_modules = {0, 2};
       },
       nullptr, "Profinet - Slot 1 \"aux\" uses modules entry 2, but there are only 2 entries\n"},
      {"too few param_indices",
       [](vx_profinet_config_t& c) {
         c.modules[0].param_indices = {100};
         c.modules[0].n_param_indices = 1;
       },
       nullptr, "Profinet - Slot 0 \"io\" has 2 parameters but its modules entry has only 1 param_indices\n"},
      {"input outside the image", nullptr, [](vx_device_t& d) { d.slots[1].inputs[0].frame_offset = 60000; },
       "Profinet - Slot 1 \"aux\" input signal 0 does not fit in the input image\n"},
      {"output outside the image", nullptr, [](vx_device_t& d) { d.slots[0].outputs[1].frame_offset = 7; },
       "Profinet - Slot 0 \"io\" output signal 1 does not fit in the output image\n"},
      {"input data running past the image", nullptr, [](vx_device_t& d) { d.slots[0].inputs[0].frame_offset = 5; },
       "Profinet - Slot 0 \"io\" input data does not fit in the input image\n"},
  };
  // change_config runs before build, which stores its copy. change_device alters the stored device
  // after image sizes were computed, so the offsets no longer fit those sizes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vx_profinet_config_t config = standard_config();
    if (c.change_config) c.change_config(config);
    build(standard_slots(), config);
    if (c.change_device) c.change_device(*vx_stored_device());
    EXPECT_EQ(vx_profinet_start(vx_stored_device(), vx_stored_busconf(), {}, vexa::plat::RealClock::instance()), nullptr);
    EXPECT_EQ(LogCapture::take(),
              (std::vector<LogLine>{error(c.line), fatal("Failed to configure Profinet. Aborting configuration\n")}));
    fresh();
    vx_core_set_adapter(nullptr);
  }
}

TEST_F(ProfinetOnCore, CyclicDataInProfinetByteOrderWithIops) {
  build(standard_slots(), standard_config());
  start();
  connect();
  const uint16_t in_status = vx_device_status_offset(vx_stored_device(), 0, VX_DIRECTION_INPUT);
  ASSERT_EQ(vx_core_input_sizes().whole, in_status + 3);
  // UINT16 0x1234 and UINT8[3]; slot 1's byte with its status bit clear.
  Bytes frame = {0x34, 0x12, 0x0A, 0x0B, 0x0C, 0x77};
  frame.resize(in_status, 0);
  // These are the three bytes from the status offset onward. The last one decides aux's IOPS:
  // 0xFE, with its low bit clear, gives BAD, and 0x01 gives GOOD.
  frame.insert(frame.end(), {0x01, 0x01, 0xFE});
  vx_set_inputs(frame);
  // One output buffer of 8 bytes for slot 1 subslot 1: the INT32 0x01020304 and then the REAL32,
  // each most significant byte first as PROFINET sends them.
  ASSERT_EQ(controller().set_outputs(1, 1, {0x01, 0x02, 0x03, 0x04, 0x3F, 0x80, 0x00, 0x00}, orvo::kIoxsGood), 0);
  pump_cycles();

  const std::optional<orvo::InputSnapshot> io = controller().read_inputs(1, 1);
  ASSERT_TRUE(io);
  // The UINT16 is swapped to 0x12 0x34, while UINT8 elements stay in place.
  EXPECT_EQ(io->data, (Bytes{0x12, 0x34, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(io->iops, orvo::kIoxsGood);
  const std::optional<orvo::InputSnapshot> aux = controller().read_inputs(2, 1);
  ASSERT_TRUE(aux);
  EXPECT_EQ(aux->data, Bytes{0x77});
  // The data still reaches the controller when the provider status is BAD.
  EXPECT_EQ(aux->iops, orvo::kIoxsBad);

  // INT32 and REAL32 (1.0f) reversed into the image; both status bytes 1.
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x01, 0x01}));

  // Status bit set again: GOOD.
  frame.back() = 0x01;
  vx_set_inputs(frame);
  pump_cycles();
  EXPECT_EQ(controller().read_inputs(2, 1)->iops, orvo::kIoxsGood);
}

// Bytes that form no whole element (a 1-bit UINT8, the third byte of a
// 24-bit UINT16) move as they are, both ways and in records; the whole
// elements before them are swapped.
TEST_F(ProfinetOnCore, BytesOfNoWholeElementMoveUnswapped) {
  vx_profinet_config_t config = standard_config();
  config.slot_modules = {0};
  config.n_slot_modules = 1;
  // One slot only; slot_modules is cut to one entry so it matches the device.
  build({{"odd",
          {{"flag", VX_DTYPE_UINT8, 1, 0}, {"tail", VX_DTYPE_UINT16, 24, 1}},
          {{"flag", VX_DTYPE_UINT8, 1, 0}, {"tail", VX_DTYPE_UINT16, 24, 1}},
          {{"pflag", VX_DTYPE_UINT8, 1, 0, {0x01}}, {"ptail", VX_DTYPE_UINT16, 24, 1, {0x34, 0x12, 0x56}}}}},
        config);
  start();
  connect();
  // The flag 0x01, then the tail 0x1234 least significant first and its third byte 0x56, then two
  // status bytes of 1.
  vx_set_inputs(Bytes{0x01, 0x34, 0x12, 0x56, 0x01, 0x01});
  ASSERT_EQ(controller().set_outputs(1, 1, {0x01, 0xAB, 0xCD, 0xEF}, orvo::kIoxsGood), 0);
  pump_cycles();
  const std::optional<orvo::InputSnapshot> in = controller().read_inputs(1, 1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, (Bytes{0x01, 0x12, 0x34, 0x56}));
  EXPECT_EQ(in->iops, orvo::kIoxsGood);
  // The controller's AB CD EF becomes CD AB EF: the first two bytes form the one whole UINT16, and
  // EF moves unchanged.
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x01, 0xCD, 0xAB, 0xEF, 0x01, 0x01}));

  // Records 100 and 101 are pflag and ptail. A read must ask for exactly the parameter's byte
  // count, 1 and 3 here.
  EXPECT_EQ(controller().read_record(1, 1, 100, 1).data, Bytes{0x01});
  EXPECT_EQ(controller().read_record(1, 1, 101, 3).data, (Bytes{0x12, 0x34, 0x56}));
  ASSERT_EQ(controller().write_record(1, 1, 101, {0xAB, 0xCD, 0xEF}).status, 0);
  vx_binary_t value;
  ASSERT_EQ(vx_get_param(0, 1, &value), 0);
  EXPECT_EQ(value, (Bytes{0xCD, 0xAB, 0xEF}));
}

// The host copies whole images while pul_thread converts: the controller's
// data and the host's outputs each come from one frame, never two halves.
TEST_F(ProfinetOnCore, ConversionsNeverMixTwoHostFrames) {
  // 2048 bits make 256 bytes each way, enough for a copy to be interrupted part-way through.
  build({{"wide", {{"in", VX_DTYPE_UINT8, 2048, 0}}, {{"out", VX_DTYPE_UINT8, 2048, 0}}, {}}}, standard_config());
  start();
  const size_t in_whole = vx_core_input_sizes().whole;
  std::atomic<bool> stop{false};
  std::atomic<int> torn_outputs{0};
  Worker host([&] {
    // All but the last byte carry n, and the last byte stays 1. A frame copied whole therefore has
    // 256 equal data bytes.
    Bytes frame(in_whole, 1);
    for (uint32_t n = 0; n < 200000 && !stop.load(); ++n) {
      std::fill(frame.begin(), frame.end() - 1, static_cast<uint8_t>(n));
      vx_set_inputs(frame);
      const Bytes out = vx_get_outputs();
      // Only the first 256 output bytes are data; a mix of two conversions shows up as differing
      // bytes.
      if (std::adjacent_find(out.begin(), out.begin() + 256, std::not_equal_to<>()) != out.begin() + 256) {
        ++torn_outputs;
      }
    }
  });
  int torn_inputs = 0;
  // This thread does pul_thread's side: it reads slot 1 subslot 1's input buffer, checks that its
  // bytes are all equal, and fills the output buffer with one value before passing it back. Both
  // loops have fixed bounds, and stop ends the host early.
  for (int i = 0; i < 20000 && !host.done(); ++i) {
    uint16_t length = 0;
    uint8_t iops = 0;
    const uint8_t* data = adapter_->get_input_buffer(1, 1, 0x11, &length, &iops);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(length, 256u);
    if (std::adjacent_find(data, data + length, std::not_equal_to<>()) != data + length) ++torn_inputs;
    uint8_t* out = adapter_->get_output_buffer(1, 1, 0x11, &length);
    ASSERT_NE(out, nullptr);
    std::fill(out, out + length, static_cast<uint8_t>(i));
    adapter_->set_outputs(1, 1, 0x11, true);
  }
  stop = true;
  ASSERT_TRUE(host.wait());
  EXPECT_EQ(torn_inputs, 0);
  EXPECT_EQ(torn_outputs.load(), 0);
}

TEST_F(ProfinetOnCore, ControllerStopSetsOutputsToZeroAndTellsTheHost) {
  build(standard_slots(), standard_config());
  start();
  connect();
  ASSERT_EQ(controller().set_outputs(1, 1, {1, 2, 3, 4, 5, 6, 7, 8}, orvo::kIoxsGood), 0);
  pump_cycles();
  // Each 4-byte value is reversed, followed by both status bytes of 1.
  ASSERT_EQ(vx_get_outputs(), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 1, 1}));
  // Clears the events of the exchange, so the check at the end sees only what the stop raised.
  vx::core().take_events();
  // The Run bit is left out: the controller goes to STOP.
  ASSERT_EQ(controller().data_status(orvo::kDataStatusPrimary | orvo::kDataStatusValid | orvo::kDataStatusNormal), 0);
  // All 10 bytes are zeroed, the status bytes included.
  EXPECT_EQ(vx_get_outputs(), Bytes(10, 0));
  EXPECT_NE(vx::core().take_events() & VX_EVENT_NEW_OUTPUTS, 0u);
}

TEST_F(ProfinetOnCore, SignalLedTellsTheHostEveryThirdTime) {
  build(standard_slots(), standard_config());
  start();
  // Six indications and six ignored false calls. Only the third and sixth reach the host, as two
  // messages and two log lines.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(controller().signal_led(true), 0);
    ASSERT_EQ(controller().signal_led(false), 0);  // ignored
  }
  const std::vector<vx_message_t> messages = take_messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const vx_message_t& m : messages) {
    EXPECT_EQ(m.id, VX_MESSAGE_ID_PROFINET_SIGNAL_LED);
    EXPECT_EQ(m.error, 0u);
  }
  const std::vector<LogLine> log = LogCapture::take();
  EXPECT_EQ(std::count(log.begin(), log.end(), info("Profinet signal LED indication\n")), 2);
}

TEST_F(ProfinetOnCore, ParameterRecords) {
  build(standard_slots(), standard_config());
  start();
  connect();
  // Messages from connecting would otherwise be counted in the checks below.
  drain_messages();

  // Reads in PROFINET order.
  orvo::RecordOutcome read = controller().read_record(1, 1, 100, 4);
  ASSERT_EQ(read.status, 0);
  // p32's default 0x44332211, stored least significant first, is read most significant first.
  EXPECT_EQ(read.data, (Bytes{0x44, 0x33, 0x22, 0x11}));
  read = controller().read_record(1, 1, 101, 2);
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.data, (Bytes{0x12, 0x34}));

  // One byte more than the parameter: refused, nothing for the host.
  read = controller().read_record(1, 1, 100, 5);
  EXPECT_NE(read.status, 0);
  EXPECT_EQ(read.result, (orvo::Result{0xDE, 0x80, 0xA0, 0x00}));
  EXPECT_TRUE(take_messages().empty());

  // An index no slot lists.
  orvo::RecordOutcome write = controller().write_record(1, 1, 999, {1, 2, 3, 4});
  EXPECT_NE(write.status, 0);
  EXPECT_EQ(write.result, (orvo::Result{0xDF, 0x80, 0xA1, 0x00}));
  std::vector<vx_message_t> messages = take_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, VX_MESSAGE_ID_ERROR);
  EXPECT_EQ(messages[0].error, VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX);

  // INT32 written most significant byte first, stored least significant first.
  vx::core().take_events();
  // 0x00000102 arrives most significant first. The host sees the device's parameter index 0 in
  // slot 0, not record 100.
  write = controller().write_record(1, 1, 100, {0x00, 0x00, 0x01, 0x02});
  ASSERT_EQ(write.status, 0);
  vx_binary_t value;
  ASSERT_EQ(vx_get_param(0, 0, &value), 0);
  EXPECT_EQ(value, (Bytes{0x02, 0x01, 0x00, 0x00}));
  EXPECT_NE(vx::core().take_events() & VX_EVENT_PARAM_WRITTEN, 0u);
  uint16_t slot = 0xFFFF, index = 0xFFFF;
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value), 0);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(index, 0u);
  // A successful write raises the written event, but no message.
  EXPECT_TRUE(take_messages().empty());
}

TEST_F(ProfinetOnCore, RecordAccessesWithMismatchedIdsTellTheHost) {
  build(standard_slots(), standard_config());
  start();
  uint8_t* data = nullptr;
  uint16_t length = 0;
  const uint8_t bytes[4] = {};
  // Slot outside the device, wrong submodule, unlisted index.
  EXPECT_EQ(adapter_->read_param(3, 1, 0x10, 0x11, 100, &data, &length), -1);
  EXPECT_EQ(adapter_->read_param(1, 1, 0x10, 0x12, 100, &data, &length), -1);
  EXPECT_EQ(adapter_->write_param(1, 1, 0x10, 0x11, 102, bytes, 4), -1);
  // A wrong length is refused without a message.
  EXPECT_EQ(adapter_->write_param(1, 1, 0x10, 0x11, 100, bytes, 3), -1);
  const std::vector<vx_message_t> messages = take_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].error, VX_ERROR_PARAMETER_READ);
  EXPECT_EQ(messages[1].error, VX_ERROR_PARAMETER_READ);
  EXPECT_EQ(messages[2].error, VX_ERROR_PARAMETER_WRITE);
}

TEST_F(ProfinetOnCore, OneAlarmOutstandingUntilTheControllerConfirms) {
  build(standard_slots(), standard_config());
  start();
  connect();
  // Alarms take the device slot: device slot 1 ("aux") is reported as PROFINET slot 2 subslot 1,
  // with severity 2 and error type 0x0100.
  EXPECT_EQ(adapter_->add_alarm(1, vx_alarm_t{2, 0x0100}), 0);
  // Refused while the first alarm waits for the controller's confirmation, even though it is for
  // another slot.
  EXPECT_EQ(adapter_->add_alarm(0, vx_alarm_t{2, 0x0101}), -1);
  const std::vector<orvo::DeviceAlarm> alarms = controller().take_device_alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].appears);
  EXPECT_EQ(alarms[0].source.slot, 2u);
  EXPECT_EQ(alarms[0].source.subslot, 1u);
  EXPECT_EQ(alarms[0].severity, 2u);
  EXPECT_EQ(alarms[0].channel_error_type, 0x0100u);
  ASSERT_EQ(controller().confirm_device_alarm(), 0);
  // Removing succeeds once the appearing alarm has been confirmed.
  EXPECT_EQ(adapter_->remove_alarm(1, vx_alarm_t{2, 0x0100}), 0);
}

// Lost while an AR runs, or while one is still starting up (connected, not
// yet parameterised): that AR ends at once, it never reaches RUNNING, and
// no later connect is accepted.
TEST_F(ProfinetOnCore, HostLostAbortsTheConnectionForGood) {
  // running = false leaves the AR connected but without prm_end.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "starting up");
    build(standard_slots(), standard_config());
    start();
    if (running) {
      connect();
    } else {
      ASSERT_TRUE(controller().connect(expected()).accepted);
    }
    LogCapture::take();
    adapter_->host_lost();
    EXPECT_EQ(LogCapture::take(),
              std::vector<LogLine>{info("Core error indication. Disable controller connection.\n")});
    // The AR has ended at once, before any event is pumped.
    EXPECT_FALSE(controller().current_arep().has_value());
    if (!running) {
      EXPECT_NE(controller().prm_end(), 0);
      pump();
      EXPECT_FALSE(controller().application_ready_received());
      EXPECT_NE(controller().ccontrol_confirm(), 0);
    }
    // The RUNNING status bit clears once the abort's events have been pumped, within 5 s of
    // FakeClock time.
    EXPECT_TRUE(pump_until([] { return (vx::core().status() & VX_STATUS_RUNNING) == 0; }));
    // The refusal lasts for the adapter's lifetime; only a new adapter accepts a connect again.
    const orvo::ConnectOutcome again = controller().connect(expected());
    EXPECT_FALSE(again.accepted);
    adapter_.reset();
    fresh();
    vx_core_set_adapter(nullptr);
  }
}

TEST_F(ProfinetOnCore, UnknownExpectedModuleIsPluggedAndReported) {
  build(standard_slots(), standard_config());
  start();
  std::vector<orvo::ExpectedSubmodule> list = expected();
  // Entry 4 is slot 2 subslot 1 (after the three DAP entries and slot 1). It now expects an id the
  // configuration does not have.
  list[4] = {2, 1, 0x99, 0x98, orvo::Direction::kInput, 1, 0};
  ASSERT_TRUE(controller().connect(list).accepted);
  // The connect is still accepted. The PUL plugs the expected module under the name "unknown", and
  // the host gets an invalid module id error.
  EXPECT_TRUE(adapter_->pul().slots[2].plugged);
  EXPECT_EQ(adapter_->pul().slots[2].module_id, 0x99u);
  EXPECT_STREQ(adapter_->pul().slots[2].name, "unknown");
  const std::vector<vx_message_t> messages = take_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].id, VX_MESSAGE_ID_ERROR);
  EXPECT_EQ(messages[0].error, VX_ERROR_INVALID_PROFINET_MODULE_ID);
}

}  // namespace
}  // namespace vexa::test
