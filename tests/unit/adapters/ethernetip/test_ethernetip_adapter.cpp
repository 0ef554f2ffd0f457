// The EtherNet/IP adapter against a recording core port and a fake stack:
// identity, assemblies and connection points, the hooks with their log
// lines, the QoS file and the TCP/IP values in the network settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/ethernetip/ethernetip_adapter.h"
#include "adapters/ethernetip/ethernetip_bridge.h"
#include "services/net_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_core_port.h"
#include "tests/unit/stacks/enip/hex.h"

namespace vexa::test::ethernetip {
namespace {

using vx::ethernetip::Adapter;
using vx::ethernetip::AssemblyData;
using vx::ethernetip::AssemblyPlan;
using vx::ethernetip::ImageLayout;
using vx::ethernetip::StackOps;
using Bytes = std::vector<uint8_t>;
using Qos = std::array<uint8_t, 8>;
using Calls = std::vector<std::string>;

// The QoS values the fake stack starts with; tests compare against them to show that a rejected
// file left the stack untouched, and that a reset to initial state writes them back.
constexpr Qos kDefaults = {0, 59, 47, 55, 47, 43, 31, 27};

// A stack that records what the adapter asks of it.
struct FakeStack : StackOps {
  // Each StackOps call the adapter makes is recorded here as a short text, in call order, so tests
  // can check both which calls happen and their order.
  Calls calls;
  // Returned by qos_values and replaced by set_qos_values; tests seed it to control which bytes
  // the adapter stores in the QoS file.
  Qos qos = kDefaults;
  uint32_t peer = 0;
  TcpIpValues tcpip;

  // std::exchange hands back the recorded calls and leaves the list empty, so each check sees only
  // the calls made since the previous take.
  Calls take() { return std::exchange(calls, {}); }
  void close_all_connections() override { calls.push_back("close all"); }
  Qos qos_values() const override { return qos; }
  // Stores the values as well as recording the call, so a test can check both the new QoS values
  // and where "set qos" falls among the other calls.
  void set_qos_values(const Qos& values) override {
    qos = values;
    calls.push_back("set qos");
  }
  void apply_qos() override { calls.push_back("apply qos"); }
  // The value is recorded in decimal, so run/idle checks compare against strings such as "ext
  // status 6".
  void set_extended_device_status(uint8_t value) override { calls.push_back("ext status " + std::to_string(value)); }
  void set_inactivity_timeout(uint16_t seconds) override {
    calls.push_back("inactivity " + std::to_string(seconds));
  }
  uint32_t peer_address() const override { return peer; }
  TcpIpValues tcpip_values() const override { return tcpip; }
};

// Reads the whole file as raw bytes; if the file cannot be opened the stream fails at once and the
// result is empty.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Truncates and writes exactly the given bytes, so tests can plant QoS files that are too short,
// too long or hold out-of-range values.
void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A one-byte UINT8 parameter at the given frame offset; Rig numbers the offsets consecutively
// across all slots.
vx_param_t parameter(uint16_t bitlength, uint16_t frame_offset) {
  vx_param_t p;
  p.datatype = VX_DTYPE_UINT8;
  p.bitlength = bitlength;
  p.frame_offset = frame_offset;
  return p;
}

// The identity numbers are fixed, because the identity test and the configuration log lines check
// for 1234, 77 and revision 2.5; only the five assembly ids vary.
vx_ethernetip_config_t config_with_ids(uint16_t in, uint16_t out, uint16_t cfg, uint16_t input_only,
                                       uint16_t listen_only) {
  vx_ethernetip_config_t c;
  c.vendor_id = 1234;
  c.device_type = 0x2B;
  c.product_code = 77;
  c.major_revision = 2;
  c.minor_revision = 5;
  c.input_assembly_id = in;
  c.output_assembly_id = out;
  c.config_assembly_id = cfg;
  c.input_only_assembly_id = input_only;
  c.listen_only_assembly_id = listen_only;
  return c;
}

// A device with `param_slots[i]` one-byte parameters in slot i, images of
// the given sizes (output: `outputs` data bytes and `output_status` status
// bytes), assemblies 100 (input), 150 (output), 151 (configuration), 152
// (input-only), 153 (listen-only).
struct Rig {
  // With the defaults there are 4 input bytes, 3 output data bytes followed by 2 status bytes, and
  // slots of 2 and 1 parameters, so 3 parameter bytes in all.
  explicit Rig(uint16_t inputs = 4, uint16_t outputs = 3, uint16_t output_status = 2,
               std::vector<uint16_t> param_slots = {2, 1}, std::string serial = "4711",
               vx_ethernetip_config_t cfg = config_with_ids(100, 150, 151, 152, 153)) {
    device.name = "enip device";
    device.serial_number = std::move(serial);
    // Counts parameters over all slots; each parameter's frame offset is the running count, and
    // the final count becomes the parameter data length.
    uint16_t param_bytes = 0;
    for (uint16_t n : param_slots) {
      vx_slot_t slot;
      for (uint16_t k = 0; k < n; ++k) slot.params.push_back(parameter(8, param_bytes++));
      slot.n_params = n;
      device.slots.push_back(slot);
    }
    device.n_slots = static_cast<uint16_t>(device.slots.size());
    // Inputs are filled with 0xAA and outputs with 0x55, so a test can tell which bytes the
    // adapter overwrote or zeroed.
    port.inputs.assign(inputs, 0xAA);
    // The output image holds the data bytes and then the status bytes; the adapter learns the
    // split from ImageLayout, which is {4, 3, 5} with the defaults.
    port.outputs.assign(outputs + output_status, 0x55);
    if (param_bytes > 0) {
      // The parameter image starts with two size bytes (count, 0) and then holds one byte per
      // parameter from 0x10 upward: {3, 0, 0x10, 0x11, 0x12} with the defaults. With no parameters
      // it stays empty.
      port.param_image = {static_cast<uint8_t>(param_bytes), 0};
      for (uint16_t k = 0; k < param_bytes; ++k) port.param_image.push_back(static_cast<uint8_t>(0x10 + k));
      for (size_t s = 0; s < param_slots.size(); ++s) {
        // Each (slot, index) pair gets a value of {0}; this is why a configuration write later
        // reports "param write s.k 0" for every parameter.
        for (uint16_t k = 0; k < param_slots[s]; ++k) port.params[{static_cast<uint16_t>(s), k}] = {0};
      }
    }
    config = cfg;
    // The adapter is built last, so it sees the filled device, images and configuration.
    adapter = std::make_unique<Adapter>(device, config, port, stack,
                                        ImageLayout{inputs, outputs, static_cast<uint16_t>(outputs + output_status)},
                                        qos_file);
    // Drops whatever the port recorded while the adapter was being built, so each test's checks
    // begin from an empty call list.
    port.take();
  }

