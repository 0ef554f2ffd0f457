// The Profinet adapter in the real vexa-core: the host configures and
// activates a PROFINET device over the host link, and the test plays the IO
// controller through the controller simulator's socket (VEXA_PN_SIM_SOCKET)
// with the client of tools/pn-controller. Covers the connection up to
// RUNNING, cyclic data both ways with the byte order and IOPS (bytes of no
// whole element included), a controller STOP, records with their refusals,
// diagnosis from host alarms, the signal LED messages, the loss of the host,
// a module the configuration lacks, a device with more slots than the stack
// holds, the interface-list errors and name/IP assignments in the settings
// file.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core_process.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "pn_client.h"
#include "tests/support/host_reads.h"
#include "tests/support/model_records.h"
#include "tests/support/temp_dir.h"

#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif
#ifndef VEXA_PN_CONTROLLER_BIN
#error "VEXA_PN_CONTROLLER_BIN must name the vexa-pn-controller binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Error codes of the host's error messages.
constexpr uint32_t kErrorInvalidModuleId = 4;
constexpr uint32_t kErrorInvalidSubmoduleId = 5;
constexpr uint32_t kErrorInvalidParameterIndex = 6;

// The interface the device runs on: the namespace's loopback.
const char* const kInterface = "lo";

// The controller's view of the device below (DAP and three slots).
const char* const kExpected =
    "connect 0:1:1:1:none:0:0 0:0x8000:1:0x8000:none:0:0 0:0x8001:1:0x8001:none:0:0 "
    "1:1:0x10:0x11:inout:2:2 2:1:0x20:0x21:inout:3:1 3:1:0x30:0x31:in:1:0";

// Fields of an "ok <hex> iops=<n> updates=<n> at=<us>" reply.
struct Inputs {
  std::string hex;
  unsigned iops = 0;
  unsigned long updates = 0;
  unsigned long long at = 0;
};
std::optional<Inputs> parse_inputs(const std::optional<std::string>& reply) {
  if (!reply || reply->rfind("ok ", 0) != 0) return std::nullopt;
  std::istringstream in(reply->substr(3));
  Inputs r;
  std::string iops, updates, at;
  in >> r.hex >> iops >> updates >> at;
  if (iops.rfind("iops=", 0) != 0 || updates.rfind("updates=", 0) != 0 || at.rfind("at=", 0) != 0) return std::nullopt;
  r.iops = static_cast<unsigned>(std::stoul(iops.substr(5)));
  r.updates = std::stoul(updates.substr(8));
  r.at = std::stoull(at.substr(3));
  return r;
}

