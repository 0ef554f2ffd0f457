// The Profinet utility layer on the real Orvo stack, driven from the
// controller simulator's side, with recording application callbacks. Most
// tests run without pul_thread on a FakeClock: the test moves time (the
// 1 ms timer fires on the way) and lets pul_handle_one_event work off the
// events.
#include "adapters/profinet/pul.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_clock.h"
#include "stacks/orvo/orvo_sim.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/threads.h"

namespace {

using orvo::Direction;
using orvo::ExpectedSubmodule;
using orvo::Result;

// Module and submodule ids that module_cfg_cb and submodule_cfg_cb know. Any other id makes those
// callbacks return -1, and the plug tests use 0x99 and 0x98 to reach the "not found" path that
// plugs from the expected data.
constexpr uint32_t kDapModule = 0x1;
constexpr uint32_t kInModule = 0x10;     // slot 1: 4 input bytes
constexpr uint32_t kInSubmodule = 0x11;
constexpr uint32_t kOutModule = 0x20;    // slot 2: 2 output bytes
constexpr uint32_t kOutSubmodule = 0x21;
constexpr uint32_t kParamIndex = 123;    // a 2-byte parameter of the output submodule
// param_cfg_cb reports this length for kParamIndex. Record reads and writes one byte longer or
// shorter than it are refused in RecordsAreAcceptedOrRefusedWithTheirResultBytes.
constexpr uint16_t kParamLength = 2;

// Gives the stack nothing stored and drops every store or reset, so each Device starts without an
// IP suite or station name and touches no file.
class NoPersistence final : public orvo::Persistence {
 public:
  std::optional<orvo::IpSuite> load_ip() override { return std::nullopt; }
  std::optional<std::string> load_station_name() override { return std::nullopt; }
  void store(const std::optional<orvo::IpSuite>&, const std::optional<std::string>&) override {}
  void reset_to_factory() override {}
};

// Reports no network interface and no host name for any name asked.
class NoSystemPort final : public orvo::SystemPort {
 public:
  std::optional<orvo::NetifInfo> netif(const std::string&) override { return std::nullopt; }
  std::optional<std::string> hostname() override { return std::nullopt; }
};

// One output_data_cb call. valid is the PUL's verdict on the outputs, which depends on lengths and
// the controller's IOPS.
struct OutputCall {
  uint16_t slot;
  uint16_t subslot;
  bool valid;
};

// What the application saw, and what it answers.
struct App {
  std::atomic<int> ticks{0};  // also read while pul_thread runs
  int before_input = 0;
  uint64_t first_exchange_us = 0;  // the times before_input_cb was given
  uint64_t last_exchange_us = 0;
  int after_output = 0;
  int outputs_default = 0;
  int running = 0;
  std::atomic<int> closed{0};
  // Returned by data_init_cb. A nonzero value ends pul_prepare with that same value before
  // anything is plugged.
  int data_init_result = 0;
  std::vector<uint8_t> input{0xA1, 0xA2, 0xA3, 0xA4};
  uint8_t input_iops = orvo::kIoxsGood;
  int input_length_delta = 0;   // added to the input length reported
  std::vector<uint8_t> output = std::vector<uint8_t>(2, 0);
  int output_length_delta = 0;  // added to the output buffer's length
  std::vector<OutputCall> output_calls;
  int module_cfg_calls = 0;
  // Lookup table for submodule_cfg_cb, keyed by submodule id and filled by Device. A missing id
  // makes the callback return -1.
  std::map<uint32_t, pul_submodule_info_t> submodules;
  std::vector<uint8_t> param{0x12, 0x34};
  int param_reads = 0;
  int param_writes = 0;
};

// Every callback gets back the App passed to pul_init as its user pointer.
App* app_of(void* user) { return static_cast<App*>(user); }

// Each callback counts its calls in App or answers from App's fields. Tests steer the PUL by
// changing those fields between ticks, with no other hook.
pul_callbacks_t recording_callbacks() {
  pul_callbacks_t cb;
  cb.tick_cb = [](void* user, pul_t*, uint64_t) { app_of(user)->ticks++; };
  cb.data_init_cb = [](void* user, pul_t*) { return app_of(user)->data_init_result; };
  cb.before_input_cb = [](void* user, pul_t*, uint64_t time_us) {
    App* app = app_of(user);
    // The post-increment makes this true only on the first call, so first_exchange_us keeps the
    // first exchange's time while last_exchange_us follows every one.
    if (app->before_input++ == 0) app->first_exchange_us = time_us;
    app->last_exchange_us = time_us;
  };
  // Returns the App's own input vector, so the PUL reads whatever bytes the test last set. The
  // reported length is the size plus the delta: 4 + (-1) = 3, which the PUL logs as a wrong input
  // size.
  cb.input_getbuffer_cb = [](void* user, uint16_t, uint16_t, uint32_t, uint16_t* length, uint8_t* iops) -> uint8_t* {
    App* app = app_of(user);
    *length = static_cast<uint16_t>(static_cast<int>(app->input.size()) + app->input_length_delta);
    *iops = app->input_iops;
    return app->input.data();
  };
  // The PUL copies received outputs into app.output. With a delta of -1 the reported length is 1,
  // while the output submodule has 2 bytes.
  cb.output_getbuffer_cb = [](void* user, uint16_t, uint16_t, uint32_t, uint16_t* length) -> uint8_t* {
    App* app = app_of(user);
    *length = static_cast<uint16_t>(static_cast<int>(app->output.size()) + app->output_length_delta);
    return app->output.data();
  };
  cb.output_data_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t, bool valid) {
    app_of(user)->output_calls.push_back({slot, subslot, valid});
  };
  cb.after_output_cb = [](void* user, pul_t*, uint64_t) { app_of(user)->after_output++; };
  cb.outputs_default_cb = [](void* user) { app_of(user)->outputs_default++; };
  cb.reset_cb = [](void*, bool, uint16_t) { return 0; };
  cb.signal_led_cb = [](void*, bool) { return 0; };
  // Replaces the stored parameter with exactly the bytes and length the PUL hands over. It always
  // answers 0.
  cb.param_write_cb = [](void* user, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, const uint8_t* data,
                         uint16_t length) {
    App* app = app_of(user);
    app->param_writes++;
    app->param.assign(data, data + length);
    return 0;
  };
  // Hands out a pointer into app.param rather than a copy. The bytes must stay in place until the
  // PUL has used them.
  cb.param_read_cb = [](void* user, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, uint8_t** data,
                        uint16_t* length) {
    App* app = app_of(user);
    app->param_reads++;
    *data = app->param.data();
    *length = static_cast<uint16_t>(app->param.size());
    return 0;
  };
  // Counts every lookup, including failed ones. Only the two I/O modules are known; they get the
  // names the plug tests read back from the slot.
  cb.module_cfg_cb = [](void* user, uint32_t api, uint32_t module_id, pul_module_info_t* info) {
    app_of(user)->module_cfg_calls++;
    if (module_id != kInModule && module_id != kOutModule) return -1;
    *info = pul_module_info_t{api, module_id, module_id == kInModule ? "Inputs" : "Outputs"};
    return 0;
  };
  // Copies the table entry whole, so the direction and lengths plugged come from Device's table.
  cb.submodule_cfg_cb = [](void* user, uint32_t, uint32_t, uint32_t submodule_id, pul_submodule_info_t* info) {
    auto& table = app_of(user)->submodules;
    auto it = table.find(submodule_id);
    if (it == table.end()) return -1;
    *info = it->second;
    return 0;
  };
  // Only index 123 of the output submodule exists, with 2 bytes. Every other submodule and index
  // pair returns -1, and the record tests expect those reads and writes to be refused.
  cb.param_cfg_cb = [](void*, uint32_t api, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                       pul_param_info_t* info) {
    if (submodule_id != kOutSubmodule || index != kParamIndex) return -1;
    *info = pul_param_info_t{api, module_id, submodule_id, index, "Param", kParamLength};
    return 0;
  };
  cb.running_cb = [](void* user) { app_of(user)->running++; };
  cb.connection_closed_cb = [](void* user) { app_of(user)->closed++; };
  return cb;
}