  // Members are initialised in declaration order, so dir exists before qos_file names a path
  // inside it. The adapter is declared last and so is destroyed first, before the port and stack
  // it was given.
  TempDir dir;
  std::string qos_file = dir.file("enip_qos.cfg");
  vx_device_t device;
  vx_ethernetip_config_t config;
  FakeCorePort port;
  FakeStack stack;
  std::unique_ptr<Adapter> adapter;
};

// ---- identity ----------------------------------------------------------------------

TEST(EnipIdentity, FromConfigurationAndDevice) {
  LogCapture log;
  Rig rig;
  const enip::IdentityObject& id = rig.adapter->identity();
  EXPECT_EQ(id.vendor_id, 1234);
  EXPECT_EQ(id.device_type, 0x2B);
  EXPECT_EQ(id.product_code, 77);
  EXPECT_EQ(id.major_revision, 2);
  EXPECT_EQ(id.minor_revision, 5);
  EXPECT_EQ(id.product_name, "enip device");
  // The text "4711" from the device's serial number becomes the number 4711.
  EXPECT_EQ(id.serial_number, 4711u);
  // A valid serial number logs nothing.
  EXPECT_EQ(LogCapture::take(), std::vector<LogLine>{});
}

// The cases show the parsing rules: leading blanks and a plus sign are accepted, trailing text is
// ignored, and leading zeros are allowed. Values above 32 bits clamp to UINT32_MAX. Text with no
// digits, a negative number or zero gives 1.
TEST(EnipIdentity, SerialNumberText) {
  const struct {
    const char* text;
    uint32_t serial;
  } cases[] = {
      {"12345", 12345},           {"00042", 42}, {" +17x", 17}, {"4294967295", 4294967295u},
      {"99999999999", UINT32_MAX}, {"A123", 1},   {"", 1},      {"0", 1},
      {"-5", 1},                   {"000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    // A fresh Rig for each case, with only the serial text changed.
    Rig rig(4, 3, 2, {2, 1}, c.text);
    EXPECT_EQ(rig.adapter->identity().serial_number, c.serial);
    // Every rejected text logs the same info line, which names "0" whether the input was "A123",
    // "" or "-5".
    const std::vector<LogLine> expected =
        c.serial == 1 ? std::vector<LogLine>{info("\"0\" is not a valid serial number, \"1\" will be used.\n")}
                      : std::vector<LogLine>{};
    EXPECT_EQ(LogCapture::take(), expected);
  }
}

// ---- assemblies and connection points -------------------------------------------

TEST(EnipPlan, FullDevice) {
  Rig rig;
  // Lengths exclude framing bytes: the output assembly has 3 bytes, not the 5-byte image with its
  // status bytes, and the configuration assembly has 3 bytes, without the two size bytes. The
  // heartbeat assemblies carry no data.
  EXPECT_EQ(rig.adapter->assemblies(), (std::vector<AssemblyPlan>{
                                           {100, AssemblyData::kInputData, 4, false},
                                           {150, AssemblyData::kOutputData, 3, true},
                                           {151, AssemblyData::kParamData, 3, true},
                                           {152, AssemblyData::kNone, 0, false},
                                           {153, AssemblyData::kNone, 0, false},
                                       }));
  // All three points share input 100 and configuration 151; they differ only in the output side,
  // which is the output assembly for the exclusive owner and the heartbeat id for the other two.
  const std::vector<enip::ConnectionPoint> points = rig.adapter->connection_points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].kind, enip::PointKind::kExclusiveOwner);
  EXPECT_EQ(points[1].kind, enip::PointKind::kInputOnly);
  EXPECT_EQ(points[2].kind, enip::PointKind::kListenOnly);
  const uint16_t expected[3][3] = {{150, 100, 151}, {152, 100, 151}, {153, 100, 151}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(points[i].output, expected[i][0]);
    EXPECT_EQ(points[i].input, expected[i][1]);
    EXPECT_EQ(points[i].config, expected[i][2]);
  }
}

TEST(EnipPlan, WithoutOutputsInputsOrParameters) {
  {
    SCOPED_TRACE("no outputs: no exclusive owner, output assembly empty and not settable");
    // No output bytes: the output assembly is still listed but carries nothing, and the exclusive
    // owner point disappears.
    Rig rig(4, 0, 0);
    const auto list = rig.adapter->assemblies();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1], (AssemblyPlan{150, AssemblyData::kNone, 0, false}));
    EXPECT_FALSE(rig.adapter->assembly_settable(150));
    const auto points = rig.adapter->connection_points();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].kind, enip::PointKind::kInputOnly);
    EXPECT_EQ(points[1].kind, enip::PointKind::kListenOnly);
  }
  {
    SCOPED_TRACE("no inputs: no heartbeats, only the exclusive owner");
    // With zero inputs only three assemblies remain, because the two heartbeat assemblies are
    // dropped along with their connection points.
    Rig rig(0, 3, 1);
    const auto list = rig.adapter->assemblies();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (AssemblyPlan{100, AssemblyData::kNone, 0, false}));
    const auto points = rig.adapter->connection_points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].kind, enip::PointKind::kExclusiveOwner);
    // An id that is not in the plan makes read_assembly return false without calling the callback.
    EXPECT_FALSE(rig.adapter->read_assembly(152, [](auto) { ADD_FAILURE() << "no heartbeat assembly"; }));
  }
  {
    SCOPED_TRACE("no parameters: configuration assembly empty and not settable");
    // An empty slot list leaves the parameter image empty, because Rig fills it only when there
    // are parameter bytes.
    Rig rig(4, 3, 2, {});
    const auto list = rig.adapter->assemblies();
    EXPECT_EQ(list[2], (AssemblyPlan{151, AssemblyData::kNone, 0, false}));
    EXPECT_FALSE(rig.adapter->assembly_settable(151));
    EXPECT_TRUE(rig.adapter->assembly_settable(150));
    EXPECT_FALSE(rig.adapter->assembly_settable(100));
    EXPECT_FALSE(rig.adapter->assembly_settable(152));
    // seen starts at 99, so reading 0 afterwards proves the callback ran with an empty span. The
    // write succeeds even though assembly 151 is not settable.
    size_t seen = 99;
    EXPECT_TRUE(rig.adapter->write_assembly(151, [&](std::span<uint8_t> data) { seen = data.size(); }));
    EXPECT_EQ(seen, 0u);
  }
}

