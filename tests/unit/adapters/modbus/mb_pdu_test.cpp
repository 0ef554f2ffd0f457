// mb_pdu_execute: every function code with its checks in order, the
// exception rules, bit packing and the callbacks' results.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "adapters/modbus/mb_pdu.h"
#include "tests/unit/adapters/modbus/mb_frames.h"

namespace vexa::test::modbus {
namespace {

using Calls = std::vector<std::string>;

// Runs `request` in a buffer of MB_PDU_MAX bytes and returns the response.
Bytes execute(const mb_iomap_t& iomap, const Bytes& request) {
  // The executor answers in place: the request is copied into a zeroed buffer of the largest PDU
  // size, and the response overwrites it from byte 0. Only the returned length tells how much of
  // the buffer is the answer.
  std::array<uint8_t, MB_PDU_MAX> buffer{};
  std::memcpy(buffer.data(), request.data(), request.size());
  // A returned length of 0 means no answer at all, which comes back here as an empty Bytes.
  const size_t length = mb_pdu_execute(iomap, buffer.data(), request.size());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// One table row: the request PDU, the exact response PDU expected, and the exact callback log the
// model must hold afterwards. The name is printed when the row fails.
struct Case {
  const char* name;
  Bytes request;
  Bytes response;
  Calls calls;
};

// Coils 20 (set where i % 3 == 0), discrete inputs 20 (set where i is odd),
// holding registers 130 (0x0100 + i), input registers 10 (0x0200 + i).
const Case kCases[] = {
    // 1 Read Coils
    {"coils 0..9", pdu_fields(1, 0, 10), {1, 2, 0x49, 0x02}, {"get co 0 10"}},
    {"coils 10..19 end at size", pdu_fields(1, 10, 10), {1, 2, 0x24, 0x01}, {"get co 10 10"}},
    {"coils quantity 0", pdu_fields(1, 0, 0), {0x81, 3}, {}},
    {"coils quantity 2001", pdu_fields(1, 0, 2001), {0x81, 3}, {}},
    {"coils address + quantity = size + 1", pdu_fields(1, 11, 10), {0x81, 2}, {}},
    {"coils quantity checked before address", pdu_fields(1, 0xFFFF, 0), {0x81, 3}, {}},
    {"coils request too short", {1, 0, 0, 0}, {0x81, 3}, {}},
    // 2 Read Discrete Inputs
    {"discrete 1..3", pdu_fields(2, 1, 3), {2, 1, 0x05}, {"get di 1 3"}},
    {"discrete beyond size", pdu_fields(2, 19, 2), {0x82, 2}, {}},
    // 3 Read Holding Registers
    {"holding 0", pdu_fields(3, 0, 1), {3, 2, 0x01, 0x00}, {"get hr 0 1"}},
    {"holding 2..3", pdu_fields(3, 2, 2), join({{3, 4}, regs({0x0102, 0x0103})}), {"get hr 2 2"}},
    {"holding quantity 0", pdu_fields(3, 0, 0), {0x83, 3}, {}},
    {"holding quantity 126", pdu_fields(3, 0, 126), {0x83, 3}, {}},
    {"holding address + quantity = size + 1", pdu_fields(3, 6, 125), {0x83, 2}, {}},
    {"holding address past the end", pdu_fields(3, 130, 1), {0x83, 2}, {}},
    {"holding request too short", {3, 0, 0}, {0x83, 3}, {}},
    {"holding extra bytes ignored", join({pdu_fields(3, 1, 1), {0xEE}}), {3, 2, 0x01, 0x01}, {"get hr 1 1"}},
    // 4 Read Input Registers
    {"input 8..9", pdu_fields(4, 8, 2), join({{4, 4}, regs({0x0208, 0x0209})}), {"get ir 8 2"}},
    {"input beyond size", pdu_fields(4, 9, 2), {0x84, 2}, {}},
    // 5 Write Single Coil
    {"coil on", pdu_fields(5, 2, 0xFF00), pdu_fields(5, 2, 0xFF00), {"set co 2 1"}},
    {"coil off", pdu_fields(5, 0, 0x0000), pdu_fields(5, 0, 0x0000), {"set co 0 1"}},
    {"coil value 0x1234", pdu_fields(5, 2, 0x1234), {0x85, 3}, {}},
    {"coil value checked before address", pdu_fields(5, 500, 0x0001), {0x85, 3}, {}},
    {"coil address = size", pdu_fields(5, 20, 0xFF00), {0x85, 2}, {}},
    // 6 Write Single Register
    {"register write", pdu_fields(6, 3, 0xABCD), pdu_fields(6, 3, 0xABCD), {"set hr 3 1"}},
    {"register address = size", pdu_fields(6, 130, 1), {0x86, 2}, {}},
    {"register request too short", {6, 0, 3, 0xAB}, {0x86, 3}, {}},
    // 8 Diagnostics
    {"diagnostics echo", {8, 0, 0, 0x12, 0x34}, {8, 0, 0, 0x12, 0x34}, {}},
    {"diagnostics echo, no data", {8, 0, 0}, {8, 0, 0}, {}},
    {"diagnostics sub-function 1", {8, 0, 1, 0, 0}, {0x88, 1}, {}},
    {"diagnostics sub-function 0x0A", {8, 0, 0x0A, 0, 0}, {0x88, 1}, {}},
    {"diagnostics without sub-function", {8, 0}, {0x88, 3}, {}},
    // 15 Write Multiple Coils
    {"coils write", pdu_write_multiple(15, 1, 10, 2, {0xFF, 0x03}), pdu_fields(15, 1, 10), {"set co 1 10"}},
    {"coils write byte count wrong", pdu_write_multiple(15, 1, 10, 1, {0xFF}), {0x8F, 3}, {}},
    {"coils write quantity 0", pdu_write_multiple(15, 1, 0, 0, {}), {0x8F, 3}, {}},
    {"coils write quantity 1969", pdu_write_multiple(15, 0, 1969, 247, Bytes(247)), {0x8F, 3}, {}},
    {"coils write beyond size", pdu_write_multiple(15, 15, 10, 2, {0, 0}), {0x8F, 2}, {}},
    {"coils write one byte more", pdu_write_multiple(15, 1, 10, 2, {0, 0, 0}), {0x8F, 3}, {}},
    {"coils write one byte less", pdu_write_multiple(15, 1, 10, 2, {0}), {0x8F, 3}, {}},
    {"coils write without byte count", {15, 0, 1, 0, 10}, {0x8F, 3}, {}},
    // 16 Write Multiple Registers
    {"registers write", pdu_write_multiple(16, 0, 2, 4, regs({0x1111, 0x2222})), pdu_fields(16, 0, 2), {"set hr 0 2"}},
    {"registers write byte count wrong", pdu_write_multiple(16, 0, 2, 5, Bytes(5)), {0x90, 3}, {}},
    {"registers write quantity 124", pdu_write_multiple(16, 0, 124, 248, Bytes(247)), {0x90, 3}, {}},
    {"registers write beyond size", pdu_write_multiple(16, 129, 2, 4, Bytes(4)), {0x90, 2}, {}},
    {"registers write one byte more", pdu_write_multiple(16, 0, 2, 4, Bytes(5)), {0x90, 3}, {}},
    {"registers write quantity before address", pdu_write_multiple(16, 0xFFFF, 0, 0, {}), {0x90, 3}, {}},
    {"registers write address before length", pdu_write_multiple(16, 129, 2, 4, Bytes(5)), {0x90, 2}, {}},
    // 23 Read/Write Multiple Registers
    {"read/write: write lands before the read", pdu_read_write(0, 2, 0, 1, 2, regs({0xBEEF})),
     join({{23, 4}, regs({0xBEEF, 0x0101})}), {"set hr 0 1", "get hr 0 2"}},
    {"read/write write quantity 0", pdu_read_write(0, 1, 0, 0, 0, {}), {0x97, 3}, {}},
    {"read/write write quantity 122", pdu_read_write(0, 1, 0, 122, 244, Bytes(243)), {0x97, 3}, {}},
    {"read/write byte count wrong", pdu_read_write(0, 1, 0, 1, 3, Bytes(3)), {0x97, 3}, {}},
    {"read/write write beyond size", pdu_read_write(0, 1, 130, 1, 2, Bytes(2)), {0x97, 2}, {}},
    {"read/write one byte more", pdu_read_write(0, 1, 0, 1, 2, Bytes(3)), {0x97, 3}, {}},
    {"read/write read quantity 0", pdu_read_write(0, 0, 0, 1, 2, Bytes(2)), {0x97, 3}, {}},
    {"read/write read quantity 126", pdu_read_write(0, 126, 0, 1, 2, Bytes(2)), {0x97, 3}, {}},
    {"read/write read beyond size", pdu_read_write(129, 2, 0, 1, 2, Bytes(2)), {0x97, 2}, {}},
    {"read/write write checks before read checks", pdu_read_write(0, 0, 130, 1, 2, Bytes(2)), {0x97, 2}, {}},
    {"read/write too short", {23, 0, 0, 0, 1, 0, 0, 0, 1}, {0x97, 3}, {}},
    // Everything else: the vendor table, empty here.
    {"0x2B without vendor table", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 1}, {}},
    {"0x07 without vendor table", {0x07}, {0x87, 1}, {}},
    {"0x00", {0x00}, {0x80, 1}, {}},
    {"0x11", {0x11}, {0x91, 1}, {}},
    {"0x83 (already an exception code)", {0x83, 0, 0, 0, 1}, {0x83, 1}, {}},
};

// Every row gets a fresh model, so a write from an earlier row cannot change a later read, and
// each call log starts empty.
TEST(MbPdu, EveryFunctionCodeChecksInOrder) {
  for (const Case& c : kCases) {
    // These sizes are the ones the table's comment describes. The boundary rows depend on them,
    // e.g. coils 10..19 ending exactly at 20, and holding address 130 being one past the end.
    RecordingModel model(20, 20, 130, 10);
    const mb_iomap_t iomap = model.iomap();
    // Worked row "coils 0..9": coils 0, 3, 6 and 9 are set. Coils 0, 3 and 6 are bits 0, 3 and 6
    // of the first byte (1 + 8 + 64 = 0x49), and coil 9 is bit 1 of the second byte (0x02). The
    // byte count is 2.
    EXPECT_EQ(execute(iomap, c.request), c.response) << c.name;
    EXPECT_EQ(model.calls, c.calls) << c.name;
  }
}

// One model serves every call here, so each write must stay in the arrays for the checks that
// follow.
TEST(MbPdu, WritesReachTheModel) {
  RecordingModel model(20, 20, 130, 10);
  const mb_iomap_t iomap = model.iomap();
  execute(iomap, pdu_fields(5, 2, 0xFF00));
  execute(iomap, pdu_fields(5, 0, 0x0000));
  EXPECT_EQ(model.coils[2], 1);
  EXPECT_EQ(model.coils[0], 0);
  // Coils 1..10 from 0x55 0x02, least significant bit first.
  execute(iomap, pdu_write_multiple(15, 1, 10, 2, {0x55, 0x02}));
  // 0x55 is 01010101, so coils 1..8 get 1,0,1,0,1,0,1,0. 0x02 gives coil 9 bit 0 (0) and coil 10
  // bit 1 (1).
  EXPECT_EQ(Bytes(model.coils.begin() + 1, model.coils.begin() + 11), (Bytes{1, 0, 1, 0, 1, 0, 1, 0, 0, 1}));
  execute(iomap, pdu_fields(6, 3, 0xABCD));
  // Registers 127..129 end exactly at the area size of 130, so address + quantity = size is
  // accepted.
  execute(iomap, pdu_write_multiple(16, 127, 3, 6, regs({0x1111, 0x2222, 0x3333})));
  EXPECT_EQ(model.holding[3], 0xABCD);
  EXPECT_EQ(model.holding[127], 0x1111);
  EXPECT_EQ(model.holding[129], 0x3333);
}

// 2000 coils and 125 registers are the largest quantities the read codes accept. The input and
// discrete areas are empty.
TEST(MbPdu, LargestReadsFillTheBuffer) {
  RecordingModel model(2000, 0, 130, 0);
  const mb_iomap_t iomap = model.iomap();
  // 125 registers ending exactly at the end of the area.
  const Bytes registers = execute(iomap, pdu_fields(3, 5, 125));
  // 252 = function code + byte count + 125 × 2 data bytes.
  ASSERT_EQ(registers.size(), 252u);
  EXPECT_EQ(registers[1], 250);
  EXPECT_EQ(registers[2], 0x01);
  EXPECT_EQ(registers[3], 0x05);
  EXPECT_EQ(registers[250], 0x01);
  // Holding registers hold 0x0100 + i, so register 129 is 0x0181. Its low byte is the last of the
  // response.
  EXPECT_EQ(registers[251], 0x81);  // register 129
  // 2000 coils: byte count 250 in its 8 bits; the last byte holds 8 coils.
  const Bytes coils = execute(iomap, pdu_fields(1, 0, 2000));
  // 2000 coils / 8 = 250 data bytes, plus function code and byte count.
  ASSERT_EQ(coils.size(), 252u);
  EXPECT_EQ(coils[1], 250);
  // A diagnostics echo of the largest PDU.
  Bytes largest(MB_PDU_MAX, 0x5A);
  largest[0] = 8;
  largest[1] = largest[2] = 0;
  EXPECT_EQ(execute(iomap, largest), largest);
}

// The get below fills whole bytes with 1s. The executor must then mask the bits past the quantity
// in the last byte.
TEST(MbPdu, BitReadsClearTheUnusedHighBits) {
  // A get that sets every bit of every byte it is given.
  mb_iomap_t iomap;
  iomap.coils.size = 64;
  iomap.coils.get = [](uint16_t, uint8_t* data, uint16_t quantity) {
    std::memset(data, 0xFF, (quantity + 7) / 8);
    return 0;
  };
  // Discrete inputs share the same size and callback, so codes 1 and 2 are masked alike.
  iomap.discrete_inputs = iomap.coils;
  // 10 bits: the second byte keeps bits 0 and 1 only, giving 0x03.
  EXPECT_EQ(execute(iomap, pdu_fields(1, 0, 10)), (Bytes{1, 2, 0xFF, 0x03}));
  EXPECT_EQ(execute(iomap, pdu_fields(1, 0, 9)), (Bytes{1, 2, 0xFF, 0x01}));
  // 16 bits fill both bytes exactly, so nothing is masked.
  EXPECT_EQ(execute(iomap, pdu_fields(2, 3, 16)), (Bytes{2, 2, 0xFF, 0xFF}));
  EXPECT_EQ(execute(iomap, pdu_fields(2, 0, 1)), (Bytes{2, 1, 0x01}));
  // 7 bits need one byte, and bit 7 is cleared: 0x7F.
  EXPECT_EQ(execute(iomap, pdu_fields(1, 0, 7)), (Bytes{1, 1, 0x7F}));
}

TEST(MbPdu, ReadsNeverReturnStaleBufferBytes) {
  // A get that writes nothing: the data of the response is zero, not what
  // the buffer held before.
  mb_iomap_t iomap;
  iomap.holding_registers.size = 10;
  iomap.holding_registers.get = [](uint16_t, uint8_t*, uint16_t) { return 0; };
  // This buffer is deliberately not zeroed. The 0xEE filler must not show through in the response.
  std::array<uint8_t, MB_PDU_MAX> buffer;
  buffer.fill(0xEE);
  const Bytes request = pdu_fields(3, 0, 3);
  std::memcpy(buffer.data(), request.data(), request.size());
  // 8 = function code + byte count + 3 registers × 2.
  ASSERT_EQ(mb_pdu_execute(iomap, buffer.data(), request.size()), 8u);
  // The data area must be zeroed before get is called, because this get writes nothing.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{3, 6, 0, 0, 0, 0, 0, 0}));
}

// An area's callback result decides the answer; code 23 stops at a failing write.
struct ResultCase {
  const char* name;
  int get_result;
  int set_result;
  Bytes request;
  Bytes response;
  Calls calls;
};

// From these rows: a result from -1 to -255 becomes that exception code, negated. Any positive
// result, or one below -255, becomes exception 4. In code 23 a failing set stops before the get.
const ResultCase kResultCases[] = {
    {"read passes exception 4", -4, 0, pdu_fields(3, 0, 1), {0x83, 4}, {"get hr 0 1"}},
    {"bit read passes exception 6", -6, 0, pdu_fields(1, 0, 1), {0x81, 6}, {"get co 0 1"}},
    {"single write passes exception 2", 0, -2, pdu_fields(6, 0, 1), {0x86, 2}, {"set hr 0 1"}},
    {"coil write passes exception 4", 0, -4, pdu_fields(5, 0, 0xFF00), {0x85, 4}, {"set co 0 1"}},
    {"multiple write passes exception 6", 0, -6, pdu_write_multiple(16, 0, 1, 2, Bytes(2)), {0x90, 6},
     {"set hr 0 1"}},
    {"read/write: failing write, no read", 0, -4, pdu_read_write(0, 1, 0, 1, 2, Bytes(2)), {0x97, 4},
     {"set hr 0 1"}},
    {"read/write: failing read after the write", -6, 0, pdu_read_write(0, 1, 0, 1, 2, Bytes(2)), {0x97, 6},
     {"set hr 0 1", "get hr 0 1"}},
    {"positive result is a device failure", 7, 0, pdu_fields(3, 0, 1), {0x83, 4}, {"get hr 0 1"}},
    {"result below -255 is a device failure", -300, 0, pdu_fields(3, 0, 1), {0x83, 4}, {"get hr 0 1"}},
};

// The model's lambdas read get_result and set_result through this at call time, so setting them
// before or after iomap() makes no difference.
TEST(MbPdu, CallbackResultsBecomeExceptions) {
  for (const ResultCase& c : kResultCases) {
    RecordingModel model(20, 20, 130, 10);
    model.get_result = c.get_result;
    model.set_result = c.set_result;
    const mb_iomap_t iomap = model.iomap();
    EXPECT_EQ(execute(iomap, c.request), c.response) << c.name;
    EXPECT_EQ(model.calls, c.calls) << c.name;
  }
}

TEST(MbPdu, MissingCallbacksAndEmptyAreas) {
  // Sized areas without callbacks: exception 1 once the other checks pass.
  mb_iomap_t sized;
  // All four areas are sized 10 but have no get or set. Range and value checks pass, and the
  // missing callback yields exception 1.
  sized.coils.size = sized.discrete_inputs.size = sized.holding_registers.size = sized.input_registers.size = 10;
  EXPECT_EQ(execute(sized, pdu_fields(1, 0, 1)), (Bytes{0x81, 1}));
  EXPECT_EQ(execute(sized, pdu_fields(2, 0, 1)), (Bytes{0x82, 1}));
  EXPECT_EQ(execute(sized, pdu_fields(3, 0, 1)), (Bytes{0x83, 1}));
  EXPECT_EQ(execute(sized, pdu_fields(4, 0, 1)), (Bytes{0x84, 1}));
  EXPECT_EQ(execute(sized, pdu_fields(5, 0, 0xFF00)), (Bytes{0x85, 1}));
  EXPECT_EQ(execute(sized, pdu_fields(6, 0, 1)), (Bytes{0x86, 1}));
  EXPECT_EQ(execute(sized, pdu_write_multiple(15, 0, 1, 1, {1})), (Bytes{0x8F, 1}));
  EXPECT_EQ(execute(sized, pdu_write_multiple(16, 0, 1, 2, Bytes(2))), (Bytes{0x90, 1}));
  // Code 23 needs both set and get on the holding area, and here it has neither.
  EXPECT_EQ(execute(sized, pdu_read_write(0, 1, 0, 1, 2, Bytes(2))), (Bytes{0x97, 1}));
  // A write-only holding area: code 23 fails on the missing get without writing.
  int writes = 0;
  // Only a set is added, so the holding area is now write-only.
  sized.holding_registers.set = [&writes](uint16_t, const uint8_t*, uint16_t) {
    ++writes;
    return 0;
  };
  // The missing get is detected before the write runs, so writes stays 0 and the model is never
  // half-updated.
  EXPECT_EQ(execute(sized, pdu_read_write(0, 1, 0, 1, 2, Bytes(2))), (Bytes{0x97, 1}));
  EXPECT_EQ(writes, 0);

  // An empty model: value checks first, then the address.
  const mb_iomap_t empty;
  EXPECT_EQ(execute(empty, pdu_fields(5, 0, 0x1234)), (Bytes{0x85, 3}));
  EXPECT_EQ(execute(empty, pdu_fields(5, 0, 0xFF00)), (Bytes{0x85, 2}));
  // Quantity 0 is rejected as 3 even though any address would also fail.
  EXPECT_EQ(execute(empty, pdu_fields(3, 0, 0)), (Bytes{0x83, 3}));
  EXPECT_EQ(execute(empty, pdu_fields(3, 0, 1)), (Bytes{0x83, 2}));
  EXPECT_EQ(execute(empty, pdu_fields(4, 0, 1)), (Bytes{0x84, 2}));
  EXPECT_EQ(execute(empty, pdu_fields(6, 0, 1)), (Bytes{0x86, 2}));
}

TEST(MbPdu, VendorTable) {
  mb_iomap_t iomap;
  std::vector<uint64_t> lengths;
  // 0x41: answers function code and the request length; 0x42: exception 3;
  // 0x43 and 0x44: lengths that do not fit; 0x45: no handler.
  iomap.vendor_funcs.push_back({0x41, [&lengths](uint8_t* pdu, uint64_t length) {
                                  lengths.push_back(length);
                                  pdu[1] = static_cast<uint8_t>(length);
                                  return 2;
                                }});
  // A second entry for 0x41. The answer at 413 shows the first match is the one used.
  iomap.vendor_funcs.push_back({0x41, [](uint8_t*, uint64_t) { return -1; }});  // never reached
  // A result of -3 becomes exception 3, answered as 0x42 | 0x80 = 0xC2.
  iomap.vendor_funcs.push_back({0x42, [](uint8_t*, uint64_t) { return -3; }});
  // Lengths 0 and MB_PDU_MAX + 1 both fail to fit a response and become exception 4.
  iomap.vendor_funcs.push_back({0x43, [](uint8_t*, uint64_t) { return 0; }});
  iomap.vendor_funcs.push_back({0x44, [](uint8_t*, uint64_t) { return static_cast<int>(MB_PDU_MAX) + 1; }});
  // An entry with no handler answers exception 1, as an unknown code does.
  iomap.vendor_funcs.push_back({0x45, {}});
  iomap.vendor_funcs.push_back({0x03, [](uint8_t*, uint64_t) { return 1; }});  // public codes never go here

  EXPECT_EQ(execute(iomap, {0x41, 9, 9, 9}), (Bytes{0x41, 4}));
  EXPECT_EQ(lengths, (std::vector<uint64_t>{4}));
  EXPECT_EQ(execute(iomap, {0x42}), (Bytes{0xC2, 3}));
  EXPECT_EQ(execute(iomap, {0x43}), (Bytes{0xC3, 4}));
  EXPECT_EQ(execute(iomap, {0x44}), (Bytes{0xC4, 4}));
  EXPECT_EQ(execute(iomap, {0x45}), (Bytes{0xC5, 1}));
  // 0x2B is not in the table, so it gets exception 1.
  EXPECT_EQ(execute(iomap, {0x2B, 0x0E}), (Bytes{0xAB, 1}));
  EXPECT_EQ(execute(iomap, pdu_fields(3, 0, 1)), (Bytes{0x83, 2}));
}

TEST(MbPdu, LengthsOutsideThePduAnswerNothing) {
  const mb_iomap_t iomap;
  // One byte larger than a PDU, so the over-long call below stays inside the array.
  std::array<uint8_t, MB_PDU_MAX + 1> buffer{};
  buffer[0] = 8;
  // Length 0 answers nothing, even though byte 0 holds a diagnostics code.
  EXPECT_EQ(mb_pdu_execute(iomap, buffer.data(), 0), 0u);
  // A length past MB_PDU_MAX answers nothing, so no response can be built beyond the PDU size.
  EXPECT_EQ(mb_pdu_execute(iomap, buffer.data(), MB_PDU_MAX + 1), 0u);
  // A null buffer with a nonzero length also returns 0.
  EXPECT_EQ(mb_pdu_execute(iomap, nullptr, 5), 0u);
}

}  // namespace
}  // namespace vexa::test::modbus
