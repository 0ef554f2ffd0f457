// The CC-Link adapter on fake time: configuration checks, the mapping of
// signals onto RX/RY/RWr/RWw, the run state, parameters by id and the slave
// error code, with the engine fed by a test-side master and tool and the
// core replaced by a recording port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "adapters/cclink/cclink.h"
#include "adapters/cclink/cclink_adapter.h"
#include "adapters/vx_activate.h"
#include "tests/unit/adapters/adapters_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/unit/adapters/cclink/cl_peer.h"
#include "tests/support/fake_core_port.h"

namespace vexa::test::cclink {
namespace {

using vx::cclink::Adapter;
using vx::cclink::Layout;
using vx::cclink::make_layout;
using vx::cclink::SignalCopy;

// Fields not set here keep their default values.
vx_signal_t signal(int32_t datatype, uint16_t bitlength, uint16_t frame_offset) {
  vx_signal_t s;
  s.datatype = datatype;
  s.bitlength = bitlength;
  s.frame_offset = frame_offset;
  return s;
}

// Any bitlength other than 8 is typed UINT16.
vx_param_t parameter(uint16_t bitlength, uint16_t frame_offset) {
  vx_param_t p;
  p.datatype = bitlength == 8 ? VX_DTYPE_UINT8 : VX_DTYPE_UINT16;
  p.bitlength = bitlength;
  p.frame_offset = frame_offset;
  return p;
}

// true marks a bit area entry (RX/RY, offset in bytes), false a word area entry (RWr/RWw, offset
// in words), as the layout error messages below show.
vx_cclink_map_entry_t bit(uint16_t offset) { return {offset, true}; }
vx_cclink_map_entry_t word(uint16_t offset) { return {offset, false}; }

// A device of `slots` slots and a configuration with one empty map that
// every slot uses; the tests add signals and entries.
struct Device {
  // Slot i uses slot map i, so each slot has its own map until a test changes slot_map_ix.
  explicit Device(size_t slots) {
    device.bustype = VX_BUSTYPE_CCLINK;
    device.n_slots = static_cast<uint16_t>(slots);
    device.slots.resize(slots);
    config.vendor_code = 0x0F2A;
    config.model_code = 0x00010002;
    config.equipment_ver = 1;
    for (size_t i = 0; i < slots; ++i) {
      config.slot_maps.emplace_back();
      config.slot_map_ix.push_back(static_cast<uint8_t>(i));
    }
    // sync copies the vector sizes into the n_ counts. Cases that set a count without calling it
    // leave the count and the list at odds on purpose.
    sync();
  }
  // Slot `slot` gets an input (or output) signal mapped by `entry`, placed
  // next in its image.
  void add(size_t slot, bool input, int32_t datatype, uint16_t bitlength, vx_cclink_map_entry_t entry) {
    // Signals are packed in the order added. frame_offset is the next free byte of the slot's
    // direction, and it then grows by whole bytes: (16 + 7) / 8 = 2, (64 + 7) / 8 = 8.
    uint16_t& next = input ? next_input : next_output;
    vx_slot_t& s = device.slots[slot];
    (input ? s.inputs : s.outputs).push_back(signal(datatype, bitlength, next));
    next = static_cast<uint16_t>(next + (bitlength + 7) / 8);
    // The entry goes to whichever map the slot names, so slots sharing a map would share its
    // entries.
    vx_cclink_slot_map_t& map = config.slot_maps[config.slot_map_ix[slot]];
    (input ? map.inputs : map.outputs).push_back(entry);
    sync();
  }
  void sync() {
    for (vx_slot_t& s : device.slots) {
      s.n_inputs = static_cast<uint16_t>(s.inputs.size());
      s.n_outputs = static_cast<uint16_t>(s.outputs.size());
      s.n_params = static_cast<uint16_t>(s.params.size());
    }
    for (vx_cclink_slot_map_t& m : config.slot_maps) {
      m.n_inputs = static_cast<uint16_t>(m.inputs.size());
      m.n_outputs = static_cast<uint16_t>(m.outputs.size());
    }
    // The counts are narrowed to the widths of the configuration fields.
    config.n_slot_maps = static_cast<uint8_t>(config.slot_maps.size());
    config.n_slot_map_ix = static_cast<uint8_t>(config.slot_map_ix.size());
  }
  // Data areas as the images have them (one status byte per signal follows).
  uint16_t input_data() const { return next_input; }
  uint16_t output_data() const { return next_output; }
  // Counts signals over all slots; start() adds one status byte per signal to the data size for
  // each image.
  size_t signals(bool input) const {
    size_t n = 0;
    for (const vx_slot_t& s : device.slots) n += input ? s.inputs.size() : s.outputs.size();
    return n;
  }

