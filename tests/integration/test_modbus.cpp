// The Modbus adapter in the real vexa-core: a host configures a device with
// a Modbus bus configuration over the host link, and libmodbus (or a raw
// socket, for frames libmodbus will not send) plays the master. Covers the
// register map, parameter and output writes as the host sees them, the
// inputs-requested event, exception answers, one client at a time, RUNNING
// and the output status bytes, a repeated activation, and the example
// description brought up with vexa-host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "modbus_master.h"
#include "tests/support/model_records.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "tests/support/ports.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An MBAP frame: transaction id, protocol 0, length, unit id, PDU.
Bytes adu(uint16_t tid, uint8_t unit, const Bytes& pdu) {
  const size_t len = pdu.size() + 1;
  Bytes f(7 + pdu.size());
  f[0] = static_cast<uint8_t>(tid >> 8);
  f[1] = static_cast<uint8_t>(tid);
  f[4] = static_cast<uint8_t>(len >> 8);
  f[5] = static_cast<uint8_t>(len);
  f[6] = unit;
  std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
  return f;
}

// Sends one frame and reads the answer whole (header, then its length).
std::optional<Bytes> transact(RawConnection& c, const Bytes& frame) {
  if (!c.send(frame)) return std::nullopt;
  auto head = c.read(7);
  if (!head) return std::nullopt;
  const size_t len = (size_t{(*head)[4]} << 8) | (*head)[5];
  if (len < 1) return head;
  auto rest = c.read(len - 1);
  if (!rest) return std::nullopt;
  head->insert(head->end(), rest->begin(), rest->end());
  return head;
}

// Registers (12):
//   slot 0: 0 input UINT16; 1-2 output INT32 (high half in 1);
//           3-5 parameter UINT8[3] (defaults 1, 2, 3)
//   slot 1: 6-7 input INT32; 8 output UINT8; 9 parameter UINT16 (0x1234);
//           10-11 parameter UINT32 (0x0A0B0C0D)
// Input image: 6 data bytes + 2 status bytes; output image: 5 + 2.
constexpr int kRegisters = 12;
constexpr uint16_t kHttpPort = 18080;