// The submodules the simulated controller asks for: slot 1 subslot 1 with the App's 4 input bytes,
// and slot 2 subslot 1 with its 2 output bytes.
std::vector<ExpectedSubmodule> expected_io() {
  return {{1, 1, kInModule, kInSubmodule, Direction::kInput, 4, 0},
          {2, 1, kOutModule, kOutSubmodule, Direction::kOutput, 0, 2}};
}

// Lowers the PUL's log threshold so that its lines can be captured.
class LogAll {
 public:
  // The level is global and is restored to FATAL on destruction.
  // AtTheStartingThresholdOnlyFatalLinesArePrinted asserts that FATAL is set, so every LogAll must
  // be scoped.
  LogAll() { pul_log_level = PUL_LOG_DEBUG; }
  ~LogAll() { pul_log_level = PUL_LOG_FATAL; }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything one PUL instance needs, on the heap and never freed when
// pul_thread runs (the thread runs until the process ends).
struct Device {
  // The submodule table and config are filled before pul_init, which is given the addresses of
  // config, callbacks, app and both ports. Passing prepare as false lets a test change
  // data_init_result before calling pul_prepare itself.
  explicit Device(uint8_t ports, bool prepare = true) {
    app.submodules[kInSubmodule] = {0, kInModule, kInSubmodule, "In 4 bytes", 1, 4, 0};
    app.submodules[kOutSubmodule] = {0, kOutModule, kOutSubmodule, "Out 2 bytes", 2, 0, 2};
    config.main_netif_name = "lo";
    config.num_physical_ports = ports;
    // The indications are built from the address of this Device's pul member.
    config.indications = pul_indications(&pul);
    callbacks = recording_callbacks();
    pul.dap_module_id = kDapModule;
    // PlugsTheDapWithOneSubmodulePerPort compares DAP entry i with element i. Two ports use all
    // four: identity, interface, port 1 and port 2.
    pul.dap_submodule_ids = {0x2, 0x3, 0x4, 0x5};
    init_result = pul_init(&pul, &config, &callbacks, 20, &app, persistence, system_port);
    if (init_result == 0 && prepare) prepare_result = pul_prepare(&pul);
  }

  // Reaches the simulator's controller through the stack. This is only usable when pul_init
  // succeeded; a refused configuration leaves stack null.
  orvo::Controller& controller() { return pul.stack->controller(); }

