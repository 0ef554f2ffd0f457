// Register read and write and the connection state of the Modbus adapter,
// against a recording fake core port: the bytes a master gets, the image
// bytes its writes leave, and the core calls each request makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/modbus/mb_connection.h"
#include "tests/unit/adapters/modbus/mb_frames.h"
#include "tests/unit/adapters/modbus/modbus_adapter_rig.h"

namespace vexa::test {
namespace {

using Calls = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class ModbusAdapter : public ::testing::Test {
 protected:
  // The holding registers' get and set, as the engine calls them, then the
  // events as the server raises them once the reply is sent.
  Bytes read(uint16_t address, uint16_t quantity) {
    Bytes data(2u * quantity, 0xEE);
    EXPECT_EQ(rig_.iomap.holding_registers.get(address, data.data(), quantity), 0);
    rig_.adapter->raise_events();
    return data;
  }
  void write(uint16_t address, const Bytes& data) {
    EXPECT_EQ(rig_.iomap.holding_registers.set(address, data.data(), static_cast<uint16_t>(data.size() / 2)), 0);
    rig_.adapter->raise_events();
  }
  Bytes param_data() const { return Bytes(rig_.port.param_image.begin() + 2, rig_.port.param_image.end()); }

  ModbusAdapterRig rig_;
  FakeCorePort& port_ = rig_.port;
};

TEST_F(ModbusAdapter, DataModelIsHoldingRegistersOnly) {
  const mb_iomap_t& map = rig_.iomap;
  EXPECT_EQ(map.holding_registers.size, 15u);
  EXPECT_TRUE(map.holding_registers.get && map.holding_registers.set);
  for (const mb_area_t* area : {&map.coils, &map.discrete_inputs, &map.input_registers}) {
    EXPECT_EQ(area->size, 0u);
    EXPECT_FALSE(area->get);
    EXPECT_FALSE(area->set);
  }
  EXPECT_TRUE(map.vendor_funcs.empty());
}

TEST_F(ModbusAdapter, ReadsEveryKindBigEndianFromOneCopyOfEachImage) {
  port_.inputs = {0x34, 0x12, 0xAB, 0x78, 0x56, 0x34, 0x12, 1, 1, 1};
  port_.outputs = {0x02, 0x00, 0x01, 0x00, 0x11, 0x22, 0, 0};
  port_.param_image = {10, 0, 0xCD, 0xAB, 0x04, 0x03, 0x02, 0x01, 0xF0, 0xF1, 0xF2, 0xF3};
  EXPECT_EQ(read(0, 15), (Bytes{0x12, 0x34, 0x00, 0xAB, 0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x00, 0x02, 0x00, 0x11,
                                0x00, 0x22, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x00, 0xF0, 0x00, 0xF1, 0x00, 0xF2,
                                0x00, 0xF3}));
  EXPECT_EQ(port_.take(), (Calls{"input image", "output image", "param image", "inputs requested"}));
  EXPECT_EQ(read(0, 1), (Bytes{0x12, 0x34}));
}

TEST_F(ModbusAdapter, InputsRequestedOncePerReadThatTouchesAnInput) {
  struct Case {
    uint16_t address;
    uint16_t quantity;
    Calls calls;
  };
  for (const Case& c : {
           Case{0, 1, {"input image", "inputs requested"}},
           Case{0, 4, {"input image", "inputs requested"}},  // three input signals
           Case{3, 2, {"input image", "output image", "inputs requested"}},
           Case{4, 4, {"output image"}},
           Case{8, 7, {"param image"}},
           Case{7, 2, {"output image", "param image"}},
       }) {
    read(c.address, c.quantity);
    EXPECT_EQ(port_.take(), c.calls) << c.address << "+" << c.quantity;
  }
}

TEST_F(ModbusAdapter, WritesOutputsAndSignalsOnce) {
  // INT32 output (registers 4, 5) written 0x0001, 0x0002: the image holds
  // 0x00010002 least significant byte first. The UINT8 array takes the low
  // byte of each register.
  write(4, {0x00, 0x01, 0x00, 0x02, 0x12, 0xAB, 0x34, 0xCD});
  EXPECT_EQ(port_.outputs, (Bytes{0x02, 0x00, 0x01, 0x00, 0xAB, 0xCD, 0, 0}));
  EXPECT_EQ(port_.take(), (Calls{"output image", "new outputs"}));
  // Read back: the 8-bit elements with a high byte of 0.
  EXPECT_EQ(read(4, 4), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0xAB, 0x00, 0xCD}));
  // Only the low half: the high half stays.
  write(5, {0xBE, 0xEF});
  EXPECT_EQ(port_.outputs, (Bytes{0xEF, 0xBE, 0x01, 0x00, 0xAB, 0xCD, 0, 0}));
}