// The standard output of a shell command.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class ModbusCore : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Options{.args = {"lo"}, .env = {{"VEXA_HTTP_PORT", std::to_string(kHttpPort)}}});
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }
  void TearDown() override {
    client_.disconnect();
    EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
  }

  void describe() {
    ASSERT_EQ(client_.add_device({"mb", "SN-1", false, 2}), 0);
    ASSERT_EQ(client_.add_slot(0, {"s0", 16, 32, 1, 1, 1}), 0);
    ASSERT_EQ(client_.add_slot(1, {"s1", 32, 8, 1, 1, 2}), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in16", VX_DTYPE_UINT16, 16, 0)), 0);
    ASSERT_EQ(client_.add_output_signal(0, 0, signal("out32", VX_DTYPE_INT32, 32, 0)), 0);
    ASSERT_EQ(client_.add_param(0, 0, param("arr", VX_DTYPE_UINT8, 24, 0, {1, 2, 3})), 0);
    ASSERT_EQ(client_.add_input_signal(1, 0, signal("in32", VX_DTYPE_INT32, 32, 2)), 0);
    ASSERT_EQ(client_.add_output_signal(1, 0, signal("out8", VX_DTYPE_UINT8, 8, 4)), 0);
    ASSERT_EQ(client_.add_param(1, 0, param("p16", VX_DTYPE_UINT16, 16, 3, {0x34, 0x12})), 0);
    ASSERT_EQ(client_.add_param(1, 1, param("p32", VX_DTYPE_UINT32, 32, 5, {0x0D, 0x0C, 0x0B, 0x0A})), 0);
  }
  std::optional<int32_t> add_modbus(uint16_t port, uint8_t unit_id = 1) {
    vx_busconf_t bus;
    bus.bustype = VX_BUSTYPE_MODBUS;
    bus.member = vx_modbus_config_t{unit_id, port};
    return client_.add_bus_config(bus);
  }
  bool status_has(uint32_t bits, bool set, std::chrono::milliseconds timeout = 3s) {
    return poll_until(timeout, [&] {
      auto s = client_.get_status();
      return s && ((s->status & bits) == bits) == set;
    });
  }
  std::string listening_line() const {
    return "[INFO ] Modbus TCP server listening on 0.0.0.0:" + std::to_string(port_);
  }
  // Describes, activates and waits until the server listens.
  void bring_up() {
    describe();
    ASSERT_EQ(add_modbus(port_), 0);
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(status_has(host::kStatusConfigured, true)) << core_->log();
    ASSERT_TRUE(core_->wait_for_line(listening_line())) << core_->log();
  }
  // Connects the master and waits until the core has seen it (RUNNING), so
  // that the status change is pending before a test clears the events.
  bool connect_master(Master& m) { return m.connect() && status_has(host::kStatusRunning, true); }
  // Fetches (and clears) the pending events.
  uint32_t events() {
    auto e = client_.get_events();
    EXPECT_TRUE(e);
    return e ? e->events : 0;
  }

  uint16_t port_ = 0;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(ModbusCore, RegisterMapAsTheMasterReadsIt) {
  bring_up();
  EXPECT_EQ(core_->count("[INFO ] Modbus server on port " + std::to_string(port_) + " with 12 holding registers"), 1u)
      << core_->log();
  ASSERT_TRUE(client_.set_inputs(Bytes{0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 1}));
  ASSERT_TRUE(client_.ping(1));  // the oneway frame has been taken
  Master m(port_);
  ASSERT_TRUE(m.connect());
  ASSERT_TRUE(m.write(1, {0x0102, 0x0304}));
  ASSERT_TRUE(m.write_one(8, 0x77AB));  // an 8-bit element keeps the low byte
  auto regs = m.read(0, kRegisters);
  ASSERT_TRUE(regs);
  EXPECT_EQ(*regs, (Regs{0x1234, 0x0102, 0x0304, 0x0001, 0x0002, 0x0003, 0x1234, 0x5678, 0x00AB, 0x1234, 0x0A0B,
                         0x0C0D}));
  // 32-bit values as their four bytes, most significant first; the host's
  // output image little-endian.
  auto outputs = client_.get_outputs();
  ASSERT_TRUE(outputs);
  EXPECT_EQ(*outputs, (Bytes{0x04, 0x03, 0x02, 0x01, 0xAB, 1, 1}));
  // Writes to an input signal succeed and change nothing.
  ASSERT_TRUE(m.write(6, {0xFFFF, 0xFFFF}));
  EXPECT_EQ(m.read(6, 2), (Regs{0x1234, 0x5678}));
  // Exactly the table: one more register is an illegal address.
  EXPECT_FALSE(m.read(0, kRegisters + 1));
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_TRUE(m.read(kRegisters - 1, 1));
}

TEST_F(ModbusCore, HostSeesNewOutputsAfterAMasterWrite) {
  bring_up();
  ASSERT_EQ(client_.set_event_mask(host::kEventNewOutputs), 0);
  Master m(port_);
  ASSERT_TRUE(connect_master(m));
  events();
  const uint64_t before = client_.notification_count();
  ASSERT_TRUE(m.write(1, {0x0001, 0x0002}));
  EXPECT_TRUE(client_.wait_notifications(before + 1, 2s));
  EXPECT_EQ(events() & host::kEventNewOutputs, host::kEventNewOutputs);
  EXPECT_EQ(client_.get_outputs(), (std::optional<Bytes>{Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 1, 1}}));
  // A read raises nothing of the kind; neither does a parameter write.
  ASSERT_TRUE(m.read(1, 2));
  ASSERT_TRUE(m.write_one(9, 7));
  EXPECT_EQ(events() & host::kEventNewOutputs, 0u);
}