  vx_device_t device;
  vx_cclink_config_t config;
  uint16_t next_input = 0;
  uint16_t next_output = 0;
};

// The adapter with its engine on fake time, a fake interface table and the
// recording port.
struct AdapterRig {
  // Holds a reference, so the Device must outlive the rig.
  explicit AdapterRig(Device& d) : dev(d) {}

  // The images are sized as data bytes plus one status byte per signal. In the output test below,
  // 5 data bytes plus 2 status bytes give 7.
  void start() {
    std::optional<Layout> layout = make_layout(dev.device, dev.config, dev.input_data(), dev.output_data());
    ASSERT_TRUE(layout.has_value());
    port.inputs.assign(dev.input_data() + dev.signals(true), 0);
    port.outputs.assign(dev.output_data() + dev.signals(false), 0);
    // The layout is moved into the adapter; the recording port and the output data size go along
    // with it.
    adapter = std::make_unique<Adapter>(dev.device, dev.config, std::move(*layout), port, dev.output_data());
    ASSERT_TRUE(adapter->start(netif, clock.now_ns()));
  }
  // Then raises the core events, as the shell does once the datagrams are
  // out (unless `raise` is false).
  std::vector<Sent> deliver(uint16_t port_number, const Bytes& data, uint32_t source_ip, uint16_t source_port,
                            bool raise = true) {
    // Every datagram is addressed to the slave's IP on the slave's interface; only the port and
    // the source vary.
    cl_datagram_t d;
    d.port = port_number;
    d.source_ip = source_ip;
    d.source_port = source_port;
    d.destination = kSlaveIp;
    d.ifindex = kSlaveIf;
    d.data = data;
    std::vector<Sent> sent = collect(adapter->deliver(d, clock.now_ns()));
    if (raise) adapter->raise_events();
    return sent;
  }
  // One cyclic exchange; the response decoded for the slave's stations. A
  // master first lists the slave without data exchange (acceptance), so
  // that comes first while the link is not up.
  Response cyclic(const Request& r) {
    // Acceptance is sent only while the link is not yet cyclic and the request asks for data
    // exchange. Its own response is not returned.
    if (cl_slave_state(adapter->engine()) != CL_STATE_CYCLIC && r.cyclic_state != 0) {
      Request accept = r;
      accept.cyclic_state = 0;
      deliver(CL_CYCLIC_PORT, encode(accept), kMasterIp, kMasterPort);
    }
    const std::vector<Sent> sent = deliver(CL_CYCLIC_PORT, encode(r), kMasterIp, kMasterPort);
    // Each exchange must draw exactly one response; a missing one yields a default Response.
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    // The response is decoded for as many stations as the device has slots.
    return decode_response(sent[0].data, dev.device.n_slots);
  }
  Answer tool(const Bytes& frame) {
    const std::vector<Sent> sent = deliver(CL_SLMP_PORT, frame, kToolIp, kToolPort);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Answer{} : decode_answer(sent[0].data);
  }
  // Copies each send out of the engine output into the test's Sent records.
  static std::vector<Sent> collect(const cl_slave_output_t& out) {
    std::vector<Sent> sent;
    for (const cl_send_t& s : out.sends) {
      sent.push_back({s.from_ip, s.from_port, s.ifindex, s.to_ip, s.to_port, Bytes(s.data.begin(), s.data.end())});
    }
    return sent;
  }