TEST(EnipPlan, AssemblyIdsKeepTheirLowByte) {
  LogCapture log;
  // Each id is reduced to its low byte: 300 is 0x12C, giving 44, and 301 to 304 become 45 to 48.
  Rig rig(4, 3, 2, {1}, "1", config_with_ids(300, 301, 302, 303, 304));
  EXPECT_EQ(rig.adapter->input_id(), 44);
  std::vector<uint16_t> instances;
  for (const AssemblyPlan& a : rig.adapter->assemblies()) instances.push_back(a.instance);
  EXPECT_EQ(instances, (std::vector<uint16_t>{44, 45, 46, 47, 48}));
  for (const auto& p : rig.adapter->connection_points()) {
    EXPECT_EQ(p.input, 44);
    EXPECT_EQ(p.config, 46);
  }
  EXPECT_EQ(rig.adapter->connection_points()[0].output, 45);

  // Hooks compare with the low bytes: 45 is the output assembly, 301 is not.
  EXPECT_EQ(rig.adapter->after_assembly_data_received(45), 0);
  EXPECT_TRUE(rig.adapter->before_send(44));
  // One call delivers both pending events: new outputs from the received data, then the inputs
  // request from before_send on the input assembly.
  rig.adapter->raise_events();
  EXPECT_EQ(rig.port.take(), (Calls{"new outputs", "inputs requested"}));
  EXPECT_EQ(rig.adapter->after_assembly_data_received(301), -1);
  EXPECT_TRUE(rig.adapter->assembly_settable(45));
  EXPECT_FALSE(rig.adapter->assembly_settable(301));
  // Opening with the low-byte ids logs no mismatch errors; the peer is 0, which prints as 0.0.0.0.
  rig.adapter->connection_event(45, 44, 0);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    warn("AfterAssemblyDataReceived 334 unhandled assembly id 301\n"),
                                    info("Connection OPENED event\n"),
                                    info("Peer address: 0.0.0.0\n"),
                                }));
}