TEST_F(ModbusCore, ParameterWrittenOnlyAtTheFirstRegisterOfASingleValue) {
  bring_up();
  ASSERT_EQ(client_.set_event_mask(host::kEventParamWritten), 0);
  Master m(port_);
  ASSERT_TRUE(connect_master(m));
  events();
  struct Case {
    const char* what;
    int address;
    Regs regs;
    bool marked;
    uint16_t slot, param;
    Bytes value;  // the parameter's value afterwards
  };
  for (const Case& c : {
           Case{"array of UINT8", 3, {0x0011, 0x0022, 0x0033}, false, 0, 0, {0x11, 0x22, 0x33}},
           Case{"low half of UINT32", 11, {0xBEEF}, false, 1, 1, {0xEF, 0xBE, 0x0B, 0x0A}},
           Case{"high half of UINT32", 10, {0xCAFE}, true, 1, 1, {0xEF, 0xBE, 0xFE, 0xCA}},
           Case{"whole UINT32", 10, {0x0102, 0x0304}, true, 1, 1, {0x04, 0x03, 0x02, 0x01}},
           Case{"UINT16", 9, {0x5678}, true, 1, 0, {0x78, 0x56}},
       }) {
    SCOPED_TRACE(c.what);
    const uint64_t before = client_.notification_count();
    ASSERT_TRUE(m.write(c.address, c.regs));
    // The event is raised before the master's answer is sent.
    EXPECT_EQ((events() & host::kEventParamWritten) != 0, c.marked);
    auto written = client_.get_written_param();
    ASSERT_TRUE(written);
    if (c.marked) {
      EXPECT_TRUE(client_.wait_notifications(before + 1, 2s));
      EXPECT_EQ(written->rc, 0);
      EXPECT_EQ(written->slot, c.slot);
      EXPECT_EQ(written->param, c.param);
      EXPECT_EQ(written->value, c.value);
    } else {
      EXPECT_EQ(written->rc, -1);
      EXPECT_EQ(client_.notification_count(), before);
    }
    auto value = client_.get_param(c.slot, c.param);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, c.value);
  }
}

TEST_F(ModbusCore, InputsRequestedByReadsOfInputSignalsOnly) {
  bring_up();
  ASSERT_EQ(client_.set_event_mask(host::kEventInputsRequested), 0);
  Master m(port_);
  ASSERT_TRUE(connect_master(m));
  events();
  uint64_t count = client_.notification_count();
  // Outputs and parameters only: nothing.
  ASSERT_TRUE(m.read(1, 5));
  ASSERT_TRUE(m.read(8, 4));
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(client_.notification_count(), count);
  // A read across both input signals: one request, one notification.
  ASSERT_TRUE(m.read(0, kRegisters));
  EXPECT_TRUE(client_.wait_notifications(count + 1, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client_.notification_count(), count + 1);
  EXPECT_EQ(events(), host::kEventInputsRequested);
  // Each later read asks again.
  count = client_.notification_count();
  ASSERT_TRUE(m.read(7, 1));
  EXPECT_TRUE(client_.wait_notifications(count + 1, 2s));
  EXPECT_EQ(events(), host::kEventInputsRequested);
}

TEST_F(ModbusCore, ExceptionAnswersEchoTransactionAndUnit) {
  bring_up();
  RawConnection c(port_);
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* what;
    Bytes pdu;
    Bytes answer;
  };
  const Case cases[] = {
      {"read quantity 0", {0x03, 0x00, 0x00, 0x00, 0x00}, {0x83, 0x03}},
      {"read quantity 126", {0x03, 0x00, 0x00, 0x00, 0x7E}, {0x83, 0x03}},
      {"read one past the end", {0x03, 0x00, 0x01, 0x00, kRegisters}, {0x83, 0x02}},
      {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x01}, {0x84, 0x02}},
      {"read coils", {0x01, 0x00, 0x00, 0x00, 0x01}, {0x81, 0x02}},
      {"write single coil 0x1234", {0x05, 0x00, 0x00, 0x12, 0x34}, {0x85, 0x03}},
      {"diagnostics sub-function 1", {0x08, 0x00, 0x01, 0x00, 0x00}, {0x88, 0x01}},
      {"diagnostics sub-function 0", {0x08, 0x00, 0x00, 0xA5, 0x5A}, {0x08, 0x00, 0x00, 0xA5, 0x5A}},
      {"function 0x2B", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
      {"function 0x07", {0x07}, {0x87, 0x01}},
      {"write multiple, one byte too many", {0x10, 0x00, 0x08, 0x00, 0x01, 0x02, 0x00, 0x11, 0x22}, {0x90, 0x03}},
      {"write multiple, byte count wrong", {0x10, 0x00, 0x08, 0x00, 0x01, 0x03, 0x00, 0x11, 0x22}, {0x90, 0x03}},
      {"write single register past the end", {0x06, 0x00, kRegisters, 0x00, 0x01}, {0x86, 0x02}},
      {"read one", {0x03, 0x00, 0x09, 0x00, 0x01}, {0x03, 0x02, 0x12, 0x34}},
  };
  uint16_t tid = 0xFFF0;
  for (const uint8_t unit : {uint8_t{0}, uint8_t{1}, uint8_t{0xF7}, uint8_t{0xFF}}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + " unit " + std::to_string(unit));
      ++tid;
      auto answer = transact(c, adu(tid, unit, k.pdu));
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, adu(tid, unit, k.answer));
    }
  }
  // The refused writes changed nothing.
  auto value = client_.get_outputs();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[4], 0);
}