  Device& dev;
  FakeCorePort port;
  FakeNetif netif;
  vexa::plat::FakeClock clock{5000 * kNsPerMs};
  std::unique_ptr<Adapter> adapter;
};

// A request from the master for the slave at station 1, every station of the
// slave in data exchange.
Request exchange(unsigned stations, uint16_t sequence = 1) {
  // The slave's stations are listed as its IP followed by kUnused for each further station.
  // Replacing one of them with another IP, as a test below does, gives the slave fewer stations.
  Request r;
  r.stations = {kSlaveIp};
  for (unsigned i = 1; i < stations; ++i) r.stations.push_back(kUnused);
  // Stations are numbered from 1.
  for (unsigned s = 1; s <= stations; ++s) r.active(s);
  r.sequence = sequence;
  return r;
}

// ---- stations -----------------------------------------------------------------------

TEST(CclinkAdapter, ThreeSlotsOccupyThreeStations) {
  Device d(3);
  AdapterRig rig(d);
  rig.start();
  // One occupied station per slot; identity and IP setting come from the adapter's configuration.
  EXPECT_EQ(cl_slave_cfg(rig.adapter->engine()).num_occupied_stations, 3);
  EXPECT_TRUE(cl_slave_cfg(rig.adapter->engine()).ip_setting_allowed);
  EXPECT_EQ(cl_slave_cfg(rig.adapter->engine()).vendor_code, 0x0F2A);
  EXPECT_EQ(cl_slave_cfg(rig.adapter->engine()).model_code, 0x00010002u);

  const Response rsp = rig.cyclic(exchange(3));
  EXPECT_TRUE(rsp.well_formed);
  EXPECT_EQ(rsp.cyclic_end_code, 0);
  EXPECT_EQ(rsp.vendor_code, 0x0F2A);
  // One RWr block per station.
  EXPECT_EQ(rsp.rwr.size(), 3u);
  EXPECT_EQ(cl_slave_state(rig.adapter->engine()), CL_STATE_CYCLIC);
}

// Each record of an error report is a whole line of its own (the log prints
// a level prefix per record).
TEST(CclinkAdapter, MasterAssigningTwoStationsToAThreeSlotDeviceIsLoggedInWholeLines) {
  Device d(3);
  AdapterRig rig(d);
  rig.start();
  LogCapture log;
  Request r = exchange(3);
  // The third station goes to another device, so the slave is given two of its three stations.
  r.stations = {kSlaveIp, kUnused, ip(192, 168, 0, 30)};
  // Sent directly, without the acceptance step cyclic() would add.
  rig.deliver(CL_CYCLIC_PORT, encode(r), kMasterIp, kMasterPort);
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{
                warn("CC-Link: Error message: Master requests wrong number of occupied slave stations: 2\n"),
                warn("You must adjust the configuration in the master.\n")}));
  // The wrong station count keeps the link out of cyclic and the core not running.
  EXPECT_NE(cl_slave_state(rig.adapter->engine()), CL_STATE_CYCLIC);
  EXPECT_FALSE(rig.port.running);
}

TEST(CclinkAdapter, SecondMasterIsLoggedInWholeLines) {
  Device d(1);
  AdapterRig rig(d);
  rig.start();
  // The first master is in data exchange before the second appears.
  ASSERT_EQ(rig.cyclic(exchange(1)).cyclic_end_code, 0);
  LogCapture log;
  const uint32_t other = ip(192, 168, 0, 99);
  Request second = exchange(1);
  second.master_ip = other;
  rig.deliver(CL_CYCLIC_PORT, encode(second), other, kMasterPort);
  char first[80];
  // The expected text has a space before the newline and must match exactly.
  std::snprintf(first, sizeof first, "CC-Link: Error message: Detected other master with IP 0x%08X \n", other);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{warn(first), warn("You must remove the other master.\n")}));
}

// ---- mapping ------------------------------------------------------------------------

TEST(CclinkAdapter, Uint16InputAtRwrWord4OfTheSecondStationLowByteFirst) {
  Device d(2);
  // Slot 0's UINT8 takes input image byte 0; slot 1's UINT16 takes bytes 1 and 2.
  d.add(0, true, VX_DTYPE_UINT8, 8, bit(0));
  d.add(1, true, VX_DTYPE_UINT16, 16, word(4));
  AdapterRig rig(d);
  rig.start();
  rig.port.inputs[0] = 0xC3;
  rig.port.inputs[1] = 0x34;
  rig.port.inputs[2] = 0x12;
  // The first exchange includes acceptance; the calls are then cleared, so the counts below cover
  // only the second one.
  rig.cyclic(exchange(2, 1));
  rig.port.take();
  const Response rsp = rig.cyclic(exchange(2, 2));
  ASSERT_TRUE(rsp.well_formed);
  Bytes second(64, 0);
  // RWr word 4 is byte 8 of the station's 64-byte block; the input image's low byte 0x34 comes
  // first.
  second[8] = 0x34;
  second[9] = 0x12;
  EXPECT_EQ(rsp.rwr[1], second);
  EXPECT_EQ(rsp.rwr[0], Bytes(64, 0));
  // Each station's RX is 8 bytes; slot 0's byte goes to station 1's RX byte 0.
  EXPECT_EQ(rsp.rx[0], (Bytes{0xC3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rsp.rx[1], Bytes(8, 0));
  const std::vector<std::string> calls = rig.port.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "input image"), 1);  // one lock per image and cycle
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "output image"), 1);
}