class Profinet : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ + "/pn.sock";
    settings_ = dir_ + "/INFO";
  }
  void TearDown() override {
    sim_.reset();
    client_.disconnect();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  void start_core(const std::string& interfaces = kInterface) {
    CoreProcess::Options o;
    o.args = {interfaces};
    o.env = {{"VEXA_PN_SIM_SOCKET", socket_}, {"VEXA_SETTINGS_FILE", settings_}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }

  // Three slots:
  //   0 "io":    input UINT16 (data byte 0), output UINT16 (output byte 0),
  //              parameters INT32 p0 (0x12345678, record 100) and UINT16 p1
  //              (0xBEEF, record 101); PROFINET slot 1, module 0x10/0x11
  //   1 "bytes": input UINT8[3] (bytes 2..4), output UINT8 (output byte 2);
  //              slot 2, module 0x20/0x21
  //   2 "in8":   input UINT8 (byte 5); slot 3, module 0x30/0x31
  // Input image: 6 data bytes + 3 status bytes; output image: 3 + 2.
  void configure_device() {
    ASSERT_EQ(client_.add_device(device_cfg(3, "vexa PN test")), 0);
    ASSERT_EQ(client_.add_slot(0, slot_cfg(16, 16, 1, 1, 2, "io")), 0);
    ASSERT_EQ(client_.add_slot(1, slot_cfg(24, 8, 1, 1, 0, "bytes")), 0);
    ASSERT_EQ(client_.add_slot(2, slot_cfg(8, 0, 1, 0, 0, "in8")), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in16", VX_DTYPE_UINT16, 16, 0)), 0);
    ASSERT_EQ(client_.add_output_signal(0, 0, signal("out16", VX_DTYPE_UINT16, 16, 0)), 0);
    ASSERT_EQ(client_.add_param(0, 0, param("p0", VX_DTYPE_INT32, 32, 0, {0x78, 0x56, 0x34, 0x12})), 0);
    ASSERT_EQ(client_.add_param(0, 1, param("p1", VX_DTYPE_UINT16, 16, 4, {0xEF, 0xBE})), 0);
    ASSERT_EQ(client_.add_input_signal(1, 0, signal("in8x3", VX_DTYPE_UINT8, 24, 2)), 0);
    ASSERT_EQ(client_.add_output_signal(1, 0, signal("out8", VX_DTYPE_UINT8, 8, 2)), 0);
    ASSERT_EQ(client_.add_input_signal(2, 0, signal("in8", VX_DTYPE_UINT8, 8, 5)), 0);
    ASSERT_EQ(client_.add_bus_config(profinet_busconf(
                  {profinet_module(0x10, 0x11, {100, 101}), profinet_module(0x20, 0x21), profinet_module(0x30, 0x31)},
                  {0, 1, 2})),
              0);
  }

  // Activates and connects to the simulator's socket.
  void activate() {
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(poll_until(5s, [&] { return status() & host::kStatusConfigured; }))
        << "activation of the PROFINET device failed\n"
        << core_->log();
    ASSERT_TRUE(poll_until(5s, [&] { return (sim_ = pn::SimClient::connect(socket_)).has_value(); }))
        << "no simulator socket at " << socket_ << "\n"
        << core_->log();
  }

  void bring_up() {
    start_core();
    configure_device();
    activate();
  }

  std::string sim(const std::string& line) {
    if (!sim_) return "no simulator";
    const auto reply = sim_->command(line);
    return reply ? *reply : "no reply";
  }

  // connect (with `expected`), parameterisation end, application ready,
  // ccontrol; then RUNNING.
  void connect_controller(const std::string& expected = kExpected) {
    const std::string reply = sim(expected);
    ASSERT_EQ(reply.rfind("ok arep=", 0), 0u) << core_->log();
    if (expected == kExpected) {
      EXPECT_EQ(reply.find(" diff="), std::string::npos) << reply;
    }
    ASSERT_EQ(sim("prmend"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return sim("appready?") == "ok 1"; })) << core_->log();
    ASSERT_EQ(sim("ccontrol"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return status() & host::kStatusRunning; })) << core_->log();
  }

  uint32_t status() { return vexa::test::status_or_zero(client_); }
  uint32_t events() { return vexa::test::events_or_zero(client_); }
  // Every queued message, oldest first.
  std::vector<host::Message> messages() {
    std::vector<host::Message> out;
    for (int i = 0; i < 64; ++i) {
      auto m = client_.get_message();
      if (!m || m->rc < 0) break;
      out.push_back(m->message);
    }
    return out;
  }

  TempDir tmp_{"vexa-pn-test"};
  const std::string dir_ = tmp_.str();
  std::string socket_;
  std::string settings_;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
  std::optional<pn::SimClient> sim_;
};