  App app;
  NoPersistence persistence;
  NoSystemPort system_port;
  orvo::Config config;
  pul_callbacks_t callbacks;
  pul_t pul;
  // Both stay -1 until the call is made, so prepare_result is -1 when preparation was skipped or
  // init failed.
  int init_result = -1;
  int prepare_result = -1;
};

// Lists subslot numbers of entries that are both used and plugged, in table order. An entry left
// over from an earlier connection would show up here as a second number.
std::vector<uint16_t> plugged_subslots(const pul_t& pul, uint16_t slot) {
  std::vector<uint16_t> out;
  for (const pul_subslot_t& e : pul.slots[slot].subslots) {
    if (e.used && e.plugged) out.push_back(e.subslot);
  }
  return out;
}

// ---- instance and plugging ---------------------------------------------------------

TEST(PulPrepare, PlugsTheDapWithOneSubmodulePerPort) {
  struct Case {
    uint8_t ports;
    std::vector<uint16_t> subslots;
    std::vector<std::string> names;
  };
  // One port gives identity subslot 1, interface 0x8000 and port 0x8001. Each further port adds
  // the next number, here 0x8002.
  const Case cases[] = {
      {1, {1, 0x8000, 0x8001}, {"DAP Identity 1", "DAP Interface 1", "DAP Port 1"}},
      {2, {1, 0x8000, 0x8001, 0x8002}, {"DAP Identity 1", "DAP Interface 1", "DAP Port 1", "DAP Port 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ports " << int{c.ports});
    Device d(c.ports);
    ASSERT_EQ(d.init_result, 0);
    EXPECT_EQ(d.prepare_result, 0);
    EXPECT_TRUE(d.pul.slots[0].plugged);
    EXPECT_STREQ(d.pul.slots[0].name, "DAP 1");
    EXPECT_EQ(d.pul.slots[0].module_id, kDapModule);
    EXPECT_EQ(plugged_subslots(d.pul, 0), c.subslots);
    for (size_t i = 0; i < c.names.size(); ++i) {
      const pul_subslot_t& e = d.pul.slots[0].subslots[i];
      EXPECT_EQ(e.name, c.names[i]);
      EXPECT_EQ(e.submodule_id, d.pul.dap_submodule_ids[i]);
      // DAP subslots carry no cyclic data: no direction and a combined length of 0.
      EXPECT_EQ(e.direction, 0u);
      EXPECT_EQ(e.input_length + e.output_length, 0);
    }
  }
}

TEST(PulInit, RefusedConfigurationAndFailingDataInit) {
  Device refused(3);  // the stack takes one or two ports only
  EXPECT_EQ(refused.init_result, -1);
  EXPECT_EQ(refused.pul.stack, nullptr);

  // A failing data-init callback ends the preparation with its value,
  // before anything is plugged.
  Device d(1, false);
  ASSERT_EQ(d.init_result, 0);
  // A freshly initialised instance accepts connections, allows diagnoses and has no AR.
  EXPECT_TRUE(d.pul.accept_connections);
  EXPECT_TRUE(d.pul.diag_allowed);
  EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
  d.app.data_init_result = 7;
  // The callback's 7 comes back unchanged, and slot 0 stays unplugged.
  EXPECT_EQ(pul_prepare(&d.pul), 7);
  EXPECT_FALSE(d.pul.slots[0].plugged);
}

TEST(PulPlug, SlotFiveIsRefusedWithItsLine) {
  Device d(1);
  LogAll log;
  vexa::test::StdoutCapture out;
  // Slot 5 is rejected before module_cfg_cb is asked, as the call count of 0 shows. The message
  // allows slots 0 to 4.
  EXPECT_EQ(pul_plug_module(&d.pul, 0, 5, kInModule), -1);
  EXPECT_EQ(out.finish(),
            "Module plug indication\n"
            "Wrong slot number received: 5  It should be less than 5\n");
  EXPECT_EQ(d.app.module_cfg_calls, 0);
}

TEST(PulPlug, DapSubslotsAreNamedBySubslotNumber) {
  struct Case {
    uint16_t subslot;
    const char* name;
  };
  // 0x8003 and 0x8004 are named as ports from the subslot number, even with one physical port. Any
  // other subslot is "Unsupported".
  const Case cases[] = {{0x8003, "DAP Port 3"}, {0x8004, "DAP Port 4"}, {0x7777, "Unsupported"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(1);  // three DAP entries: one left
    // The DAP data is always NO_IO with lengths 0, whatever is expected.
    const pul_expected_t expected{3, 4, 4};
    // Expected data {3, 4, 4} says direction 3 with 4 bytes each way, yet the DAP entry below
    // still gets direction 0 and lengths 0. It is entry 3 because the one-port Device already
    // plugged three.
    ASSERT_EQ(pul_plug_submodule(&d.pul, 0, 0, c.subslot, kDapModule, 0x9, &expected), 0);
    const pul_subslot_t& e = d.pul.slots[0].subslots[3];
    EXPECT_TRUE(e.used && e.plugged);
    EXPECT_EQ(e.subslot, c.subslot);
    EXPECT_STREQ(e.name, c.name);
    EXPECT_EQ(e.direction, 0u);
    EXPECT_EQ(e.input_length, 0);
    EXPECT_EQ(e.output_length, 0);
  }
}

TEST(PulPlug, LookupDataWinsOverExpectedWithAWarning) {
  Device d(1);
  ASSERT_EQ(pul_plug_module(&d.pul, 0, 1, kInModule), 0);
  EXPECT_STREQ(d.pul.slots[1].name, "Inputs");
  LogAll log;
  vexa::test::StdoutCapture out;
  // The expected data {3, 2, 2} (direction, input and output length) differs from the table's
  // input-only 4 bytes. The table's values are plugged, and the expected ones are only logged as a
  // warning.
  const pul_expected_t expected{3, 2, 2};
  ASSERT_EQ(pul_plug_submodule(&d.pul, 0, 1, 1, kInModule, kInSubmodule, &expected), 0);
  const std::string text = out.finish();
  EXPECT_TRUE(contains(text, "                      Data Dir: INPUT  In: 4 bytes  Out: 0 bytes\n"
                             "    Warning expected  Data Dir: INPUT_OUTPUT  In: 2 bytes  Out: 2 bytes\n"))
      << text;
  const pul_subslot_t& e = d.pul.slots[1].subslots[0];
  EXPECT_STREQ(e.name, "In 4 bytes");
  // Direction 1 is what the log above prints as INPUT.
  EXPECT_EQ(e.direction, 1u);
  EXPECT_EQ(e.input_length, 4);
  EXPECT_EQ(e.output_length, 0);
}

TEST(PulPlug, UnknownIdsArePluggedWithTheExpectedData) {
  Device d(1);
  LogAll log;
  vexa::test::StdoutCapture out;
  ASSERT_EQ(pul_plug_module(&d.pul, 0, 3, 0x99), 0);
  // With no lookup data, {2, 0, 8} is plugged as it is: direction 2, 0 input bytes and 8 output
  // bytes, as checked below.
  const pul_expected_t expected{2, 0, 8};
  ASSERT_EQ(pul_plug_submodule(&d.pul, 0, 3, 1, 0x99, 0x98, &expected), 0);
  const std::string text = out.finish();
  EXPECT_TRUE(contains(text, "  Module ID 00000099 not found.\n  Plug expected module anyway\n")) << text;
  EXPECT_TRUE(contains(text, "  Submodule ID 0x98 in module ID 0x99 not found. API: 0 Slot:  3 Subslot 1 \n"
                             "  Plug expected submodule anyway \n"))
      << text;
  // No warning, since there is nothing looked up to compare the expected data with.
  EXPECT_FALSE(contains(text, "Warning expected")) << text;
  EXPECT_STREQ(d.pul.slots[3].name, "unknown");
  const pul_subslot_t& e = d.pul.slots[3].subslots[0];
  EXPECT_STREQ(e.name, "Unsupported");
  EXPECT_EQ(e.direction, 2u);
  EXPECT_EQ(e.output_length, 8);
}

// ---- connection, cyclic data and indications -------------------------------------------

constexpr uint64_t kTickNs = 1'000'000;

// A device started without pul_thread on a FakeClock.
class PulConnected : public testing::Test {
 protected:
  // A fake clock and true start the PUL without a thread. PulThread passes the real clock and
  // false, and a pul_thread appears there.
  void SetUp() override {
    ASSERT_EQ(d.init_result, 0);
    ASSERT_EQ(pul_start(&d.pul, clock, true, 15, 6000, 1000), 0);
  }
  // pul_start created the timer and event group, so they are freed here. The Device is a fixture
  // member, and no thread outlives it.
  void TearDown() override {
    plat_timer_destroy(d.pul.timer);
    plat_event_destroy(d.pul.events);
  }
  uint64_t now_us() const { return clock.now_ns() / 1000; }

  // Handles every pending event; returns how many.
  int drain() {
    // The cap of 100 keeps the loop finite if handling an event keeps raising new ones.
    int handled = 0;
    while (handled < 100 && pul_handle_one_event(&d.pul, 0)) handled++;
    return handled;
  }
  // n milliseconds, handling the events after each.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // One millisecond per step, so the 1 ms timer fires once before the events are handled.
      clock.advance(kTickNs);
      drain();
    }
  }
  // Connect, parameterise, application ready, ccontrol: running.
  void connect(const std::vector<ExpectedSubmodule>& expected = expected_io()) {
    // The order matters. prm_end raises ready-for-data; draining it sends application ready; only
    // then can ccontrol be confirmed, which calls running_cb.
    const orvo::ConnectOutcome outcome = ctl().connect(expected);
    ASSERT_TRUE(outcome.accepted);
    ASSERT_EQ(ctl().prm_end(), 0);
    drain();
    ASSERT_TRUE(ctl().application_ready_received());
    ASSERT_EQ(ctl().ccontrol_confirm(), 0);
  }
  orvo::Controller& ctl() { return d.controller(); }

  // The clock starts at 5 s, so now_us starts at 5,000,000.
  vexa::plat::FakeClock clock{5'000'000'000};
  Device d{1};
};

TEST_F(PulConnected, ConnectionRunsThroughInitialDataToRunning) {
  ASSERT_TRUE(ctl().connect(expected_io()).accepted);
  // The connect alone plugs the expected submodules, but the PUL takes the AREP only at PRMEND.
  EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
  EXPECT_EQ(plugged_subslots(d.pul, 1), std::vector<uint16_t>{1});
  EXPECT_EQ(plugged_subslots(d.pul, 2), std::vector<uint16_t>{1});

  ASSERT_EQ(ctl().prm_end(), 0);
  const uint32_t arep = *ctl().current_arep();
  EXPECT_EQ(d.pul.arep, arep);
  // Initial data: the application's inputs and IOPS, IOCS GOOD for outputs.
  auto inputs = ctl().read_inputs(1, 1);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->data, d.app.input);
  EXPECT_EQ(inputs->iops, orvo::kIoxsGood);
  EXPECT_EQ(ctl().output_iocs(2, 1), orvo::kIoxsGood);
  // Slot 0, the DAP, is given a good IOPS as well.
  EXPECT_EQ(ctl().read_inputs(0, 1)->iops, orvo::kIoxsGood);
  EXPECT_FALSE(ctl().application_ready_received());

  // Application ready goes out only when the READY_FOR_DATA event is handled, not at PRMEND
  // itself.
  EXPECT_GE(drain(), 1);  // READY_FOR_DATA
  EXPECT_TRUE(ctl().application_ready_received());
  EXPECT_EQ(d.app.running, 0);
  ASSERT_EQ(ctl().ccontrol_confirm(), 0);
  EXPECT_EQ(d.app.running, 1);
}

// Three events are queued before any is handled: ready-for-data from PRMEND, the alarm, and a
// timer event set by hand. Each pul_handle_one_event call handles exactly one.
TEST_F(PulConnected, OneEventIsHandledPerPassInItsOrder) {
  ASSERT_TRUE(ctl().connect(expected_io()).accepted);
  ASSERT_EQ(ctl().prm_end(), 0);                          // ready for data
  ASSERT_EQ(ctl().send_alarm(1, 1, 0x0001, {}), 0);        // alarm
  plat_event_set(d.pul.events, PUL_EVENT_TIMER);
  const int ticks_before = d.app.ticks.load();

  ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));
  EXPECT_TRUE(ctl().application_ready_received());
  EXPECT_EQ(ctl().alarm_acks(), 0u);
  ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));
  EXPECT_EQ(ctl().alarm_acks(), 1u);
  EXPECT_EQ(d.app.ticks.load(), ticks_before);
  ASSERT_EQ(ctl().abort(0xFD, 5), 0);  // abort
  // The abort was raised before this pass, yet the timer event set earlier is handled first. The
  // connection closes only on the next pass.
  ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));
  EXPECT_EQ(d.app.ticks.load(), ticks_before + 1);
  EXPECT_EQ(d.app.closed.load(), 0);
  ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));
  EXPECT_EQ(d.app.closed.load(), 1);
  EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
  // Every queued event has now been handled.
  EXPECT_FALSE(pul_handle_one_event(&d.pul, 0));
}