TEST(CclinkAdapter, Uint8OutputAtRyByte2TakesBits16To23AndWordsFollowTheirStation) {
  Device d(2);
  d.add(0, false, VX_DTYPE_UINT8, 8, bit(2));
  // INT16 with 32 bits is copied as 4 bytes, into words 30 and 31.
  d.add(1, false, VX_DTYPE_INT16, 32, word(30));  // the last two words of station 2
  AdapterRig rig(d);
  rig.start();
  Request r = exchange(2);
  // Request areas are keyed by station number from 1. Station 1's RY byte 2 is 0x5A, the one value
  // the bit output takes.
  r.ry[1] = {0x01, 0x02, 0x5A, 0x04, 0, 0, 0, 0};
  Bytes words(64, 0);
  words[60] = 0xA1;
  words[61] = 0xA2;
  words[62] = 0xA3;
  words[63] = 0xA4;
  r.rww[2] = words;
  // Station 1's words are filled but mapped to nothing, and none of 0xEE reaches the outputs.
  r.rww[1] = Bytes(64, 0xEE);
  rig.cyclic(r);
  // 1 data byte, 4 word bytes, then one status byte of 1 per output signal.
  EXPECT_EQ(rig.port.outputs, (Bytes{0x5A, 0xA1, 0xA2, 0xA3, 0xA4, 1, 1}));
  const std::vector<std::string> calls = rig.port.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "new outputs"), calls.end());

  // The host hears of an exchange only once the response is out.
  r.sequence = 2;
  // raise is false, so the response goes out while the core has only had its images locked.
  EXPECT_EQ(rig.deliver(CL_CYCLIC_PORT, encode(r), kMasterIp, kMasterPort, false).size(), 1u);
  EXPECT_EQ(rig.port.take(), (std::vector<std::string>{"output image", "input image"}));
  rig.adapter->raise_events();
  // The host events are raised only by raise_events.
  EXPECT_EQ(rig.port.take(), (std::vector<std::string>{"new outputs", "inputs requested"}));
}

TEST(CclinkAdapter, MasterStopClearsRunningAndStatusBytesWhileDataFlows) {
  Device d(1);
  // Slot 0 has a 2-byte word output followed by a 1-byte bit output, so the image is 3 data bytes
  // plus 2 status bytes.
  d.add(0, false, VX_DTYPE_UINT16, 16, word(0));
  d.add(0, false, VX_DTYPE_UINT8, 8, bit(0));
  AdapterRig rig(d);
  rig.start();
  Request r = exchange(1);
  r.rww[1] = {0x11, 0x22};
  r.ry[1] = {0x33};
  rig.cyclic(r);
  EXPECT_TRUE(rig.port.running);
  EXPECT_EQ(rig.port.outputs, (Bytes{0x11, 0x22, 0x33, 1, 1}));

  rig.port.take();
  r.notification_bits = 0;  // the master stops its application
  r.sequence = 2;
  r.rww[1] = {0x44, 0x55};
  r.ry[1] = {0x66};
  const Response rsp = rig.cyclic(r);
  EXPECT_TRUE(rsp.well_formed);
  EXPECT_FALSE(rig.port.running);
  // With the master stopped, the data is still copied but both status bytes drop to 0.
  EXPECT_EQ(rig.port.outputs, (Bytes{0x44, 0x55, 0x66, 0, 0}));
  const std::vector<std::string> calls = rig.port.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "running 0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "new outputs"), calls.end());

  // The master running again sets running and the status bytes back to 1.
  r.notification_bits = 1;
  r.sequence = 3;
  rig.cyclic(r);
  EXPECT_TRUE(rig.port.running);
  EXPECT_EQ(rig.port.outputs[3], 1);
  EXPECT_EQ(rig.port.outputs[4], 1);
}