TEST_F(Profinet, ConnectionExchangesCyclicDataBothWaysInProfinetByteOrder) {
  bring_up();
  // UINT16 0x1234, UINT8[3] 01 02 03, UINT8 0x55; the third signal's status
  // bit clear.
  ASSERT_TRUE(client_.set_inputs(Bytes{0x34, 0x12, 0x01, 0x02, 0x03, 0x55, 1, 1, 0}));
  EXPECT_EQ(status() & host::kStatusRunning, 0u);
  connect_controller();

  std::optional<Inputs> in1, in2, in3;
  ASSERT_TRUE(poll_until(3s, [&] {
    in1 = parse_inputs(sim_->command("inputs 1 1"));
    in2 = parse_inputs(sim_->command("inputs 2 1"));
    in3 = parse_inputs(sim_->command("inputs 3 1"));
    return in1 && in2 && in3 && in1->hex == "1234" && in2->hex == "010203" && in3->hex == "55";
  })) << (in1 ? in1->hex : "-") << " " << (in2 ? in2->hex : "-") << " " << (in3 ? in3->hex : "-") << "\n"
      << core_->log();
  EXPECT_EQ(in1->iops, 0x80u);
  EXPECT_EQ(in2->iops, 0x80u);
  EXPECT_EQ(in3->iops, 0x00u) << "a slot whose status bit is clear is BAD";

  // The exchange runs every 20 ticks of the 1 ms periodic: the stack's time
  // between two updates is about 20 ms (a late thread only makes it longer).
  // An update made before the stack's first periodic carries no time, so
  // the reference is the first one that does.
  std::optional<Inputs> first = in1;
  ASSERT_TRUE(poll_until(3s, [&] {
    auto later = parse_inputs(sim_->command("inputs 1 1"));
    if (!later) return false;
    if (!first || first->at == 0) {
      first = later;
      return false;
    }
    if (later->updates < first->updates + 10) return false;
    const double spacing_us = double(later->at - first->at) / double(later->updates - first->updates);
    EXPECT_GE(spacing_us, 15000.0);
    EXPECT_LE(spacing_us, 200000.0);
    return true;
  }));
  EXPECT_TRUE(events() & host::kEventInputsRequested);

  // Outputs: 0xABCD arrives as CD AB in the image, the UINT8 unchanged,
  // status bytes 1 while the controller's IOPS is GOOD.
  ASSERT_EQ(sim("outputs 1 1 ABCD"), "ok");
  ASSERT_EQ(sim("outputs 2 1 7E"), "ok");
  EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0xCD, 0xAB, 0x7E, 1, 1}; }))
      << core_->log();
  EXPECT_TRUE(events() & host::kEventNewOutputs);
  EXPECT_EQ(sim("output-iocs 1 1"), "ok 128");

  // The controller goes to STOP: the whole output image is zero, the host
  // is told, and the exchanges that follow (outputs BAD) keep it zero.
  ASSERT_EQ(sim("datastatus 0x25"), "ok");
  events();  // clears the latched events
  EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0, 0, 0, 0, 0}; }));
  EXPECT_TRUE(poll_until(3s, [&] { return events() & host::kEventNewOutputs; }));
  const uint32_t stopped_at = parse_inputs(sim_->command("inputs 1 1"))->updates;
  ASSERT_TRUE(poll_until(3s, [&] { return parse_inputs(sim_->command("inputs 1 1"))->updates >= stopped_at + 3; }));
  EXPECT_EQ(client_.get_outputs(), (Bytes{0, 0, 0, 0, 0}));

  // Back to RUN with outputs, then a release: the outputs go to zero and
  // stay there (no connection, no exchange), RUNNING is cleared, and a new
  // connection is accepted.
  ASSERT_EQ(sim("datastatus 0x35"), "ok");
  ASSERT_EQ(sim("outputs 1 1 ABCD"), "ok");
  ASSERT_EQ(sim("outputs 2 1 7E"), "ok");
  ASSERT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0xCD, 0xAB, 0x7E, 1, 1}; }));
  ASSERT_EQ(sim("release"), "ok");
  EXPECT_EQ(client_.get_outputs(), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) == 0; }));
  EXPECT_EQ(sim("arep"), "ok none");
  connect_controller();
}

// A 1-bit UINT8 and a 24-bit UINT16 (one whole element and one byte more),
// as signals both ways and as parameters: the bytes of no whole element
// move unswapped, and the 1-bit output's status byte follows the
// controller's IOPS like any other.
TEST_F(Profinet, BytesOfNoWholeElementMoveBothWays) {
  start_core();
  ASSERT_EQ(client_.add_device(device_cfg(1, "vexa PN bits")), 0);
  ASSERT_EQ(client_.add_slot(0, slot_cfg(25, 25, 2, 2, 2, "odd")), 0);
  ASSERT_EQ(client_.add_input_signal(0, 0, signal("flag", VX_DTYPE_UINT8, 1, 0)), 0);
  ASSERT_EQ(client_.add_input_signal(0, 1, signal("tail", VX_DTYPE_UINT16, 24, 1)), 0);
  ASSERT_EQ(client_.add_output_signal(0, 0, signal("flag", VX_DTYPE_UINT8, 1, 0)), 0);
  ASSERT_EQ(client_.add_output_signal(0, 1, signal("tail", VX_DTYPE_UINT16, 24, 1)), 0);
  ASSERT_EQ(client_.add_param(0, 0, param("pflag", VX_DTYPE_UINT8, 1, 0, {0x01})), 0);
  ASSERT_EQ(client_.add_param(0, 1, param("ptail", VX_DTYPE_UINT16, 24, 1, {0x34, 0x12, 0x56})), 0);
  ASSERT_EQ(client_.add_bus_config(profinet_busconf({profinet_module(0x50, 0x51, {100, 101})}, {0})), 0);
  activate();
  ASSERT_TRUE(client_.set_inputs(Bytes{0x01, 0x34, 0x12, 0x56, 1, 1}));
  connect_controller("connect 0:1:1:1:none:0:0 1:1:0x50:0x51:inout:4:4");

  std::optional<Inputs> in;
  EXPECT_TRUE(poll_until(3s, [&] {
    in = parse_inputs(sim_->command("inputs 1 1"));
    return in && in->hex == "01123456";
  })) << (in ? in->hex : "-") << "\n"
      << core_->log();
  EXPECT_EQ(in->iops, 0x80u);
  ASSERT_EQ(sim("outputs 1 1 01ABCDEF"), "ok");
  EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0x01, 0xCD, 0xAB, 0xEF, 1, 1}; }))
      << core_->log();

  EXPECT_EQ(sim("read 1 1 100 1"), "ok 01");
  EXPECT_EQ(sim("read 1 1 101 3"), "ok 123456");
  ASSERT_EQ(sim("write 1 1 101 ABCDEF"), "ok");
  auto value = client_.get_param(0, 1);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, (Bytes{0xCD, 0xAB, 0xEF}));
}