TEST_F(ModbusAdapter, WritesToInputsAreAcceptedAndIgnored) {
  port_.inputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  write(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(port_.inputs, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(port_.take(), Calls{});
  // Across inputs and outputs: only the output changes and is signalled.
  write(3, {0xFF, 0xFF, 0x12, 0x34});
  EXPECT_EQ(port_.inputs, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(port_.outputs[2], 0x34);
  EXPECT_EQ(port_.outputs[3], 0x12);
  EXPECT_EQ(port_.take(), (Calls{"output image", "new outputs"}));
}

TEST_F(ModbusAdapter, ParameterWritesMarkOnlyAtTheFirstRegisterOfAnElement) {
  struct Case {
    const char* what;
    uint16_t address;
    Bytes data;
    Bytes param_data;  // the whole data part afterwards, from zeros
    Calls calls;
  };
  for (const Case& c : {
           Case{"16-bit", 8, {0x12, 0x34}, {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}, {"param image", "param write 0.0 16"}},
           Case{"32-bit whole",
                9,
                {0x01, 0x02, 0x03, 0x04},
                {0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0},
                {"param image", "param write 0.1 32"}},
           Case{"32-bit high half",
                9,
                {0x01, 0x02},
                {0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0},
                {"param image", "param write 0.1 32"}},
           Case{"32-bit low half only", 10, {0x03, 0x04}, {0, 0, 0x04, 0x03, 0, 0, 0, 0, 0, 0}, {"param image"}},
           // Each element of an array asks; the core refuses all of them
           // (8 bits is not the parameter's 32).
           Case{"array",
                11,
                {0x99, 0x01, 0x99, 0x02, 0x99, 0x03, 0x99, 0x04},
                {0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04},
                {"param image", "param write 0.2 8", "param write 0.2 8", "param write 0.2 8", "param write 0.2 8"}},
           Case{"two parameters",
                8,
                {0xAA, 0xBB, 0x01, 0x02},
                {0xBB, 0xAA, 0, 0, 0x02, 0x01, 0, 0, 0, 0},
                {"param image", "param write 0.0 16", "param write 0.1 32"}},
       }) {
    std::fill(port_.param_image.begin() + 2, port_.param_image.end(), 0);
    write(c.address, c.data);
    EXPECT_EQ(param_data(), c.param_data) << c.what;
    EXPECT_EQ(port_.take(), c.calls) << c.what;
  }
}

TEST_F(ModbusAdapter, ReadWriteRoundTripOfEveryRegister) {
  Bytes data;
  for (int i = 0; i < 15; ++i) {
    data.push_back(static_cast<uint8_t>(0x10 + i));
    data.push_back(static_cast<uint8_t>(0x80 + i));
  }
  write(0, data);
  port_.take();
  // Inputs ignored the write (image of zeros); 8-bit registers keep only
  // their low byte; the rest reads back as written.
  Bytes expected = data;
  for (int reg : {0, 1, 2, 3}) expected[2 * reg] = expected[2 * reg + 1] = 0;
  for (int reg : {6, 7, 11, 12, 13, 14}) expected[2 * reg] = 0;
  EXPECT_EQ(read(0, 15), expected);
}

TEST_F(ModbusAdapter, PlacesOutsideTheImagesReadZeroAndTakeNoWrite) {
  // A host gave offsets beyond the data areas: an input past the input data
  // area, an output that reaches into the status bytes, a parameter half
  // outside the parameter image.
  vx_device_t d = modbus_demo_device();
  d.slots[0].inputs[0].frame_offset = 6;    // UINT16 at 6..7, data area 7 bytes
  d.slots[0].outputs[0].frame_offset = 60;  // INT32 far outside
  d.slots[0].params[1].frame_offset = 8;    // UINT32 at 8..11, data part 10 bytes
  ModbusAdapterRig rig(std::move(d));
  rig.port.inputs = {1, 2, 3, 4, 5, 6, 0x77, 0xAA, 0xAA, 0xAA};
  Bytes data(4, 0xEE);
  ASSERT_EQ(rig.iomap.holding_registers.get(0, data.data(), 1), 0);
  EXPECT_EQ(data[0], 0x00);  // the status byte at 7 is not part of the signal
  EXPECT_EQ(data[1], 0x77);

  rig.port.take();
  ASSERT_EQ(rig.iomap.holding_registers.set(4, Bytes{1, 2, 3, 4}.data(), 2), 0);
  EXPECT_EQ(rig.port.outputs, Bytes(8, 0));
  EXPECT_EQ(rig.port.take(), Calls{"output image"});  // nothing written, nothing signalled

  ASSERT_EQ(rig.iomap.holding_registers.set(9, Bytes{0x11, 0x22, 0x33, 0x44}.data(), 2), 0);
  EXPECT_EQ(rig.port.param_image, (Bytes{10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33}));
  ASSERT_EQ(rig.iomap.holding_registers.get(9, data.data(), 2), 0);
  EXPECT_EQ(data, (Bytes{0x00, 0x00, 0x33, 0x44}));
}

TEST_F(ModbusAdapter, RangeBeyondTheTableIsAnIllegalAddress) {
  uint8_t data[4] = {};
  EXPECT_EQ(rig_.iomap.holding_registers.get(14, data, 2), -2);
  EXPECT_EQ(rig_.iomap.holding_registers.set(15, data, 1), -2);
  EXPECT_EQ(rig_.iomap.holding_registers.get(0xFFFF, data, 2), -2);
  EXPECT_EQ(port_.take(), Calls{});
}

TEST_F(ModbusAdapter, ConnectionSetsStatusBytesAndRunning) {
  port_.outputs = {9, 9, 9, 9, 9, 9, 0, 0};
  rig_.adapter->on_connect();
  EXPECT_EQ(port_.outputs, (Bytes{9, 9, 9, 9, 9, 9, 1, 1}));
  EXPECT_TRUE(port_.running);
  EXPECT_EQ(port_.take(), (Calls{"output image", "running 1"}));
  rig_.adapter->on_disconnect();
  EXPECT_EQ(port_.outputs, (Bytes{9, 9, 9, 9, 9, 9, 0, 0}));
  EXPECT_FALSE(port_.running);
  EXPECT_EQ(port_.take(), (Calls{"output image", "running 0"}));
}

// The requests' effects on the images happen while they are answered; the
// host hears of them only once the server raises the events after the
// replies went out, so that a reply never waits on the host link.
TEST_F(ModbusAdapter, EventsReachTheCoreOnlyAfterTheReplies) {
  using namespace modbus;
  mb::Connection connection(rig_.iomap);
  const Bytes requests = join({frame(1, 2, pdu_write_multiple(16, 4, 2, 4, regs({1, 2}))),
                               frame(2, 2, pdu_write_multiple(16, 8, 1, 2, regs({0x1234}))),
                               frame(3, 2, pdu_fields(3, 0, 1))});
  ASSERT_EQ(connection.deliver(requests, 0), requests.size());
  const mb::Connection::Step step = connection.step(0);
  EXPECT_EQ(step.reply.size(), 12u + 12u + 11u) << "three replies";
  EXPECT_EQ(port_.take(), (Calls{"output image", "param image", "input image"})) << "no event with the replies";
  rig_.adapter->raise_events();
  EXPECT_EQ(port_.take(), (Calls{"param write 0.0 16", "new outputs", "inputs requested"}));
  rig_.adapter->raise_events();
  EXPECT_EQ(port_.take(), Calls{}) << "each event once";
}

}  // namespace
}  // namespace vexa::test