TEST_F(ModbusCore, SecondClientOnlyAfterTheFirstLeaves) {
  bring_up();
  Master first(port_);
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(first.read(0, 1));  // accepted and served: no listener now
  {
    RawConnection second(port_);
    if (second.ok()) {
      // Connected at the TCP level at most: never answered.
      second.send(adu(1, 1, {0x03, 0x00, 0x00, 0x00, 0x01}));
      EXPECT_FALSE(second.read(9, 300ms));
    }
  }
  ASSERT_TRUE(first.read(0, 1));  // the first is still served
  first.close();
  std::unique_ptr<RawConnection> second;
  std::optional<Bytes> answer;
  ASSERT_TRUE(poll_until(3s, [&] {
    second = std::make_unique<RawConnection>(port_);
    if (!second->ok()) return false;
    answer = transact(*second, adu(2, 1, {0x03, 0x00, 0x09, 0x00, 0x01}));
    return answer.has_value();
  }));
  EXPECT_EQ(*answer, adu(2, 1, {0x03, 0x02, 0x12, 0x34}));
}

// A master that says nothing for longer than the server's 5 s receive wait
// stays connected and is served when it speaks again.
TEST_F(ModbusCore, SilentClientIsKeptPastTheReceiveWait) {
  bring_up();
  Master m(port_);
  ASSERT_TRUE(connect_master(m));
  std::this_thread::sleep_for(5500ms);
  EXPECT_TRUE(status_has(host::kStatusRunning, true, 0ms)) << core_->log();
  EXPECT_EQ(m.read(9, 1), (Regs{0x1234}));
}