TEST_F(PulConnected, DataIsExchangedEveryTwentiethTickOfAConnectionOnly) {
  // No controller: the timer does not run and nothing is left to handle.
  clock.advance(40 * kTickNs);
  // Without a connection, 40 ms pass with no timer event at all.
  EXPECT_FALSE(pul_handle_one_event(&d.pul, 0));
  EXPECT_EQ(d.app.ticks.load(), 0);

  connect();
  const uint64_t connected_us = now_us();
  d.app.input = {1, 2, 3, 4};
  ASSERT_EQ(ctl().set_outputs(2, 1, {0x55, 0x66}, orvo::kIoxsGood), 0);
  // Each of the 19 ticks calls tick_cb and raises cycle_count. The 20th tick exchanges data and
  // sets the count back to 0.
  ticks(19);
  EXPECT_EQ(d.app.ticks.load(), 19);
  EXPECT_EQ(d.app.before_input, 0);
  EXPECT_EQ(d.pul.cycle_count, 19u);
  ticks(1);
  EXPECT_EQ(d.app.before_input, 1);
  EXPECT_EQ(d.app.after_output, 1);
  // connected_us is read after connect, so 20 ticks of 1000 us each give connected_us + 20,000.
  EXPECT_EQ(d.app.first_exchange_us, connected_us + 20'000);  // the tick's time is the clock's
  EXPECT_EQ(d.pul.cycle_count, 0u);
  EXPECT_EQ(ctl().read_inputs(1, 1)->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.app.output, (std::vector<uint8_t>{0x55, 0x66}));
  // output_data_cb is called once per exchange for slot 2 only.
  ASSERT_EQ(d.app.output_calls.size(), 1u);  // slot 2 only: slot 0 and input-only slots have no outputs
  EXPECT_EQ(d.app.output_calls[0].slot, 2);
  EXPECT_TRUE(d.app.output_calls[0].valid);

  // 40 more ticks give exchanges 2 and 3. The last is at connected_us + 60,000, and output_calls
  // grows by one per exchange.
  ticks(40);
  EXPECT_EQ(d.app.before_input, 3);
  EXPECT_EQ(d.app.last_exchange_us, connected_us + 60'000);
  EXPECT_EQ(d.app.output_calls.size(), 3u);
}

TEST_F(PulConnected, TicksMergedIntoOneEventStillCount) {
  // A thread that comes late sees one timer event for several ticks: the
  // exchange follows the time that passed and keeps what is left over (at
  // most one period's worth), so the exchanges stay on their grid.
  struct Case {
    uint64_t late_ms;  // ticks merged into one event, right after an exchange
    int exchanges;
    uint32_t count_after;
    int to_next;  // ticks from there to the next exchange
  };
  // Rows, traced: 5 ms late gives no exchange, a count of 5 and 15 ticks to go. 20 ms gives one
  // exchange and 0 left. 25 ms gives one exchange and 25 - 20 = 5 left, so 15 to go. 45 ms leaves
  // 25, kept as 19, so the next exchange is 1 tick on. 500 ms does the same.
  const Case cases[] = {
      {5, 0, 5, 15}, {20, 1, 0, 20}, {25, 1, 5, 15}, {45, 1, 19, 1}, {500, 1, 19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.late_ms << " ms late");
    connect();
    // Ticks until cycle_count is back to 0, which is right after an exchange. i == 0 forces one
    // tick, because the count is already 0 just after connect. 21 ticks bound the loop.
    for (int i = 0; i < 21 && (i == 0 || d.pul.cycle_count != 0); ++i) ticks(1);
    ASSERT_EQ(d.pul.cycle_count, 0u);
    const int before = d.app.before_input;
    clock.advance(c.late_ms * kTickNs);
    // However late the thread, the merged ticks make a single timer event.
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(d.app.before_input - before, c.exchanges);
    EXPECT_EQ(d.pul.cycle_count, c.count_after);
    ticks(c.to_next - 1);
    EXPECT_EQ(d.app.before_input - before, c.exchanges);
    ticks(1);
    EXPECT_EQ(d.app.before_input - before, c.exchanges + 1);
    // Releasing and draining before the next row lets it connect afresh.
    ASSERT_EQ(ctl().release(), 0);
    drain();
  }
}

// The tick runs from an accepted connect until the first tick after the
// connection's end has been handled; from then on the clock may run for ever
// without giving the PUL anything to do.
TEST_F(PulConnected, TicksStopWhenNoConnectionIsLeft) {
  enum class End { kRelease, kControllerAbort, kAbortWhileStartingUp, kHostLost };
  const std::pair<const char*, End> cases[] = {
      {"release", End::kRelease},
      {"controller abort", End::kControllerAbort},
      {"aborted while starting up", End::kAbortWhileStartingUp},
      {"host lost (later connects refused)", End::kHostLost},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    const int ticks_before = d.app.ticks.load();
    if (end == End::kAbortWhileStartingUp) {
      ASSERT_TRUE(ctl().connect(expected_io()).accepted);
      ticks(3);
      // The tick already runs between the accepted connect and PRMEND.
      EXPECT_EQ(d.app.ticks.load(), ticks_before + 3);  // ticking before PRMEND already
      ASSERT_EQ(ctl().abort(0xFD, 6), 0);
    } else {
      const int exchanges = d.app.before_input;
      connect();
      ticks(20);
      EXPECT_EQ(d.app.before_input, exchanges + 1);
      if (end == End::kHostLost) {
        // pul_abort_ar stands in for the host being lost. It also refuses later connects, which is
        // checked at the end.
        pul_abort_ar(&d.pul);
      } else {
        ASSERT_EQ(end == End::kRelease ? ctl().release() : ctl().abort(0xFD, 5), 0);
      }
    }
    drain();
    EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
    // One further tick is needed before the PUL stops ticking. After it, 1000 ms of clock raise
    // nothing.
    ticks(1);  // the tick that finds no connection left
    const int ticks_seen = d.app.ticks.load();
    clock.advance(1000 * kTickNs);
    EXPECT_FALSE(pul_handle_one_event(&d.pul, 0));
    EXPECT_EQ(d.app.ticks.load(), ticks_seen);
    if (end == End::kHostLost) {
      EXPECT_FALSE(ctl().connect(expected_io()).accepted);
      clock.advance(10 * kTickNs);
      EXPECT_FALSE(pul_handle_one_event(&d.pul, 0));
    }
  }
}

TEST_F(PulConnected, InputLengthMismatchSkipsTheSubslot) {
  connect();
  // updates counts the input writes the controller has seen. It must not change when the length is
  // wrong.
  const uint32_t updates = ctl().read_inputs(1, 1)->updates;
  d.app.input_length_delta = -1;
  LogAll log;
  vexa::test::StdoutCapture out;
  ticks(20);
  EXPECT_TRUE(contains(out.finish(), "Wrong inputdata size implemented: 3\n"));
  EXPECT_EQ(ctl().read_inputs(1, 1)->updates, updates);
  // The exchange itself still happens, and only the mismatched subslot is skipped.
  EXPECT_EQ(d.app.before_input, 1);
}

TEST_F(PulConnected, OutputsAreValidOnlyWithMatchingLengthsAndGoodIops) {
  struct Case {
    const char* what;
    int buffer_delta;                 // the application's buffer length vs. the submodule's
    std::vector<uint8_t> controller;  // what the controller sends
    uint8_t iops;
    bool valid;
  };
  const Case cases[] = {
      {"good", 0, {1, 2}, orvo::kIoxsGood, true},
      {"application buffer too short", -1, {1, 2}, orvo::kIoxsGood, false},
      {"controller sends one byte", 0, {1}, orvo::kIoxsGood, false},
      {"controller sends three bytes", 0, {1, 2, 3}, orvo::kIoxsGood, false},
      {"controller IOPS bad", 0, {1, 2}, orvo::kIoxsBad, false},
      {"good again", 0, {3, 4}, orvo::kIoxsGood, true},
  };
  // Each row takes 20 ticks, which is exactly one exchange and so one output_data_cb call to
  // judge.
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.app.output_length_delta = c.buffer_delta;
    ASSERT_EQ(ctl().set_outputs(2, 1, c.controller, c.iops), 0);
    d.app.output_calls.clear();
    ticks(20);
    ASSERT_EQ(d.app.output_calls.size(), 1u);
    EXPECT_EQ(d.app.output_calls[0].valid, c.valid);
  }
  // The last row is valid, so its bytes are what the application holds at the end.
  EXPECT_EQ(d.app.output, (std::vector<uint8_t>{3, 4}));
}

TEST_F(PulConnected, IoxsChangesAreReported) {
  connect();
  LogAll log;
  vexa::test::StdoutCapture out;
  ASSERT_EQ(ctl().set_outputs(2, 1, {1, 2}, orvo::kIoxsGood), 0);
  ASSERT_EQ(ctl().set_input_iocs(1, 1, orvo::kIoxsGood), 0);
  ticks(20);
  // An IOPS of 0x40 is neither good nor bad here. It is printed in decimal as 64.
  ASSERT_EQ(ctl().set_outputs(2, 1, {1, 2}, 0x40), 0);
  ticks(20);
  ticks(20);  // unchanged: nothing more
  const std::string text = out.finish();
  EXPECT_TRUE(contains(text, "PLC reports Consumer Status (IOCS) GOOD for slot 1 subslot 1 \"In 4 bytes\".\n")) << text;
  EXPECT_TRUE(contains(text, "PLC reports Provider Status (IOPS) GOOD for slot 2 subslot 1 \"Out 2 bytes\".\n"))
      << text;
  const std::string odd =
      "PLC reports Provider Status (IOPS) 64 for input slot 2 subslot 1 \"Out 2 bytes\".\n  Is the PLC in STOP mode?\n";
  EXPECT_TRUE(contains(text, odd)) << text;
  // find and rfind agree, so the odd IOPS line was printed once even though the third 20 ticks saw
  // it again. Only changes are reported.
  EXPECT_EQ(text.find(odd), text.rfind(odd));
}

TEST_F(PulConnected, DataStatusWithoutRunOrValidSetsOutputsToDefault) {
  struct Case {
    uint8_t status;
    int defaults;
    const char* words;
  };
  // Only the row decoded as Run and Valid leaves the outputs alone. Stop (0x25) or Invalid (0x90)
  // each call outputs_default_cb once.
  const Case cases[] = {
      {0x35, 0, "   Run, Valid, Primary, Normal operation, Evaluate data status\n"},
      {0x25, 1, "   Stop, Valid, Primary, Normal operation, Evaluate data status\n"},
      {0x90, 1, "   Run, Invalid, Backup, Problem, Ignore data status\n"},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    d.app.outputs_default = 0;
    LogAll log;
    vexa::test::StdoutCapture out;
    ASSERT_EQ(ctl().data_status(c.status), 0);
    const std::string text = out.finish();
    EXPECT_TRUE(contains(text, c.words)) << text;
    EXPECT_EQ(d.app.outputs_default, c.defaults);
  }
}

TEST_F(PulConnected, RecordsAreAcceptedOrRefusedWithTheirResultBytes) {
  struct Case {
    const char* what;
    uint16_t slot;
    uint16_t subslot;
    uint32_t index;
    uint16_t length;
    bool accepted;
  };
  // Refused rows cover a wrong slot, subslot, index or length. A length one off in either
  // direction is refused, so it must equal kParamLength exactly.
  const Case cases[] = {
      {"accepted", 2, 1, kParamIndex, kParamLength, true},
      {"slot 0", 0, 1, kParamIndex, kParamLength, false},
      {"subslot not plugged", 2, 2, kParamIndex, kParamLength, false},
      {"slot not plugged", 4, 1, kParamIndex, kParamLength, false},
      {"unknown index", 2, 1, kParamIndex + 1, kParamLength, false},
      {"one byte too many", 2, 1, kParamIndex, kParamLength + 1, false},
      {"one byte too few", 2, 1, kParamIndex, kParamLength - 1, false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int reads = d.app.param_reads;
    const int writes = d.app.param_writes;
    const orvo::RecordOutcome read = ctl().read_record(c.slot, c.subslot, c.index, c.length);
    const orvo::RecordOutcome write = ctl().write_record(c.slot, c.subslot, c.index, std::vector<uint8_t>(c.length, 0x77));
    if (c.accepted) {
      EXPECT_EQ(read.status, 0);
      EXPECT_EQ(read.data, (std::vector<uint8_t>{0x12, 0x34}));
      EXPECT_EQ(write.status, 0);
      EXPECT_EQ(d.app.param, (std::vector<uint8_t>{0x77, 0x77}));
    } else {
      EXPECT_EQ(read.status, -1);
      // Every refused read carries these same four result bytes, and every refused write the four
      // below, whatever the reason. Neither param callback runs.
      EXPECT_EQ(read.result, (Result{0xDE, 0x80, 0xA0, 0x00}));
      EXPECT_EQ(write.status, -1);
      EXPECT_EQ(write.result, (Result{0xDF, 0x80, 0xA1, 0x00}));
    }
    EXPECT_EQ(d.app.param_reads - reads, c.accepted ? 1 : 0);
    EXPECT_EQ(d.app.param_writes - writes, c.accepted ? 1 : 0);
  }
}

TEST_F(PulConnected, OneDiagnosisIsOutstandingAtATime) {
  connect();
  // The alarm for this diagnosis stays unconfirmed, so the next add is refused.
  ASSERT_EQ(pul_diag_add(&d.pul, 1, 1, 0, 0, 0x10, 0), 0);
  {
    LogAll log;
    vexa::test::StdoutCapture out;
    EXPECT_EQ(pul_diag_add(&d.pul, 2, 1, 0, 0, 0x11, 0), -1);
    EXPECT_EQ(out.finish(), "Set new diagnosis not allowed\n");
  }
  EXPECT_EQ(ctl().take_device_alarms().size(), 1u);

  // The controller's confirmation allows the next one.
  ASSERT_EQ(ctl().confirm_device_alarm(), 0);
  // Once confirmed, one more may be added; the add right after it is refused again.
  ASSERT_EQ(pul_diag_add(&d.pul, 2, 1, 0, 0, 0x11, 0), 0);
  EXPECT_EQ(pul_diag_add(&d.pul, 2, 1, 0, 0, 0x12, 0), -1);
  // Removing an earlier diagnosis succeeds even while another is outstanding. Removing one never
  // added fails.
  EXPECT_EQ(pul_diag_remove(&d.pul, 1, 1, 0x10, 0), 0);
  EXPECT_EQ(pul_diag_remove(&d.pul, 1, 1, 0x55, 0), -1);  // never added

  // So does the end of the connection.
  ASSERT_EQ(ctl().abort(0xFD, 5), 0);
  // Ending the connection clears the outstanding state, so the first add on the new connection
  // succeeds.
  drain();
  EXPECT_EQ(d.app.closed.load(), 1);
  connect();
  EXPECT_EQ(pul_diag_add(&d.pul, 1, 1, 0, 0, 0x13, 0), 0);

  // A diagnosis the stack refuses leaves the next one allowed.
  EXPECT_EQ(ctl().confirm_device_alarm(), 0);
  // The stack refuses a diagnosis on an empty slot. That refusal does not count as outstanding, so
  // the next add goes through.
  EXPECT_EQ(pul_diag_add(&d.pul, 3, 1, 0, 0, 0x14, 0), -1);  // slot 3 has nothing plugged
  EXPECT_EQ(pul_diag_add(&d.pul, 1, 1, 0, 0, 0x14, 0), 0);
}

TEST_F(PulConnected, AbortArEndsTheConnectionAndRefusesEveryLaterOne) {
  connect();
  LogAll log;
  vexa::test::StdoutCapture out;
  pul_abort_ar(&d.pul);
  // The AR is gone at once and the outputs are set to default. closed is called only when
  // pul_thread handles the abort event.
  EXPECT_FALSE(ctl().current_arep());
  EXPECT_EQ(d.app.outputs_default, 1);
  drain();
  EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
  EXPECT_EQ(d.app.closed.load(), 1);
  for (int i = 0; i < 3; ++i) {
    const orvo::ConnectOutcome outcome = ctl().connect(expected_io());
    EXPECT_FALSE(outcome.accepted);
    // Every connect after pul_abort_ar is refused with the same result bytes, and each refusal is
    // logged.
    EXPECT_EQ(outcome.result, (Result{0xDB, 0x81, 0xFF, 0x00}));
  }
  const std::string text = out.finish();
  EXPECT_TRUE(contains(text, "Aborting AR\n")) << text;
  EXPECT_TRUE(contains(text, "Connection closed\nWaiting for new PLC connect request\n\n")) << text;
  EXPECT_TRUE(contains(text, "Reject connection\n")) << text;
  // Without a connection there is nothing to abort.
  pul_abort_ar(&d.pul);
  // A second call with no AR leaves connections refused.
  EXPECT_FALSE(d.pul.accept_connections);
}

// The host is lost after the connect, before PRMEND: the AR ends there and
// then; one that gets past that (the host lost while the connect was being
// accepted) is aborted at PRMEND. Neither sends application ready or runs.
TEST(PulAbort, EndsAnArThatIsStillStartingUp) {
  for (const bool at_prmend : {false, true}) {
    SCOPED_TRACE(at_prmend ? "at PRMEND" : "at once");
    // No fixture here: each pass builds its own Device and clock and destroys the timer and events
    // itself.
    Device device{1};
    vexa::plat::FakeClock clock;
    ASSERT_EQ(pul_start(&device.pul, clock, true, 15, 6000, 1000), 0);
    orvo::Controller& controller = device.controller();
    ASSERT_TRUE(controller.connect(expected_io()).accepted);
    if (at_prmend) {
      // Clearing the flag alone copies the state of a host lost while the connect was being
      // accepted, which is only noticed at PRMEND.
      device.pul.accept_connections = false;  // what pul_abort_ar does first
    } else {
      pul_abort_ar(&device.pul);
      EXPECT_FALSE(controller.current_arep());
    }
    (void)controller.prm_end();
    // Handles events until none are left, at most 10. The loop has no body.
    for (int i = 0; i < 10 && pul_handle_one_event(&device.pul, 0); ++i) {
    }
    EXPECT_FALSE(controller.current_arep());
    EXPECT_FALSE(controller.application_ready_received());
    // With no application ready sent, the controller's ccontrol confirmation fails, and running_cb
    // is never called.
    EXPECT_NE(controller.ccontrol_confirm(), 0);
    EXPECT_EQ(device.app.running, 0);
    EXPECT_EQ(device.pul.arep, PUL_AREP_NONE);
    EXPECT_FALSE(controller.connect(expected_io()).accepted);
    plat_timer_destroy(device.pul.timer);
    plat_event_destroy(device.pul.events);
  }
}

TEST_F(PulConnected, AbortWithoutConnectionStillRefusesLaterConnects) {
  pul_abort_ar(&d.pul);
  EXPECT_EQ(ctl().connect(expected_io()).result, (Result{0xDB, 0x81, 0xFF, 0x00}));
}

// The controller aborts and connects again before pul_thread has handled
// the ABORT: that ABORT belongs to the AR that ended and must not end the
// new one; with no new AR parameterised it closes the connection as usual.
TEST_F(PulConnected, AnAbortLeftOverFromAnEndedArSparesTheNextOne) {
  for (const bool parameterised : {true, false}) {
    SCOPED_TRACE(parameterised ? "new AR parameterised" : "new AR aborted while starting up");
    connect();
    // This diagnosis is left unconfirmed, so it is still outstanding when the old AR is aborted.
    ASSERT_EQ(pul_diag_add(&d.pul, 1, 1, 0, 0, 0x14, 0), 0);  // never confirmed
    const int closed = d.app.closed.load();
    const int running = d.app.running;
    ASSERT_EQ(ctl().abort(0xFD, 5), 0);
    ASSERT_TRUE(ctl().connect(expected_io()).accepted);
    if (parameterised) {
      ASSERT_EQ(ctl().prm_end(), 0);
      const uint32_t arep = *ctl().current_arep();
      ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));  // ready for data
      ASSERT_EQ(ctl().ccontrol_confirm(), 0);
      // The old AR's ABORT is handled only after the new AR is running. It must leave the new
      // AREP, the closed count and the exchanges alone.
      ASSERT_TRUE(pul_handle_one_event(&d.pul, 0));  // the old AR's ABORT
      EXPECT_FALSE(pul_handle_one_event(&d.pul, 0));
      EXPECT_EQ(d.pul.arep, arep);
      EXPECT_EQ(d.app.closed.load(), closed);
      EXPECT_EQ(d.app.running, running + 1);
      const uint32_t before = ctl().read_inputs(1, 1)->updates;
      ticks(20);
      EXPECT_EQ(ctl().read_inputs(1, 1)->updates, before + 1);
      // The diagnosis left over from the old AR does not block one in the new AR.
      EXPECT_EQ(pul_diag_add(&d.pul, 1, 1, 0, 0, 0x14, 0), 0);
      ASSERT_EQ(ctl().release(), 0);
    } else {
      ASSERT_EQ(ctl().abort(0xFD, 6), 0);
    }
    drain();
    EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
    EXPECT_EQ(d.app.closed.load(), closed + 1);
    // The alarms collected this round are taken and discarded.
    ctl().take_device_alarms();
  }
}