TEST(CclinkAdapter, LinkTimeoutClearsRunning) {
  Device d(1);
  d.add(0, false, VX_DTYPE_UINT8, 8, bit(0));
  AdapterRig rig(d);
  rig.start();
  Request r = exchange(1);
  // These timeout settings let the link time out within the 2000 ms the loop allows.
  r.timeout_value = 100;
  r.timeout_count = 3;
  rig.cyclic(r);
  ASSERT_TRUE(rig.port.running);
  // Time advances one millisecond per step until running drops; the bound stops the loop if it
  // never does.
  for (int i = 0; i < 2000 && rig.port.running; ++i) {
    rig.clock.advance(kNsPerMs);
    rig.adapter->periodic(rig.clock.now_ns());
  }
  EXPECT_FALSE(rig.port.running);
  // The output's status byte is cleared along with running.
  EXPECT_EQ(rig.port.outputs[1], 0);
}

// ---- parameters ---------------------------------------------------------------------

class CclinkAdapterParams : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slot 0 has one 8-bit parameter; slot 1 has four 16-bit ones packed from byte 1.
    d.device.slots[0].params.push_back(parameter(8, 0));
    for (uint16_t i = 0; i < 4; ++i) d.device.slots[1].params.push_back(parameter(16, static_cast<uint16_t>(1 + 2 * i)));
    d.sync();
    rig.port.params[{0, 0}] = {0x07};
    // Port parameters are keyed by (slot, index); slot 1 parameter i holds {i, 0}.
    for (uint16_t i = 0; i < 4; ++i) rig.port.params[{1, i}] = {static_cast<uint8_t>(i), 0};
    rig.start();
  }
  // One entry whose declared size is given apart from the value.
  static Bytes write_request(uint16_t id, const Bytes& value, uint16_t size) {
    Bytes data;
    le16(data, 1);
    le16(data, id);
    le16(data, size);
    data.insert(data.end(), value.begin(), value.end());
    return slmp(0x0E34, data);
  }
  static Bytes read_request(uint16_t id) {
    Bytes data;
    le16(data, 1);
    le16(data, id);
    return slmp(0x0E33, data);
  }

  Device d{2};
  AdapterRig rig{d};
};

TEST_F(CclinkAdapterParams, WriteOfId0x1003InTheWindowWritesParameter3OfSlot1) {
  // The window must be open before a write is accepted.
  ASSERT_EQ(rig.tool(slmp(0x0E35, {})).end_code, 0);
  rig.port.take();
  const Answer a = rig.tool(write_request(0x1003, {0x78, 0x56}, 2));
  EXPECT_EQ(a.end_code, 0);
  // Id 0x1003 reaches slot 1, parameter 3, written with its 16-bit length.
  EXPECT_EQ(rig.port.take(), (std::vector<std::string>{"param write 1.3 16"}));
  EXPECT_EQ(rig.port.params[std::make_pair(uint16_t{1}, uint16_t{3})], (Bytes{0x78, 0x56}));
  EXPECT_EQ(rig.tool(slmp(0x0E3A, {})).end_code, 0);
}

TEST_F(CclinkAdapterParams, IdsNamingNoParameterAndWrongSizesAreRefused) {
  ASSERT_EQ(rig.tool(slmp(0x0E35, {})).end_code, 0);
  rig.port.take();
  struct Case {
    uint16_t id;
    Bytes value;
  };
  // The refusals fit the slot being taken from bits 12 to 15 and the index from the low byte.
  // 0x1004 is past slot 1's four parameters, there are no slots 2 or 5, 0x0001 is past slot 0's
  // one parameter, and 0x1003 needs exactly 2 bytes.
  for (const Case& c : {Case{0x1004, {1, 2}}, Case{0x2000, {1}}, Case{0x5003, {1, 2}}, Case{0x0001, {1}},
                        Case{0x1003, {1}}, Case{0x1003, {1, 2, 3}}}) {
    SCOPED_TRACE(c.id);
    const Answer a = rig.tool(write_request(c.id, c.value, static_cast<uint16_t>(c.value.size())));
    EXPECT_NE(a.end_code, 0);
  }
  // No refused write reached the port.
  EXPECT_EQ(rig.port.take(), std::vector<std::string>{});
  EXPECT_EQ(rig.tool(read_request(0x1004)).end_code, 0xCF30);
}