TEST_F(Profinet, RecordsReachTheParametersWithTheirRefusals) {
  bring_up();
  connect_controller();
  messages();

  // Reads answer most significant byte first.
  EXPECT_EQ(sim("read 1 1 100 4"), "ok 12345678");
  EXPECT_EQ(sim("read 1 1 101 2"), "ok BEEF");
  // A length other than the parameter's, slot 0, a subslot not plugged:
  // refused without a message to the host.
  const char* quiet_refusals[][2] = {
      {"read 1 1 100 5", "error result=DE80A000"},
      {"read 1 1 101 1", "error result=DE80A000"},
      {"read 0 1 100 4", "error result=DE80A000"},
      {"read 1 2 100 4", "error result=DE80A000"},
      {"write 1 1 101 010203", "error result=DF80A100"},
      {"write 0 1 100 00000102", "error result=DF80A100"},
  };
  for (const auto& c : quiet_refusals) EXPECT_EQ(sim(c[0]), c[1]) << c[0];
  EXPECT_TRUE(messages().empty());

  // An index no slot lists: refused, and the host is told.
  EXPECT_EQ(sim("write 1 1 999 0102"), "error result=DF80A100");
  EXPECT_EQ(sim("read 2 1 100 4"), "error result=DE80A000");
  EXPECT_EQ(messages(), (std::vector<host::Message>{{host::kMessageIdError, kErrorInvalidParameterIndex},
                                                    {host::kMessageIdError, kErrorInvalidParameterIndex}}));

  // An INT32 write of 00 00 01 02 is stored as 02 01 00 00, with the event.
  events();
  ASSERT_EQ(sim("write 1 1 100 00000102"), "ok");
  auto value = client_.get_param(0, 0);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, (Bytes{0x02, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(events() & host::kEventParamWritten);
  auto written = client_.get_written_param();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->slot, 0);
  EXPECT_EQ(written->param, 0);
  EXPECT_EQ(sim("read 1 1 100 4"), "ok 00000102");
}

TEST_F(Profinet, OneDiagnosisAtATimeAndEveryThirdLedIndicationTellsTheHost) {
  bring_up();
  connect_controller();
  messages();

  EXPECT_EQ(client_.add_alarm(0, {2, 0x0102}), 0);
  EXPECT_EQ(client_.add_alarm(1, {2, 0x0103}), -1) << "the first diagnosis is not confirmed yet";
  EXPECT_EQ(sim("device-alarms"), "ok 1 +1:1:0x8000:2:0x0102:0x0000");
  ASSERT_EQ(sim("confirm-alarm"), "ok");
  EXPECT_EQ(client_.add_alarm(1, {3, 0x0103}), 0);
  EXPECT_EQ(client_.remove_alarm(0, {2, 0x0102}), 0);
  EXPECT_EQ(sim("device-alarms"), "ok 2 +2:1:0x8000:3:0x0103:0x0000 -1:1:0x8000:0:0x0102:0x0000");

  // An alarm from the controller is acknowledged by pul_thread.
  ASSERT_EQ(sim("alarm 1 1 1"), "ok");
  EXPECT_TRUE(poll_until(3s, [&] { return sim("acks") == "ok 1"; }));

  for (int i = 0; i < 6; ++i) ASSERT_EQ(sim("led 1"), "ok");
  ASSERT_EQ(sim("led 0"), "ok");
  EXPECT_EQ(messages(), (std::vector<host::Message>{{host::kMessageIdProfinetSignalLed, 0},
                                                    {host::kMessageIdProfinetSignalLed, 0}}));
  EXPECT_EQ(core_->count("[INFO ] Profinet signal LED indication"), 2u);
}

TEST_F(Profinet, HostLostAbortsTheConnectionAndRefusesEveryLaterOne) {
  bring_up();
  connect_controller();
  client_.disconnect();
  ASSERT_TRUE(core_->wait_for_line("[INFO ] Core error indication. Disable controller connection.", 1, 5s))
      << core_->log();
  EXPECT_TRUE(poll_until(3s, [&] { return sim("arep") == "ok none"; }));

  ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  EXPECT_EQ(status() & host::kStatusRunning, 0u);
  EXPECT_EQ(sim(kExpected), "error refused result=DB81FF00");
  EXPECT_EQ(sim(kExpected), "error refused result=DB81FF00");
}

TEST_F(Profinet, AModuleTheConfigurationLacksIsPluggedAndReported) {
  bring_up();
  messages();
  connect_controller(
      "connect 0:1:1:1:none:0:0 1:1:0x10:0x11:inout:2:2 2:1:0x99:0x21:inout:3:1 3:1:0x30:0x77:in:1:0");
  EXPECT_TRUE(core_->wait_for_line("[WARN ] PLC request for unsupported module id: 0x00000099", 1, 3s))
      << core_->log();
  EXPECT_TRUE(core_->wait_for_line("[WARN ] PLC request for unsupported submodule id: 0x00000077", 1, 3s))
      << core_->log();
  const auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), host::Message{host::kMessageIdError, kErrorInvalidModuleId}),
            m.end());
  EXPECT_NE(std::find(m.begin(), m.end(),
                      host::Message{host::kMessageIdError, kErrorInvalidSubmoduleId}),
            m.end());
  // The known slot still exchanges data.
  ASSERT_TRUE(client_.set_inputs(Bytes{0x34, 0x12, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_TRUE(poll_until(3s, [&] {
    auto in = parse_inputs(sim_->command("inputs 1 1"));
    return in && in->hex == "1234";
  }));
}

TEST_F(Profinet, AFiveSlotDeviceRunsItsFirstFourSlots) {
  start_core();
  ASSERT_EQ(client_.add_device(device_cfg(5, "vexa PN five")), 0);
  for (uint16_t i = 0; i < 5; ++i) {
    ASSERT_EQ(client_.add_slot(i, slot_cfg(8, 0, 1, 0, 0, "s")), 0);
    ASSERT_EQ(client_.add_input_signal(i, 0, signal("in", VX_DTYPE_UINT8, 8, i)), 0);
  }
  ASSERT_EQ(client_.add_bus_config(profinet_busconf({profinet_module(0x40, 0x41)}, {0, 0, 0, 0, 0})), 0);
  activate();
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Profinet - Failed to plug 0x0040 \"s\" into slot 5", 1, 3s))
      << core_->log();
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Profinet - Failed to plug 0x0041 \"s\" into slot 5 subslot 1", 1, 3s))
      << core_->log();
  ASSERT_TRUE(client_.set_inputs(Bytes{1, 2, 3, 4, 5, 1, 1, 1, 1, 1}));
  connect_controller(
      "connect 0:1:1:1:none:0:0 1:1:0x40:0x41:in:1:0 2:1:0x40:0x41:in:1:0 3:1:0x40:0x41:in:1:0 "
      "4:1:0x40:0x41:in:1:0");
  EXPECT_TRUE(poll_until(3s, [&] {
    auto a = parse_inputs(sim_->command("inputs 1 1"));
    auto d = parse_inputs(sim_->command("inputs 4 1"));
    return a && d && a->hex == "01" && d->hex == "04" && d->iops == 0x80;
  })) << core_->log();
  EXPECT_EQ(sim("inputs 5 1"), "error no such submodule");
}