TEST_F(PulConnected, AbortReasonsAreDecoded) {
  struct Case {
    uint16_t error_class;
    uint16_t error_code;
    const char* text;
  };
  // Known classes and codes print their text. An unknown code within a known class, or an unknown
  // class, prints "Not decoded" with the hex value.
  const Case cases[] = {
      {0x3F, 7,
       "    Error class: 0x3f CTLDINA = Name and IP assignment from controller \n"
       "    Error code:  0x07 Multiple users of same IP address \n"},
      {0xFD, 5,
       "    Error class: 0xfd Real-Time Acyclic Protocol \n"
       "    Error code:  0x05 Device missed cyclic data deadline, device terminated AR \n"},
      {0xFD, 32,
       "    Error class: 0xfd Real-Time Acyclic Protocol \n"
       "    Error code:  0x20 DCP reset to factory or factory reset, device terminated AR \n"},
      {0xFD, 7,
       "    Error class: 0xfd Real-Time Acyclic Protocol \n"
       "    Error code:  0x07 Not decoded \n"},
      {0x12, 15,
       "    Error class: 0x12 Not decoded \n"
       "    Error code:  0x0f Not decoded \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    connect();
    LogAll log;
    vexa::test::StdoutCapture out;
    ASSERT_EQ(ctl().abort(c.error_class, c.error_code), 0);
    drain();
    const std::string text = out.finish();
    EXPECT_TRUE(contains(text, "Event indication ORVO_EVENT_ABORT   AREP: ")) << text;
    EXPECT_TRUE(contains(text, c.text)) << text;
  }
  // Each of the 5 rows connects up to running and is then aborted, so both counts reach 5.
  EXPECT_EQ(d.app.closed.load(), 5);
  EXPECT_EQ(d.app.running, 5);
}

TEST_F(PulConnected, ReleaseSetsOutputsToDefaultAndClosesTheConnection) {
  connect();
  ASSERT_EQ(ctl().release(), 0);
  // The release sets the outputs to default at once, before any event is handled.
  EXPECT_GE(d.app.outputs_default, 1);
  EXPECT_NE(d.pul.arep, PUL_AREP_NONE);  // until pul_thread handles the abort event
  drain();
  EXPECT_EQ(d.pul.arep, PUL_AREP_NONE);
  EXPECT_EQ(d.app.closed.load(), 1);
  ticks(40);
  // After the close, 40 ms of ticks produce no exchange.
  EXPECT_EQ(d.app.before_input, 0);
}

TEST_F(PulConnected, ControllerAlarmIsAcknowledged) {
  connect();
  ASSERT_EQ(ctl().send_alarm(1, 1, 0x0001, {1, 2, 3}), 0);
  // The alarm's arguments are stored when the indication arrives. The acknowledgement is sent only
  // when the event is handled.
  EXPECT_EQ(d.pul.alarm_arg.slot, 1);
  EXPECT_EQ(ctl().alarm_acks(), 0u);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(ctl().alarm_acks(), 1u);
}

TEST_F(PulConnected, ReconnectingReplugsWithoutStaleEntries) {
  connect();
  ASSERT_EQ(ctl().release(), 0);
  drain();
  // The controller now expects a different subslot in slot 1.
  std::vector<ExpectedSubmodule> expected = expected_io();
  expected[0].subslot = 2;
  // Rounds alternate between subslot 2 and subslot 1 in slot 1. Only the subslot expected this
  // round may be plugged there, and it is the one that gets the exchange.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    connect(round % 2 == 0 ? expected : expected_io());
    EXPECT_EQ(plugged_subslots(d.pul, 1), std::vector<uint16_t>{static_cast<uint16_t>(round % 2 == 0 ? 2 : 1)});
    EXPECT_EQ(plugged_subslots(d.pul, 2), std::vector<uint16_t>{1});
    const uint16_t subslot = round % 2 == 0 ? 2 : 1;
    const uint32_t before = ctl().read_inputs(1, subslot)->updates;
    ticks(20);
    EXPECT_EQ(ctl().read_inputs(1, subslot)->updates, before + 1);
    ASSERT_EQ(ctl().release(), 0);
    drain();
  }
}