TEST_F(CclinkAdapterParams, ReadIgnoresBits8To11OfTheId) {
  rig.port.params[{1, 2}] = {0xCD, 0xAB};
  // 0x1F02 reads the same parameter as 0x1002; the answer echoes the id as sent.
  for (uint16_t id : {uint16_t{0x1002}, uint16_t{0x1F02}}) {
    const Answer a = rig.tool(read_request(id));
    ASSERT_EQ(a.end_code, 0);
    Bytes expected;
    le16(expected, 1);
    le16(expected, id);
    le16(expected, 2);
    expected.push_back(0xCD);
    expected.push_back(0xAB);
    EXPECT_EQ(a.data, expected);
  }
  // Id 0 is slot 0's only parameter, one byte 0x07.
  const Answer a = rig.tool(read_request(0x0000));
  EXPECT_EQ(a.end_code, 0);
  EXPECT_EQ(a.data.back(), 0x07);
}

// ---- the slave error code -------------------------------------------------------------

TEST(CclinkAdapter, AlarmCodeIsInEveryResponseUntilRemoved) {
  Device d(1);
  AdapterRig rig(d);
  rig.start();
  EXPECT_EQ(rig.cyclic(exchange(1, 1)).error_code, 0);
  // The code is set outside a cyclic exchange and shows up in the next response.
  rig.adapter->set_error_code(0x1234);  // as from the host link thread
  EXPECT_EQ(rig.cyclic(exchange(1, 2)).error_code, 0x1234);
  rig.clock.advance(kNsPerMs);
  // A periodic pass keeps the code.
  rig.adapter->periodic(rig.clock.now_ns());
  EXPECT_EQ(rig.cyclic(exchange(1, 3)).error_code, 0x1234);
  // Setting 0 removes it from the responses.
  rig.adapter->set_error_code(0);
  EXPECT_EQ(rig.cyclic(exchange(1, 4)).error_code, 0);
}

// ---- refused configurations ------------------------------------------------------------

TEST(CclinkAdapterLayout, BadConfigurationsAreRefusedNamingTheSlotAndSignal) {
  struct Case {
    const char* name;
    std::function<void(Device&)> spoil;
    const char* line;
  };
  // Each case spoils a two-slot device that is otherwise valid and must produce exactly one error
  // line naming the fault.
  const std::vector<Case> cases = {
      {"five slots", [](Device& d) { d = Device(5); },
       "CC-Link: a device with 5 slots cannot be a slave (1 to 4 stations)\n"},
      {"no slot", [](Device& d) { d = Device(0); }, "CC-Link: a device with 0 slots cannot be a slave (1 to 4 stations)\n"},
      {"short slot_map_ix",
       [](Device& d) {
         // Slot 1 loses its map index.
         d.config.slot_map_ix.pop_back();
         d.sync();
       },
       "CC-Link: slot 1 has no slot map\n"},
      {"count says fewer than the list",
       [](Device& d) { d.config.n_slot_map_ix = 1; }, "CC-Link: slot 1 has no slot map\n"},
      {"missing map",
       [](Device& d) {
         // The index points past the two maps.
         d.config.slot_map_ix[1] = 7;
         d.sync();
       },
       "CC-Link: slot 1 names slot map 7, which does not exist\n"},
      {"map short of inputs",
       [](Device& d) {
         d.add(1, true, VX_DTYPE_UINT8, 8, bit(0));
         // Slot 1 now has two inputs but its map only one entry.
         d.config.slot_maps[1].inputs.pop_back();
         d.sync();
       },
       "CC-Link: slot map 1 has no entry for input signal 1 of slot 1\n"},
      {"map short of outputs",
       [](Device& d) {
         d.add(0, false, VX_DTYPE_UINT8, 8, bit(0));
         d.add(0, false, VX_DTYPE_UINT8, 8, bit(1));
         // No sync here: the list keeps two entries but the count says one.
         d.config.slot_maps[0].n_outputs = 1;
       },
       "CC-Link: slot map 0 has no entry for output signal 1 of slot 0\n"},
      {"UINT16 at RX byte 7",
       [](Device& d) { d.add(1, true, VX_DTYPE_UINT16, 16, bit(7)); },
       "CC-Link: input signal 1 of slot 1 (2 bytes) at RX byte 7 lies outside the station\n"},
      {"RY byte 8",
       [](Device& d) { d.add(0, false, VX_DTYPE_UINT8, 8, bit(8)); },
       "CC-Link: output signal 0 of slot 0 (1 bytes) at RY byte 8 lies outside the station\n"},
      {"UINT32 at RWr word 31",
       [](Device& d) { d.add(0, true, VX_DTYPE_UINT32, 32, word(31)); },
       "CC-Link: input signal 1 of slot 0 (4 bytes) at RWr word 31 lies outside the station\n"},
      {"RWw word 0xFFFF",
       [](Device& d) { d.add(1, false, VX_DTYPE_UINT8, 8, word(0xFFFF)); },
       "CC-Link: output signal 0 of slot 1 (1 bytes) at RWw word 65535 lies outside the station\n"},
      {"frame offset outside the image",
       [](Device& d) {
         // The 200 offset lies beyond the few bytes of the input image.
         d.add(1, true, VX_DTYPE_UINT8, 8, bit(1));
         d.device.slots[1].inputs[1].frame_offset = 200;
       },
       "CC-Link: input signal 1 of slot 1 lies outside the input image\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(2);
    d.add(0, true, VX_DTYPE_UINT8, 8, bit(0));
    d.add(1, true, VX_DTYPE_UINT8, 8, bit(0));
    c.spoil(d);
    LogCapture log;
    EXPECT_FALSE(make_layout(d.device, d.config, d.input_data(), d.output_data()).has_value());
    EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{error(c.line)}));
  }
}

