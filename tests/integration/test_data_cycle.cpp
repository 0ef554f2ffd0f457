// A host describes a device to the real vexa-core, activates it on the mock
// adapter and runs the data cycle: configuration refusals, activation
// outcomes, images, parameters, alarms and events, over the network.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core_process.h"
#include "host/client.h"
#include "host/raw_frames.h"
#include "model/vx_model.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

vx_signal_t signal(const char* name, int32_t dtype, uint16_t bits, uint16_t offset) {
  vx_signal_t s;
  s.name = name;
  s.datatype = dtype;
  s.bitlength = bits;
  s.frame_offset = offset;
  return s;
}

vx_param_t param(const char* name, uint16_t bits, uint16_t offset, std::vector<uint8_t> def) {
  vx_param_t p;
  p.name = name;
  p.datatype = VX_DTYPE_UINT16;
  p.bitlength = bits;
  p.frame_offset = offset;
  p.default_value = std::move(def);
  return p;
}

vx_busconf_t mock_bus() {
  vx_busconf_t bus;
  bus.member = vx_mock_config_t{};
  return bus;
}

class DataCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<CoreProcess>();
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }
  void TearDown() override {
    client_.disconnect();
    EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
  }

  // Two slots: slot 0 with 12 input bits in two signals and one output
  // byte; slot 1 with one input byte and two parameters. Input image: data
  // 3 bytes + 3 status bytes; output image: 1 + 1.
  void describe_device(int32_t bustype = VX_BUSTYPE_MOCK, bool add_bus = true) {
    ASSERT_EQ(client_.add_device({"demo", "SN-1", false, 2}), 0);
    ASSERT_EQ(client_.add_slot(0, {"io", 12, 8, 2, 1, 0}), 0);
    ASSERT_EQ(client_.add_slot(1, {"analog", 8, 0, 1, 0, 2}), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("a", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_input_signal(0, 1, signal("b", VX_DTYPE_UINT8, 4, 1)), 0);
    ASSERT_EQ(client_.add_output_signal(0, 0, signal("led", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_input_signal(1, 0, signal("c", VX_DTYPE_UINT8, 8, 2)), 0);
    ASSERT_EQ(client_.add_param(1, 0, param("p0", 16, 0, {0x34, 0x12})), 0);
    ASSERT_EQ(client_.add_param(1, 1, param("p1", 16, 2, {0x01})), 0);
    if (add_bus) {
      vx_busconf_t bus;
      bus.bustype = bustype;
      if (bustype == VX_BUSTYPE_MOCK) bus.member = vx_mock_config_t{};
      if (bustype == VX_BUSTYPE_ETHERCAT) bus.member = vx_ethercat_config_t{};
      ASSERT_EQ(client_.add_bus_config(bus), 0);
    }
  }

  bool wait_configured() {
    for (int i = 0; i < 200; ++i) {
      auto s = client_.get_status();
      if (s && (s->status & host::kStatusConfigured)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(DataCycle, MockDeviceEndToEnd) {
  describe_device();
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(wait_configured()) << core_->log();
  for (const char* line : {"[INFO ] Activate configuration", "[INFO ] Start mock adapter", "Starting mock adapter",
                           "[INFO ] Configuration activated"}) {
    EXPECT_EQ(core_->count(line), 1u) << line << "\n" << core_->log();
  }

  // Outputs: the whole output image (1 data byte + 1 status byte) of 0x55.
  auto outputs = client_.get_outputs();
  ASSERT_TRUE(outputs);
  EXPECT_EQ(*outputs, (host::Bytes{0x55, 0x55}));

  // Inputs: a right-sized frame is taken silently, a wrong-sized one is
  // refused with its line.
  ASSERT_TRUE(client_.set_inputs(std::vector<uint8_t>{1, 2, 3, 1, 1, 1}));
  ASSERT_TRUE(client_.set_inputs(std::vector<uint8_t>{1, 2, 3, 1, 1}));
  ASSERT_TRUE(client_.ping(1));
  EXPECT_TRUE(core_->wait_for_line("Error - unexpected inputs frame length")) << core_->log();
  EXPECT_EQ(core_->count("Error - unexpected inputs frame length"), 1u);

  // Events every 4 ms while a host is connected: run 25 cycles of the host's
  // side (bounded in time only against a hang). The notification count is
  // taken before each fetch: a notification for anything that becomes
  // pending after the fetch is counted after it and wakes the host; one
  // counted just before it only brings a cycle that finds nothing.
  ASSERT_EQ(client_.set_event_mask(0x03), 0);
  ASSERT_TRUE(client_.get_events());
  uint32_t seen = 0;
  int cycles = 0;
  int stalls = 0;
  uint64_t last = client_.notification_count();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (cycles < 25 && std::chrono::steady_clock::now() < deadline) {
    if (!client_.wait_notifications(last + 1, 2s)) ++stalls;
    last = client_.notification_count();
    auto events = client_.get_events();
    ASSERT_TRUE(events);
    if (events->events == 0) continue;
    seen |= events->events;
    if (events->events & 0x02) {
      ASSERT_TRUE(client_.set_inputs(std::vector<uint8_t>{4, 5, 6, 1, 1, 1}));
    }
    if (events->events & 0x01) {
      ASSERT_TRUE(client_.get_outputs());
    }
    ++cycles;
  }
  EXPECT_EQ(stalls, 0) << "a notification was lost";
  EXPECT_EQ(cycles, 25);
  EXPECT_EQ(seen & 0x03u, 0x03u);
  EXPECT_EQ(core_->count("Error - unexpected inputs frame length"), 1u);
}

TEST_F(DataCycle, MockRaisesNothingWhileNoHostIsConnected) {
  describe_device();
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(wait_configured());
  // A failed request counts as a lost host: CONNECTED falls while the
  // connection stays open, and the first request after it is served before
  // CONNECTED is set again. So that request's get_events shows what was
  // raised while no host counted as connected. A tick may slip in between the
  // fetch and the failed request, so a broken core shows 0x03 in every
  // trial and a sound one in at most a rare trial.
  const auto bad = host::build_frame(host::build_message(vx::rpc::MessageType::kInvocation, 1, 23, 900));
  int quiet_trials = 0;
  for (int trial = 0; trial < 3; ++trial) {
    ASSERT_TRUE(client_.get_events());
    ASSERT_TRUE(client_.send_raw(bad));
    std::this_thread::sleep_for(300ms);
    auto events = client_.get_events();
    ASSERT_TRUE(events);
    if ((events->events & 0x03) == 0) ++quiet_trials;
  }
  EXPECT_GE(quiet_trials, 1);
  // With the host back, the ticks raise again.
  std::this_thread::sleep_for(50ms);
  auto events = client_.get_events();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->events & 0x03, 0x03u);
}

TEST_F(DataCycle, ParametersOverTheWire) {
  describe_device();
  // Before activation there is no parameter image.
  auto none = client_.get_param(1, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rc, -1);
  EXPECT_TRUE(none->value.empty());

  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(wait_configured());

  // Defaults: a 2-byte default is taken, a 1-byte default for 16 bits is not.
  EXPECT_EQ(client_.get_param(1, 0), (host::ParamValue{{0x34, 0x12}, 0}));
  EXPECT_EQ(client_.get_param(1, 1), (host::ParamValue{{0x00, 0x00}, 0}));

  struct SetCase {
    uint16_t slot, param;
    std::vector<uint8_t> value;
    int32_t rc;
  };
  for (const SetCase& c : {SetCase{1, 1, {0xAA, 0xBB}, 0}, SetCase{1, 1, {0xCC}, 0}, SetCase{1, 1, {1, 2, 3}, -1},
                           SetCase{1, 2, {1}, -1}, SetCase{2, 0, {1}, -1}, SetCase{0, 0, {1}, -1}}) {
    EXPECT_EQ(client_.set_param(c.slot, c.param, c.value), c.rc) << c.slot << "/" << c.param;
  }
  // A shorter value overwrites the start and keeps the rest.
  EXPECT_EQ(client_.get_param(1, 1), (host::ParamValue{{0xCC, 0xBB}, 0}));
  EXPECT_EQ(client_.get_param(1, 5), (host::ParamValue{{}, -1}));

  // The host's own writes are not "written by the bus".
  EXPECT_EQ(client_.get_written_param(), (host::WrittenParam{0xFFFF, 0xFFFF, {}, -1}));
}

TEST_F(DataCycle, ConfigurationRefusalsBeforeTheDevice) {
  struct Refusal {
    std::function<std::optional<int32_t>()> call;
    const char* line;
  };
  const std::vector<Refusal> refusals{
      {[&] { return client_.add_slot(0, {"s", 8, 8, 1, 1, 0}); }, "[ERROR] Add slot failed - no device config "},
      {[&] { return client_.add_input_signal(0, 0, signal("x", 1, 8, 0)); }, "[ERROR] Add signal failed - no device config "},
      {[&] { return client_.add_output_signal(0, 0, signal("x", 1, 8, 0)); }, "[ERROR] Add signal failed - no device config "},
      {[&] { return client_.add_param(0, 0, param("p", 8, 0, {})); }, "[ERROR] Add param failed - no device config "},
      {[&] { return client_.add_bus_config(mock_bus()); }, "[ERROR] Add bus config failed - no device config "},
  };
  for (const auto& r : refusals) {
    const size_t seen = core_->count(r.line);
    EXPECT_EQ(r.call(), -1) << r.line;
    EXPECT_TRUE(core_->wait_for_line(r.line, seen + 1)) << r.line << "\n" << core_->log();
  }
}

TEST_F(DataCycle, ConfigurationRefusalsWhileBuilding) {
  ASSERT_EQ(client_.add_device({"demo", "1", false, 2}), 0);
  ASSERT_EQ(client_.add_slot(0, {"s0", 16, 8, 2, 1, 1}), 0);
  struct Refusal {
    std::function<std::optional<int32_t>()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Refusal> refusals{
      {[&] { return client_.add_device({"again", "2", false, 1}); },
       {"[WARN ] Core reconfiguration not allowed", "[WARN ] Reset core before setting new configuration"}},
      {[&] { return client_.add_slot(2, {"s2", 8, 8, 1, 1, 0}); },
       {"[ERROR] Add slot failed - slot index not supported by device config"}},
      {[&] { return client_.add_slot(0, {"s0", 8, 8, 1, 1, 0}); },
       {"[ERROR] Add slot failed - slot index is already configured"}},
      {[&] { return client_.add_input_signal(2, 0, signal("x", 1, 8, 0)); },
       {"[ERROR] Add signal failed - slot index not supported by device config"}},
      {[&] { return client_.add_input_signal(1, 0, signal("x", 1, 8, 0)); },
       {"[ERROR] Add signal failed - signal index not supported by slot config"}},
      {[&] { return client_.add_output_signal(0, 1, signal("x", 1, 8, 0)); },
       {"[ERROR] Add signal failed - signal index not supported by slot config"}},
      {[&] { return client_.add_input_signal(0, 0, signal("x", 9, 8, 0)); },
       {"[FATAL] Unknown data type - bitlen undefined", "[ERROR] Add signal failed - unsupported data type"}},
      {[&] { return client_.add_input_signal(0, 0, signal("x", 1, 0, 0)); },
       {"[ERROR] Add signal failed - bitlength 0 not supported"}},
      {[&] { return client_.add_param(2, 0, param("p", 8, 0, {})); },
       {"[ERROR] Add param failed - slot index not supported by device config"}},
      {[&] { return client_.add_param(0, 1, param("p", 8, 0, {})); },
       {"[ERROR] Add param failed - param index not supported by slot config"}},
  };
  for (const auto& r : refusals) {
    std::vector<size_t> seen;
    for (const auto& l : r.lines) seen.push_back(core_->count(l));
    EXPECT_EQ(r.call(), -1) << r.lines.front();
    for (size_t i = 0; i < r.lines.size(); ++i) {
      EXPECT_TRUE(core_->wait_for_line(r.lines[i], seen[i] + 1)) << r.lines[i] << "\n" << core_->log();
    }
  }
  // Duplicates: the second add of an input index fails, the same index as an
  // output is independent.
  ASSERT_EQ(client_.add_input_signal(0, 0, signal("in", VX_DTYPE_UINT8, 32, 0)), 0);
  EXPECT_TRUE(core_->wait_for_line("[INFO ]   Add input signal 0 \"in\" UINT8[4]  offset:0 n_bits:32 "));
  EXPECT_EQ(client_.add_input_signal(0, 0, signal("in", VX_DTYPE_UINT8, 8, 0)), -1);
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Add signal failed - signal index is already configured"));
  EXPECT_EQ(client_.add_output_signal(0, 0, signal("out", VX_DTYPE_UINT16, 16, 0)), 0);
  EXPECT_TRUE(core_->wait_for_line("[INFO ]   Add output signal 0 \"out\" UINT16 offset:0 n_bits:16 "));
  ASSERT_EQ(client_.add_param(0, 0, param("p", 8, 0, {})), 0);
  EXPECT_EQ(client_.add_param(0, 0, param("p", 8, 0, {})), -1);
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Add param failed - param index is already configured"));
}

TEST_F(DataCycle, EverythingRefusedAfterActivation) {
  describe_device();
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(wait_configured());
  EXPECT_EQ(client_.add_device({"again", "2", false, 1}), -1);
  EXPECT_EQ(client_.add_slot(0, {"s", 8, 8, 1, 1, 0}), -1);
  EXPECT_EQ(client_.add_input_signal(0, 0, signal("x", 1, 8, 0)), -1);
  EXPECT_EQ(client_.add_output_signal(0, 0, signal("x", 1, 8, 0)), -1);
  EXPECT_EQ(client_.add_param(0, 0, param("p", 8, 0, {})), -1);
  EXPECT_EQ(client_.add_bus_config(mock_bus()), -1);
  for (const char* line : {"[WARN ] Core reconfiguration not allowed",
                           "[ERROR] Add slot failed - device not in configuration mode ",
                           "[ERROR] Add param failed - device not in configuration mode ",
                           "[ERROR] Add bus config failed - device not in configuration mode "}) {
    EXPECT_TRUE(core_->wait_for_line(line)) << line << "\n" << core_->log();
  }
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Add signal failed - device not in configuration mode ", 2));

  // Alarms under the mock adapter: refused silently after their line.
  EXPECT_EQ(client_.add_alarm(0, {1, 2}), -1);
  EXPECT_EQ(client_.remove_alarm(0, {1, 2}), -1);
  EXPECT_TRUE(core_->wait_for_line("[INFO ] Remove alarm"));
  EXPECT_EQ(core_->count("[INFO ] Add alarm"), 1u);
  EXPECT_EQ(core_->log().find("not supported by adapter"), std::string::npos);
}

TEST_F(DataCycle, UnsupportedBusTypesFailActivation) {
  describe_device(VX_BUSTYPE_ETHERCAT);
  ASSERT_TRUE(client_.activate_config());
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Failed to configure adapter")) << core_->log();
  EXPECT_EQ(core_->count("[ERROR] Adapter type 2 not supported"), 1u);

  // Still building: a new bus configuration of type 7 (nothing follows the
  // discriminator) is stored, and fails at activation too.
  vx_busconf_t unknown;
  unknown.bustype = 7;
  ASSERT_EQ(client_.add_bus_config(unknown), 0);
  ASSERT_TRUE(client_.activate_config());
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Failed to configure adapter", 2)) << core_->log();
  EXPECT_EQ(core_->count("[ERROR] Adapter type 7 not supported"), 1u);
  auto status = client_.get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status & host::kStatusConfigured, 0u);

  // And the device can still be activated on the mock adapter.
  ASSERT_EQ(client_.add_bus_config(mock_bus()), 0);
  ASSERT_TRUE(client_.activate_config());
  EXPECT_TRUE(wait_configured()) << core_->log();
}

TEST_F(DataCycle, HostToolRunsTheMockExample) {
  const std::string cmd = std::string(VEXA_HOST_BIN) + " --port " + std::to_string(core_->rpc_port()) +
                          " --cycles 50 --duration 20 " + VEXA_EXAMPLES_DIR + "/mock.json > " + core_->dir() +
                          "/host.log 2>&1";
  client_.disconnect();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << core_->log();
  std::ifstream in(core_->dir() + "/host.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("summary: 50 cycles"), std::string::npos) << ss.str();
  EXPECT_EQ(core_->count("[INFO ] Configuration activated"), 1u);
}

}  // namespace
}  // namespace vexa::test