TEST_F(PulConnected, AtTheStartingThresholdOnlyFatalLinesArePrinted) {
  ASSERT_EQ(pul_log_level.load(), PUL_LOG_FATAL);
  vexa::test::StdoutCapture out;
  connect();
  // The refused record read logs a WARN line, which stays hidden at the FATAL threshold.
  ASSERT_EQ(ctl().read_record(0, 1, 1, 1).status, -1);  // a WARN line
  ASSERT_EQ(ctl().abort(0xFD, 5), 0);
  drain();
  pul_log(PUL_LOG_ERROR, "hidden %d\n", 1);
  pul_log(PUL_LOG_FATAL, "shown %d\n", 2);
  EXPECT_EQ(out.finish(), "shown 2\n");
}

TEST_F(PulConnected, ResetAndSignalLedReachTheApplication) {
  // The recording callbacks answer 0, and that value reaches the controller.
  EXPECT_EQ(ctl().reset(true, 1), 0);
  EXPECT_EQ(ctl().signal_led(true), 0);
  d.pul.callbacks.reset_cb = nullptr;
  d.pul.callbacks.signal_led_cb = nullptr;
  LogAll log;
  vexa::test::StdoutCapture out;
  // With the callbacks cleared, the PUL answers -1 and logs that the callback is missing.
  EXPECT_EQ(ctl().reset(false, 1), -1);
  EXPECT_EQ(ctl().signal_led(false), -1);
  EXPECT_EQ(out.finish(),
            "PLC reset indication. Application reset mandatory: 0  Reset mode: 1\n"
            "Callback for resetting the device is not implemented.\n"
            "Profinet signal LED indication. New state: 0\n"
            "Callback for signal LED is not implemented.\n");
}