TEST_F(ModbusCore, ConnectSetsRunningAndStatusBytesDisconnectClearsThem) {
  bring_up();
  ASSERT_EQ(client_.set_event_mask(host::kEventStatusChanged), 0);
  EXPECT_TRUE(status_has(host::kStatusRunning, false, 0ms));
  EXPECT_EQ(client_.get_outputs(), (std::optional<Bytes>{Bytes{0, 0, 0, 0, 0, 0, 0}}));
  events();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = client_.notification_count();
    auto m = std::make_unique<Master>(port_);
    ASSERT_TRUE(m->connect());
    ASSERT_TRUE(status_has(host::kStatusRunning, true)) << core_->log();
    EXPECT_TRUE(client_.wait_notifications(before + 1, 2s));
    EXPECT_EQ(events() & host::kEventStatusChanged, host::kEventStatusChanged);
    EXPECT_EQ(client_.get_outputs(), (std::optional<Bytes>{Bytes{0, 0, 0, 0, 0, 1, 1}}));
    m.reset();
    ASSERT_TRUE(status_has(host::kStatusRunning, false)) << core_->log();
    EXPECT_EQ(client_.get_outputs(), (std::optional<Bytes>{Bytes{0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(events() & host::kEventStatusChanged, host::kEventStatusChanged);
  }
}

TEST_F(ModbusCore, RepeatedActivationKeepsServingTheFirstMap) {
  bring_up();
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(client_.ping(1));
  EXPECT_TRUE(core_->wait_for_line("[WARN ] Configuration already activated")) << core_->log();
  Master m(port_);
  ASSERT_TRUE(m.connect());
  EXPECT_EQ(m.read(9, 3), (Regs{0x1234, 0x0A0B, 0x0C0D}));
  EXPECT_EQ(core_->count("[INFO ] Start Modbus adapter"), 1u);
  EXPECT_EQ(core_->count(listening_line()), 1u);
}

TEST_F(ModbusCore, RefusedStartLeavesTheCoreConfigurable) {
  // Port 0 would listen on a port nobody knows: refused, and the host may
  // correct the bus configuration and activate again.
  describe();
  ASSERT_EQ(add_modbus(0), 0);
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(client_.ping(1));
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Modbus adapter: port 0 not supported")) << core_->log();
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Failed to configure adapter")) << core_->log();
  EXPECT_TRUE(status_has(host::kStatusConfigured, false, 0ms));
  ASSERT_EQ(add_modbus(port_, 0), 0);  // unit id 0: the server answers every unit anyway
  ASSERT_TRUE(client_.activate_config());
  ASSERT_TRUE(status_has(host::kStatusConfigured, true)) << core_->log();
  Master m(port_, 9);
  ASSERT_TRUE(m.connect());
  EXPECT_EQ(m.read(0, 1), (Regs{0}));
}

TEST_F(ModbusCore, AnnouncedOverMdnsWithTheModelEndpoint) {
  bring_up();
  // dig's one-shot (legacy unicast) query for the service type: the PTR,
  // with SRV (the Modbus port) and TXT (the model web endpoint's port and
  // path) beside it.
  std::string answer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    answer = run_command("dig -p 5353 @127.0.0.1 +noedns +time=2 +tries=1 _modbus._tcp.local PTR 2>&1");
    if (answer.find("TXT") != std::string::npos) break;
  }
  EXPECT_NE(answer.find("IN\tPTR\t"), std::string::npos) << answer;
  EXPECT_NE(answer.find("IN\tSRV\t0 0 " + std::to_string(port_) + " "), std::string::npos) << answer;
  EXPECT_NE(answer.find("IN\tTXT\t\"model-port=" + std::to_string(kHttpPort) + "\" \"model-path=/model.json\""),
            std::string::npos)
      << answer;
}

// ---- the example description with vexa-host ---------------------------------

// vexa-host run for a test (see ChildProcess).
class HostTool : public ChildProcess {
 public:
  HostTool(const std::vector<std::string>& args, std::string log_path)
      : ChildProcess(command(VEXA_HOST_BIN, args), std::move(log_path)) {}
};

TEST(ModbusExample, HostToolBringsTheDeviceUpForAMaster) {
  CoreProcess core(CoreProcess::Options{.args = {"lo"}});
  ASSERT_TRUE(core.wait_listening()) << core.log();
  HostTool tool({"--port", std::to_string(core.rpc_port()), "--show-outputs", "--duration", "20",
                 std::string(VEXA_EXAMPLES_DIR) + "/modbus.json"},
                core.dir() + "/host.log");
  ASSERT_TRUE(core.wait_for_line("[INFO ] Modbus TCP server listening on 0.0.0.0:5020")) << core.log();
  // The tool prints the status once it has brought the device up, before any
  // master asked for inputs: the very first read answers the description's
  // values, not zeros.
  ASSERT_TRUE(tool.wait_for_output("status: ", 10s)) << tool.output();
  Master m(5020);
  ASSERT_TRUE(m.connect());
  const std::optional<Regs> regs = m.read(0, 10);
  ASSERT_TRUE(regs.has_value());
  // Status word, speed 1480, current 3.2 (REAL32, high half first), the two
  // outputs, ramps 500 and 500, max speed 3000.
  const float current = 3.2f;
  uint32_t bits = 0;
  std::memcpy(&bits, &current, 4);
  EXPECT_EQ(*regs, (Regs{0x0237, 1480, static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits), 0, 0, 500,
                         500, 0, 3000}));
  ASSERT_TRUE(m.write_one(5, 1234));
  EXPECT_TRUE(poll_until(5s, [&] { return tool.output().find("Speed setpoint rpm=1234") != std::string::npos; }))
      << tool.output();

  // The README's mbpoll commands (a second master once the first has left).
  m.close();
  std::string table, current_text;
  ASSERT_TRUE(poll_until(5s, [&] {
    table = run_command("mbpoll -m tcp -p 5020 -a 1 -r 1 -c 10 -1 127.0.0.1 2>&1");
    return table.find("[10]: \t3000") != std::string::npos;
  })) << table;
  EXPECT_NE(table.find("[1]: \t567"), std::string::npos) << table;  // 0x0237
  EXPECT_NE(table.find("[6]: \t1234"), std::string::npos) << table;
  current_text = run_command("mbpoll -m tcp -p 5020 -a 1 -r 3 -t 4:float -B -1 127.0.0.1 2>&1");
  EXPECT_NE(current_text.find("[3]: \t3.2"), std::string::npos) << current_text;
}

}  // namespace
}  // namespace vexa::test