// Collisions are judged on the low byte: 356 is 0x164, which is instance 100 like the input
// assembly; 256 is instance 0. Equal heartbeat ids are harmless when there are no inputs, because
// the heartbeat assemblies are then dropped.
TEST(EnipPlan, AssemblyIdsMustDiffer) {
  const struct {
    vx_ethernetip_config_t config;
    uint16_t inputs;
    const char* line;  // nullptr: valid
  } cases[] = {
      {config_with_ids(100, 150, 151, 152, 153), 4, nullptr},
      {config_with_ids(100, 356, 151, 152, 153), 4,
       "EtherNet/IP: the input assembly id 100 and the output assembly id 356 are both instance 100 in 8 bits\n"},
      {config_with_ids(100, 150, 151, 152, 152), 4,
       "EtherNet/IP: the input-only heartbeat assembly id 152 and the listen-only heartbeat assembly id 152 are "
       "both instance 152 in 8 bits\n"},
      {config_with_ids(100, 150, 151, 152, 152), 0, nullptr},  // no heartbeats without inputs
      {config_with_ids(100, 150, 256, 152, 153), 4,
       "EtherNet/IP: the configuration assembly id 256 is instance 0 in 8 bits, which is the class itself\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "valid");
    LogCapture log;
    Rig rig(c.inputs, 3, 2, {1}, "1", c.config);
    // An invalid set of ids both makes assembly_ids_valid false and logs exactly the one error
    // line.
    EXPECT_EQ(rig.adapter->assembly_ids_valid(), c.line == nullptr);
    EXPECT_EQ(LogCapture::take(), c.line ? std::vector<LogLine>{error(c.line)} : std::vector<LogLine>{});
  }
}

// The stack's accesses go to the images' bytes, each under its image's lock.
TEST(EnipPlan, AssemblyAccessUnderImageLocks) {
  Rig rig;
  rig.port.inputs = {1, 2, 3, 4};
  Bytes seen;
  // Reading the input assembly returns the input image bytes as they currently are.
  EXPECT_TRUE(rig.adapter->read_assembly(100, [&](std::span<const uint8_t> d) { seen.assign(d.begin(), d.end()); }));
  EXPECT_EQ(seen, (Bytes{1, 2, 3, 4}));
  // The input assembly refuses writes: false is returned and the callback is never called.
  EXPECT_FALSE(rig.adapter->write_assembly(100, [](auto) { ADD_FAILURE() << "the input assembly is the host's"; }));
  // The span covers only the 3 data bytes, so the two 0x55 status bytes after it stay as they
  // were.
  EXPECT_TRUE(rig.adapter->write_assembly(150, [](std::span<uint8_t> d) {
    ASSERT_EQ(d.size(), 3u);
    std::fill(d.begin(), d.end(), 9);
  }));
  EXPECT_EQ(rig.port.outputs, (Bytes{9, 9, 9, 0x55, 0x55})) << "status bytes are not part of the assembly";
  // The span starts after the two size bytes: d[0] lands at image byte 2, and d[2] at byte 4. d[1]
  // is left alone, so 0x11 remains.
  EXPECT_TRUE(rig.adapter->write_assembly(151, [](std::span<uint8_t> d) {
    ASSERT_EQ(d.size(), 3u);
    d[0] = 0xC0;
    d[2] = 0xC2;
  }));
  EXPECT_EQ(rig.port.param_image, (Bytes{3, 0, 0xC0, 0x11, 0xC2})) << "the size bytes stay";
  EXPECT_FALSE(rig.adapter->read_assembly(7, [](auto) { ADD_FAILURE(); }));
  // Each successful access takes its image's lock once. The refused write to 100 and the read of
  // unknown id 7 take no lock.
  EXPECT_EQ(rig.port.take(), (Calls{"input image", "output image", "param image"}));
}

// ---- hooks -----------------------------------------------------------------------------

TEST(EnipHooks, ConfigurationWriteMarksEveryParameter) {
  LogCapture log;
  // Slots {2, 0, 1}: the middle slot is empty, so a configuration write must mark parameters 0.0,
  // 0.1 and 2.0 only.
  Rig rig(4, 3, 2, {2, 0, 1});
  EXPECT_EQ(rig.adapter->after_assembly_data_received(151), 0);
  // Two writes before any raise_events leave one pending mark, so the parameter writes below
  // appear once and not twice.
  EXPECT_EQ(rig.adapter->after_assembly_data_received(151), 0);
  EXPECT_EQ(rig.port.take(), Calls{}) << "pending until the replies are out";
  rig.adapter->raise_events();
  EXPECT_EQ(rig.port.take(), (Calls{"param write 0.0 0", "param write 0.1 0", "param write 2.0 0"}));
  // Writes to the heartbeat assemblies are accepted with 0 and leave no event behind.
  for (uint16_t heartbeat : {152, 153}) EXPECT_EQ(rig.adapter->after_assembly_data_received(heartbeat), 0);
  EXPECT_EQ(rig.adapter->after_assembly_data_received(100), -1) << "the input assembly takes no data";
  rig.adapter->raise_events();
  EXPECT_EQ(rig.port.take(), Calls{});
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{warn("AfterAssemblyDataReceived 334 unhandled assembly id 100\n")}));
  // before_send on the output, configuration or heartbeat assemblies queues nothing.
  for (uint16_t other : {150, 151, 152}) EXPECT_TRUE(rig.adapter->before_send(other));
  rig.adapter->raise_events();
  EXPECT_EQ(rig.port.take(), Calls{}) << "only the input assembly asks for inputs";
}