TEST_F(Profinet, InterfaceListErrorsFailTheActivation) {
  struct Case {
    const char* interfaces;
    const char* line;
  };
  const Case cases[] = {
      {"a,b", "Error: It is illegal to give 2 interface names. Use 1, or one more than the number of physical "
              "interfaces."},
      {"a,b,c,d", "Error: You have given 4 interface names, but max is 3 as ORVO_MAX_PHYSICAL_PORTS is 2."},
      {"", "Error: Zero length network interface name."},
      {"lo,,lo", "Error: Zero length network interface name (1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("interfaces \"") + c.interfaces + "\"");
    sim_.reset();
    client_.disconnect();
    if (core_) {
      EXPECT_EQ(core_->stop(SIGTERM), 0);
    }
    start_core(c.interfaces);
    configure_device();
    ASSERT_TRUE(client_.activate_config());
    EXPECT_TRUE(core_->wait_for_line(c.line, 1, 5s)) << core_->log();
    EXPECT_TRUE(core_->wait_for_line("[FATAL] Failed to configure Profinet. Aborting configuration", 1, 5s))
        << core_->log();
    EXPECT_EQ(status() & host::kStatusConfigured, 0u);
    EXPECT_FALSE(pn::SimClient::connect(socket_).has_value()) << "no simulator without a device";
  }
}