TEST(CclinkAdapterLayout, CopiesOfTheExampleDevice) {
  // examples/cclink.json: slot 0 bit I/O, slot 1 words.
  Device d(2);
  d.add(0, true, VX_DTYPE_UINT16, 16, bit(0));
  d.add(0, false, VX_DTYPE_UINT8, 8, bit(0));
  d.add(1, true, VX_DTYPE_INT16, 64, word(0));
  d.add(1, true, VX_DTYPE_UINT16, 16, word(4));
  d.add(1, false, VX_DTYPE_INT16, 32, word(0));
  // Each copy's numbers fit image offset, byte offset in the stations' combined area, byte count
  // and bit-area flag. Station 2's words start at 64, and word 4 lands at 64 + 8 = 72, after the
  // 8-byte signal at image offset 2.
  const std::optional<Layout> layout = make_layout(d.device, d.config, d.input_data(), d.output_data());
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->stations, 2);
  EXPECT_EQ(layout->inputs, (std::vector<SignalCopy>{{0, 0, 2, true}, {2, 64, 8, false}, {10, 72, 2, false}}));
  EXPECT_EQ(layout->outputs, (std::vector<SignalCopy>{{0, 0, 1, true}, {1, 64, 4, false}}));
}

// ---- through activation -----------------------------------------------------------------

using CclinkActivation = AdaptersTest;

TEST_F(CclinkActivation, TableStartsTheAdapterAndARefusedConfigurationFailsActivation) {
  const vx_adapter_entry_t* entry = vx_adapter_entry(VX_BUSTYPE_CCLINK);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->start, vx_cclink_start);
  // Alarms are handled by the adapter through its own add and remove functions.
  EXPECT_EQ(entry->alarms, VX_ALARMS_BY_ADAPTER);
  EXPECT_EQ(entry->add_alarm, vx_cclink_add_alarm);
  EXPECT_EQ(entry->remove_alarm, vx_cclink_remove_alarm);

  // The default configuration has no slot maps: refused before any socket
  // is opened.
  add_device();
  // The bus configuration is added as is, without slot maps.
  ASSERT_EQ(vx_add_bus_config(busconf(VX_BUSTYPE_CCLINK)), 0);
  LogCapture::take();
  // The activation log shows layout refusal ending activation with a failed configuration.
  vx_activate_config();
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{info("Activate configuration\n"), info("Start CC-Link adapter\n"),
                                  error("CC-Link: slot 0 has no slot map\n"), error("Failed to configure adapter\n")}));
  EXPECT_FALSE(vx_core_is_configured());
  const vx_alarm_t alarm{1, 0x1234};
  // With no adapter running, adding an alarm returns -1.
  EXPECT_EQ(vx_cclink_add_alarm(0, &alarm), -1);  // not running
}

}  // namespace
}  // namespace vexa::test::cclink