// Encapsulation header (command, length, session, status 0, context,
// options 0) and data, as a TCP peer sends it.
Bytes encapsulation(uint16_t command, uint32_t session, const Bytes& data) {
  // Little-endian header: two command bytes, then the data length cut to 16 bits, then four
  // session bytes.
  Bytes f = {static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(data.size()),
             static_cast<uint8_t>(data.size() >> 8)};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(session >> (8 * i)));
  // 4 + 8 + 4 zero bytes fill the status, sender context and options fields, which makes the
  // header 24 bytes long before the data.
  f.resize(f.size() + 4 + 8 + 4, 0);  // status, sender context, options
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// With the real stack behind the bridge: a scanner's explicit Set of the
// output assembly is answered while the host has heard nothing yet; the
// host hears of it when the thread raises the events after sending.
TEST(EnipHooks, EventsReachTheCoreOnlyAfterTheReply) {
  LogCapture log;
  Rig rig;
  // The bridge and the stack refer to each other; set_stack links the bridge to the stack before
  // any traffic reaches it.
  vx::ethernetip::Bridge bridge;
  enip::Stack stack(bridge);
  bridge.set_stack(&stack);
  // A second adapter over the rig's device, port and QoS path, but with the bridge as its
  // StackOps; the rig's own adapter is not used in this test.
  Adapter adapter(rig.device, rig.config, rig.port, bridge, ImageLayout{4, 3, 5}, rig.qos_file);
  // Maps an assembly plan to its backing bytes: only output data gets a span, the first
  // plan.length (3) bytes of the output image; every other plan gets an empty span.
  bridge.set_adapter(&adapter, [&rig](const AssemblyPlan& plan) -> std::span<uint8_t> {
    if (plan.data != AssemblyData::kOutputData) return {};
    return std::span<uint8_t>(rig.port.outputs).first(plan.length);
  });
  // init must return 0 before any TCP traffic is fed in.
  ASSERT_EQ(stack.init(0x5A5A, 0), 0);
  // Opens connection 1 from peer 127.0.0.1.
  stack.tcp_opened(1, 0x7F000001, 0);
  const enip::StackOutput registered = stack.tcp_received(1, encapsulation(0x65, 0, enip_test::hex("01 00 00 00")), 0);
  ASSERT_EQ(registered.tcp.size(), 1u);
  const Bytes reply(registered.tcp[0].data.begin(), registered.tcp[0].data.end());
  ASSERT_GE(reply.size(), 8u);
  // Bytes 4 to 7 of the reply header hold the session handle, little-endian. The top byte is
  // widened to uint32_t so that shifting it by 24 cannot overflow a signed int.
  const uint32_t session = reply[4] | reply[5] << 8 | reply[6] << 16 | uint32_t{reply[7]} << 24;
  // Drops the port calls made while the session was set up, so only the Set's effects are checked.
  rig.port.take();

  // SendRRData: handle 0, time-out 0, two items (null address; unconnected
  // data with Set_Attribute_Single of assembly 150 attribute 3).
  const Bytes set = enip_test::hex("00000000 0000 0200 0000 0000 B200 0B00 10 03 20 04 24 96 30 03 AA BB CC");
  const enip::StackOutput answered = stack.tcp_received(1, encapsulation(0x6F, session, set), 0);
  ASSERT_EQ(answered.tcp.size(), 1u) << "the reply";
  // The Set wrote AA BB CC into the 3 data bytes; the status bytes still hold 0x55.
  EXPECT_EQ(rig.port.outputs, (Bytes{0xAA, 0xBB, 0xCC, 0x55, 0x55}));
  // Only the image lock was taken; the new-outputs event is held back while the reply is still
  // unsent.
  EXPECT_EQ(rig.port.take(), Calls{"output image"}) << "no event while the reply is still to be sent";
  // Raising the events after the reply delivers the held new-outputs event to the core.
  adapter.raise_events();
  EXPECT_EQ(rig.port.take(), Calls{"new outputs"});
}