// ---- pul_thread on the real timer ------------------------------------------------------

TEST(PulThread, ExchangesDataAboutEveryTwentyTicksOfAConnection) {
  // pul_thread runs until the process ends: its device is never freed.
  static Device* d = new Device(2);
  // The device is allocated once through a static pointer, since pul_thread keeps using it until
  // the process ends.
  ASSERT_EQ(d->init_result, 0);
  ASSERT_EQ(pul_start(&d->pul, vexa::plat::RealClock::instance(), false, 15, 6000, 1000), 0);
  // Waits until exactly one thread with that name exists.
  EXPECT_TRUE(vexa::test::eventually([] { return vexa::test::threads_named("pul_thread") == 1; }));
  orvo::Controller& ctl = d->controller();

  ASSERT_TRUE(ctl.connect(expected_io()).accepted);
  ASSERT_EQ(ctl.prm_end(), 0);
  ASSERT_TRUE(vexa::test::eventually([&] { return ctl.application_ready_received(); }));
  ASSERT_EQ(ctl.ccontrol_confirm(), 0);
  ASSERT_EQ(ctl.set_outputs(2, 1, {0x0A, 0x0B}, orvo::kIoxsGood), 0);
  // Waits until the controller has seen at least 11 input updates, each from one exchange by
  // pul_thread.
  ASSERT_TRUE(vexa::test::eventually([&] { return ctl.read_inputs(1, 1)->updates >= 11; }));

  // The application's counters belong to pul_thread: take them after the
  // connection has ended and the thread has seen it end.
  ASSERT_EQ(ctl.release(), 0);
  // Once closed is 1, pul_thread has handled the end, so the counters it writes can be read here.
  ASSERT_TRUE(vexa::test::eventually([&] { return d->app.closed.load() == 1; }));
  const App& app = d->app;
  // With 10 exchanges, the check below needs at least 9 * 19,000 = 171,000 us between the first
  // and last, allowing each gap to be up to 1 ms short of 20 ms.
  EXPECT_GE(app.before_input, 10);
  EXPECT_EQ(app.after_output, app.before_input);
  // Never more than one exchange per 20 ms of ticks (a tick may come up to
  // half a period early on the connection's grid), however many timer
  // events were merged on the way.
  EXPECT_GE(app.last_exchange_us - app.first_exchange_us, uint64_t(app.before_input - 1) * 19'000);
  EXPECT_EQ(d->app.output, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(app.closed.load(), 1);
  EXPECT_EQ(d->pul.arep, PUL_AREP_NONE);
}

}  // namespace