TEST_F(Profinet, PermanentNameAndIpAreSavedButTemporaryOnesAndAFactoryResetAreNot) {
  bring_up();
  ASSERT_EQ(sim("name plc-station-7 perm"), "ok");
  ASSERT_EQ(sim("ip 10.1.2.3 255.255.0.0 10.1.0.1 perm"), "ok");
  std::string saved;
  EXPECT_TRUE(poll_until(5s, [&] {
    saved = read_file(settings_).value_or("");
    return saved.find("hostname = plc-station-7\n") != std::string::npos &&
           saved.find("ipaddr = 10.1.2.3\n") != std::string::npos;
  })) << saved;
  EXPECT_NE(saved.find("\ndhcp = false\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nnetmask = 255.255.0.0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ngateway = 10.1.0.1\n"), std::string::npos) << saved;

  ASSERT_EQ(sim("name other-name temp"), "ok");
  ASSERT_EQ(sim("ip 10.9.9.9 255.255.255.0 10.9.9.1 temp"), "ok");
  ASSERT_EQ(sim("reset 2"), "ok");
  // Give a deferred write time to happen: the file must stay as it was.
  ::usleep(500 * 1000);
  EXPECT_EQ(read_file(settings_).value_or(""), saved);
}

// examples/profinet.json brought up with vexa-host, and vexa-pn-controller
// connecting as the controller of that description: the status word 0x1234
// reaches the controller as 12 34, and the INT32 parameter of the "Levels"
// slot (20000) reads as 00 00 4E 20; an error reply makes the exit status 1.
TEST_F(Profinet, ExampleDescriptionWithTheHostToolAndTheControllerTool) {
  start_core();
  client_.disconnect();
  const std::string example = std::string(VEXA_EXAMPLES_DIR) + "/profinet.json";
  ChildProcess host({VEXA_HOST_BIN, "--port", std::to_string(core_->rpc_port()), "--duration", "6", example},
                    dir_ + "/host.log");
  ASSERT_TRUE(core_->wait_for_line("[INFO ] Configuration activated", 1, 10s)) << core_->log() << host.output();
  ASSERT_TRUE(poll_until(5s, [&] { return pn::SimClient::connect(socket_).has_value(); })) << core_->log();

  int runs = 0;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VEXA_PN_CONTROLLER_BIN, socket_});
    ChildProcess tool(args, dir_ + "/tool" + std::to_string(++runs) + ".log");
    const std::optional<int> status = tool.wait_exit(10s);
    return std::make_pair(status, tool.output());
  };
  auto [status, output] = run({"--connect-device", example});
  ASSERT_EQ(status, 0) << output << core_->log();
  EXPECT_EQ(output.rfind("ok arep=", 0), 0u) << output;
  EXPECT_NE(output.find("\nok\nok\n"), std::string::npos) << output;  // prmend, ccontrol

  // The connection outlives the tool's socket; vexa-host answers the input
  // requests with the description's values.
  EXPECT_TRUE(poll_until(5s, [&] { return run({"inputs 1 1"}).second.rfind("ok 1234 iops=128 ", 0) == 0; }));
  std::tie(status, output) = run({"read 3 1 100 4", "read 3 1 100 5"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, "ok 00004E20\nerror result=DE80A000\n");
  std::tie(status, output) = run({"no-such-command"});
  EXPECT_EQ(status, 1);
  host.wait_exit(15s);
}

}  // namespace
}  // namespace vexa::test