// Event codes, as the log lines show: 0 is opened, 1 is timed out, 2 is closed, and any other code
// is unknown. Only an open leaves the connection running.
TEST(EnipHooks, ConnectionEvents) {
  const struct {
    const char* name;
    uint16_t output;
    uint16_t input;
    int event;
    std::vector<LogLine> lines;
    bool running;
  } cases[] = {
      {"opened", 150, 100, 0, {info("Connection OPENED event\n"), info("Peer address: 192.168.1.20\n")}, true},
      {"opened_listen_only", 153, 100, 0, {info("Connection OPENED event\n"), info("Peer address: 192.168.1.20\n")},
       true},
      {"opened_wrong_ids", 99, 101, 0,
       {info("Connection OPENED event\n"), error("Unexpected output assembly id 99 (150)\n"),
        error("Unexpected input assembly id 101 (100)\n"), info("Peer address: 192.168.1.20\n")},
       true},
      {"timed_out", 150, 100, 1, {info("Connection TIMED OUT event\n")}, false},
      {"closed_input_only", 152, 100, 2, {info("Connection CLOSED event\n")}, false},
      {"unknown", 150, 100, 7, {info("Connection UNKNOWN event\n")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rig.stack.peer = 0xC0A80114;
    // Cases that end stopped first open a connection, then seed the outputs with data {7, 8, 9}
    // and status {1, 1}, so the test can see the stop zero them.
    if (!c.running) {
      rig.adapter->connection_event(150, 100, 0);
      rig.port.outputs = {7, 8, 9, 1, 1};
      rig.port.take();
      LogCapture::take();
    }
    // Even mismatched ids still open the connection; they only add an error line for each id that
    // differs.
    rig.adapter->connection_event(c.output, c.input, c.event);
    rig.adapter->raise_events();
    EXPECT_EQ(LogCapture::take(), c.lines);
    EXPECT_EQ(rig.adapter->connected(), c.running);
    EXPECT_EQ(rig.port.running, c.running);
    if (c.running) {
      // On open the status bytes go from 0x55 to 1 and the data bytes are left alone; running is
      // reported before the image lock is taken.
      EXPECT_EQ(rig.port.outputs, (Bytes{0x55, 0x55, 0x55, 1, 1})) << "status 1, data untouched";
      EXPECT_EQ(rig.port.take(), (Calls{"running 1", "output image"}));
    } else {
      // A timeout, a close or an unknown event zeroes the whole output image, stops running and
      // raises new outputs, so the host sees the zeros.
      EXPECT_EQ(rig.port.outputs, (Bytes{0, 0, 0, 0, 0}));
      EXPECT_EQ(rig.port.take(), (Calls{"output image", "running 0", "new outputs"}));
    }
  }
}

TEST(EnipHooks, RunIdleSetsExtendedDeviceStatus) {
  Rig rig;
  // Only the low bit matters: 1 and 3 give 6, while 0, 2 and 0xFFFFFFFE give 7.
  for (uint32_t value : {1u, 0u, 3u, 2u, 0xFFFFFFFEu}) rig.adapter->run_idle_changed(value);
  EXPECT_EQ(rig.stack.take(), (Calls{"ext status 6", "ext status 7", "ext status 6", "ext status 7", "ext status 7"}));
}

// ---- resets and the QoS file -----------------------------------------------------------------

TEST(EnipQos, PostSetWithNonVolatileFlagStoresTheValues) {
  Rig rig;
  // Seeded so the stored file can be compared byte for byte with the stack's values.
  rig.stack.qos = {1, 10, 20, 30, 40, 50, 60, 63};
  // Without 0x80 in the third argument the call still succeeds but writes no file.
  EXPECT_EQ(rig.adapter->qos_post_set(1, 4, 0x00, 0x10), 0);
  EXPECT_FALSE(exists(rig.qos_file)) << "without the flag nothing is written";
  EXPECT_EQ(rig.adapter->qos_post_set(1, 4, 0x80, 0x10), 0);
  EXPECT_EQ(read_file(rig.qos_file), (Bytes{1, 10, 20, 30, 40, 50, 60, 63}));
  struct stat st{};
  ASSERT_EQ(::stat(rig.qos_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file ends with mode 0600, and it is the only entry in the directory.
  EXPECT_EQ(rig.dir.entries().size(), 1u) << "no temporary file left";

  // A store that cannot be written fails.
  Adapter nowhere(rig.device, rig.config, rig.port, rig.stack, {4, 3, 5}, rig.dir.file("missing-dir/enip_qos.cfg"));
  EXPECT_EQ(nowhere.qos_post_set(1, 4, 0x80, 0x10), -1);
  EXPECT_EQ(read_file(rig.qos_file), (Bytes{1, 10, 20, 30, 40, 50, 60, 63}));
}

// A file is taken only when it is exactly 8 bytes, its first byte is 0 or 1, and no value is above
// 63. Any other file, or none at all, returns -1, makes no stack call and logs one info line.
TEST(EnipQos, NvLoadTakesOnlyAWholeValidFile) {
  const struct {
    const char* name;
    std::optional<Bytes> file;
  } bad[] = {
      {"missing", std::nullopt},
      {"empty", Bytes{}},
      {"short", Bytes{0, 1, 2, 3, 4, 5, 6}},
      {"long", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"dscp_above_63", Bytes{0, 1, 2, 3, 64, 5, 6, 7}},
      {"tag_enable_not_bool", Bytes{2, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    if (c.file) write_file(rig.qos_file, *c.file);
    EXPECT_EQ(rig.adapter->load_nv_data(), -1);
    EXPECT_EQ(rig.stack.qos, kDefaults);
    EXPECT_EQ(rig.stack.take(), Calls{});
    EXPECT_EQ(LogCapture::take(),
              (std::vector<LogLine>{info("Loading of some NV data failed. Maybe the first start?\n")}));
  }

  LogCapture log;
  Rig rig;
  const Bytes good = {1, 0, 63, 1, 2, 3, 4, 5};
  write_file(rig.qos_file, good);
  ::chmod(rig.qos_file.c_str(), 0644);
  // A valid file is loaded into the stack and written back with the same bytes; the 0644 mode
  // planted above becomes 0600.
  EXPECT_EQ(rig.adapter->load_nv_data(), 0);
  EXPECT_EQ(rig.stack.qos, (Qos{1, 0, 63, 1, 2, 3, 4, 5}));
  EXPECT_EQ(read_file(rig.qos_file), good);
  struct stat st{};
  ASSERT_EQ(::stat(rig.qos_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "written back with owner read and write";
  EXPECT_EQ(LogCapture::take(), std::vector<LogLine>{});
}

TEST(EnipQos, ResetTypes) {
  LogCapture log;
  {
    SCOPED_TRACE("type 0: connections closed, QoS applied, the file kept");
    Rig rig;
    write_file(rig.qos_file, {0, 1, 2, 3, 4, 5, 6, 7});
    // pass_done stays false until a reset has been requested.
    EXPECT_FALSE(rig.adapter->pass_done());
    EXPECT_EQ(rig.adapter->reset_device(), 0);
    // A plain reset closes the connections and then applies the QoS values; it neither changes the
    // values nor deletes the file.
    EXPECT_EQ(rig.stack.take(), (Calls{"close all", "apply qos"}));
    EXPECT_TRUE(rig.adapter->reset_requested());
    EXPECT_TRUE(exists(rig.qos_file));
  }
  {
    SCOPED_TRACE("type 1: timeout and QoS back to their defaults, the file deleted");
    Rig rig;
    rig.stack.qos = {1, 1, 1, 1, 1, 1, 1, 1};
    write_file(rig.qos_file, {1, 1, 1, 1, 1, 1, 1, 1});
    // Clears earlier log lines, so the check at the end sees only the lines from the passes.
    LogCapture::take();
    EXPECT_EQ(rig.adapter->reset_to_initial(), 0);
    // A reset to initial state sets the inactivity timeout to 120, restores the default QoS
    // values, and then closes the connections and applies QoS, in that order.
    EXPECT_EQ(rig.stack.take(), (Calls{"inactivity 120", "set qos", "close all", "apply qos"}));
    EXPECT_EQ(rig.stack.qos, kDefaults);
    EXPECT_FALSE(exists(rig.qos_file));
    EXPECT_TRUE(rig.adapter->reset_requested());
    // Calling it again finds no file to delete and still returns 0.
    EXPECT_EQ(rig.adapter->reset_to_initial(), 0) << "no file to delete is no failure";
    // Every later pass logs the line and pauses.
    EXPECT_TRUE(rig.adapter->pass_done());
    EXPECT_TRUE(rig.adapter->pass_done());
    EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("EtherNet/IP initiating system reset\n"),
                                                        info("EtherNet/IP initiating system reset\n")}));
  }
}

// ---- TCP/IP values in the network settings -----------------------------------------------

TEST(EnipTcpIp, PostSetSavesTheSettings) {
  TempDir dir;
  const std::string info_file = dir.file("INFO");
  // The settings are process-wide: start from the defaults.
  net_settings_reset_dhcp();
  net_settings_reset_ipaddr();
  net_settings_reset_netmask();
  net_settings_reset_gateway();
  net_settings_reset_nameserver();
  net_settings_reset_hostname();
  ASSERT_EQ(net_settings_load(info_file), 0);
  // Both start values are static and read from the stored settings, not from a stack.
  EXPECT_EQ(Adapter::start_config_control(), 2u) << "dhcp is the default";
  EXPECT_EQ(Adapter::start_name_server(), 0xC0A80001u) << "192.168.0.1, the default, in host order";

  Rig rig;
  rig.stack.tcpip.config_control = 0;
  rig.stack.tcpip.ip = 0xC0A8010A;
  rig.stack.tcpip.netmask = 0xFFFF0000;
  rig.stack.tcpip.gateway = 0xC0A80101;
  rig.stack.tcpip.name_server = 0x08080404;
  // 83 characters; the saved host name keeps only the first 79 'h' characters.
  rig.stack.tcpip.host_name = std::string(79, 'h') + "tail";

  // Not saved: without the flag, or for a service with bit 7 set (a reply).
  EXPECT_EQ(rig.adapter->tcpip_post_set(1, 5, 0x00, 0x10), 0);
  // 0x80 is the save flag, but a service code with bit 7 set, such as 0x90, still prevents saving.
  EXPECT_EQ(rig.adapter->tcpip_post_set(1, 5, 0x80, 0x90), 0);
  EXPECT_FALSE(exists(info_file));
  EXPECT_EQ(net_settings_get_ipaddr(), net_settings_ipv4(0, 0, 0, 0));

  EXPECT_EQ(rig.adapter->tcpip_post_set(1, 5, 0x80, 0x10), 0);
  EXPECT_FALSE(net_settings_get_dhcp());
  EXPECT_EQ(net_settings_get_ipaddr(), net_settings_ipv4(192, 168, 1, 10));
  EXPECT_EQ(net_settings_get_netmask(), net_settings_ipv4(255, 255, 0, 0));
  EXPECT_EQ(net_settings_get_gateway(), net_settings_ipv4(192, 168, 1, 1));
  EXPECT_EQ(net_settings_get_nameserver(), net_settings_ipv4(8, 8, 4, 4));
  const Bytes file = read_file(info_file);
  const std::string text(file.begin(), file.end());
  // Each expected line is wrapped in newlines, so it must appear as a whole line of the settings
  // file.
  for (const std::string line : {"\ndhcp = false\n", "\nipaddr = 192.168.1.10\n", "\nnetmask = 255.255.0.0\n",
                                 "\ngateway = 192.168.1.1\n", "\nnameserver = 8.8.4.4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_NE(text.find("\nhostname = " + std::string(79, 'h') + "\n"), std::string::npos) << text;
  EXPECT_EQ(Adapter::start_config_control(), 0u);
  EXPECT_EQ(Adapter::start_name_server(), 0x08080404u) << "what was stored comes back as it was";

  // DHCP with the DNS-enable bit beside it is still DHCP.
  rig.stack.tcpip.config_control = 0x12;
  EXPECT_EQ(rig.adapter->tcpip_post_set(1, 3, 0x80, 0x10), 0);
  EXPECT_TRUE(net_settings_get_dhcp());
  const Bytes again = read_file(info_file);
  EXPECT_NE(std::string(again.begin(), again.end()).find("\n;dhcp = true\n"), std::string::npos);

  // A settings file that cannot be written is reported.
  ASSERT_EQ(net_settings_load(dir.file("no-such-dir/INFO")), 0);
  rig.stack.tcpip.ip = 0x0A000001;
  // The failed save surfaces as -1 from the post-set hook.
  EXPECT_EQ(rig.adapter->tcpip_post_set(1, 5, 0x80, 0x10), -1);
}

// ---- start-up lines ---------------------------------------------------------------------------

TEST(EnipStart, LogLines) {
  LogCapture log;
  Rig rig;
  rig.adapter->log_network_wait();
  rig.adapter->log_unique_connection_id(54321);
  rig.adapter->log_configuration();
  rig.adapter->log_waiting();
  // log_failure is static, so each failure kind logs its error line without needing an adapter.
  for (auto f : {vx::ethernetip::StackFailure::kStackInit, vx::ethernetip::StackFailure::kNetworkInterface,
                 vx::ethernetip::StackFailure::kNetworkHandlerInit, vx::ethernetip::StackFailure::kCyclicHandler}) {
    Adapter::log_failure(f);
  }
  // The configuration lines come from the rig's config: vendor 1234, product code 77 and revision
  // 2.5. They are logged in the order of the calls above.
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{
                                    info("Wait for network to come up...\n"),
                                    info("Unique connection id 54321\n"),
                                    info("EtherNet/IP device configuration:\n"),
                                    info("  VendorId:    1234\n"),
                                    info("  ProductCode: 77\n"),
                                    info("  Revision:    2.5\n"),
                                    info("EtherNet/IP initialized. Waiting for connection.\n"),
                                    error("Eip - CipStackInit() failed"),
                                    error("Eip - network if configuration failed\n"),
                                    error("Eip - NetworkHandlerInitialize() failed\n"),
                                    error("Error in eip cyclic network handler\n"),
                                }));
}

}  // namespace
}  // namespace vexa::test::ethernetip
