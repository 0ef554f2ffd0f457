// Offsets and bit lengths that a description leaves out are derived the
// way the core lays out its images.
#include <gtest/gtest.h>

#include "host/tool/description_parser.h"

namespace vexa::tool {
namespace {

// On a parse failure the error is reported and an empty Description is returned, so the failure is
// recorded where it happened.
Description parse_ok(const std::string& json) {
  ParseResult r = parse_description(json);
  EXPECT_TRUE(r.description) << format_error("test", r.error);
  return r.description.value_or(Description{});
}

// a0 (UINT16) sits at 0 and a1 (UINT8) at 2, so slot A spans 3 bytes, 24 bits; b0 carries on at 3
// with 4 bytes, giving 7 data bytes, and three input signals add three status bytes for 10. The
// output image starts again at 0: 3 data bytes plus one status byte gives 4.
TEST(Layout, SignalsWithoutOffsetsRunOnAcrossSlotsPerImage) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "inputs": [{"name": "a0", "datatype": "UINT16"}, {"name": "a1", "datatype": "UINT8"}]},
    {"name": "B", "inputs": [{"name": "b0", "datatype": "INT32"}],
                  "outputs": [{"name": "y0", "datatype": "UINT8", "bitlength": 24}]}]})");
  ASSERT_EQ(d.slots.size(), 2u);
  EXPECT_EQ(d.slots[0].inputs[0].frame_offset, 0);
  EXPECT_EQ(d.slots[0].inputs[1].frame_offset, 2);
  EXPECT_EQ(d.slots[0].cfg.input_bitlength, 24);
  EXPECT_EQ(d.slots[0].cfg.output_bitlength, 0);
  EXPECT_EQ(d.slots[1].inputs[0].frame_offset, 3);
  EXPECT_EQ(d.slots[1].cfg.input_bitlength, 32);
  EXPECT_EQ(d.slots[1].outputs[0].frame_offset, 0);  // the output image has its own offsets
  EXPECT_EQ(d.slots[1].cfg.output_bitlength, 24);
  EXPECT_EQ(d.sizes.input_data, 7);
  EXPECT_EQ(d.sizes.input_whole, 10);
  EXPECT_EQ(d.sizes.output_data, 3);
  EXPECT_EQ(d.sizes.output_whole, 4);
}

// Slot A's given 32 bits reserve 4 bytes though its UINT8 needs 1, so B starts at 4; B's 12 bits
// round up to 2 bytes, so C starts at 6 and the data area is 7 bytes.
TEST(Layout, GivenSlotBitLengthReservesItsBytes) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "input_bitlength": 32, "inputs": [{"name": "a0", "datatype": "UINT8"}]},
    {"name": "B", "input_bitlength": 12, "inputs": [{"name": "b0", "datatype": "UINT8"}]},
    {"name": "C", "inputs": [{"name": "c0", "datatype": "UINT8"}]}]})");
  EXPECT_EQ(d.slots[0].cfg.input_bitlength, 32);
  EXPECT_EQ(d.slots[1].inputs[0].frame_offset, 4);
  EXPECT_EQ(d.slots[1].cfg.input_bitlength, 12);   // kept as given: 2 bytes of the image
  EXPECT_EQ(d.slots[2].inputs[0].frame_offset, 6);
  EXPECT_EQ(d.sizes.input_data, 7);
}

// a0 placed at 2 makes a1 follow at 3 for 2 bytes, ending at 5; slot A covers bytes 0 to 4, which
// is 5 bytes or 40 bits, and B starts at 5.
TEST(Layout, GivenOffsetStartsTheRunAndTheSlotCoversTheBytesBeforeIt) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "inputs": [{"name": "a0", "datatype": "UINT8", "frame_offset": 2},
                             {"name": "a1", "datatype": "UINT16"}]},
    {"name": "B", "inputs": [{"name": "b0", "datatype": "UINT8"}]}]})");
  EXPECT_EQ(d.slots[0].inputs[0].frame_offset, 2);
  EXPECT_EQ(d.slots[0].inputs[1].frame_offset, 3);
  EXPECT_EQ(d.slots[0].cfg.input_bitlength, 40);  // bytes 0..4
  EXPECT_EQ(d.slots[1].inputs[0].frame_offset, 5);
}

// An empty slot gets 0 bits and moves nothing; slot B's UINT16 output is 2 data bytes plus one
// status byte, 3 in all.
TEST(Layout, SlotWithoutSignalsTakesNoBytes) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "Empty"},
    {"name": "B", "outputs": [{"name": "y", "datatype": "UINT16"}]}]})");
  EXPECT_EQ(d.slots[0].cfg.input_bitlength, 0);
  EXPECT_EQ(d.slots[0].cfg.output_bitlength, 0);
  EXPECT_EQ(d.slots[1].outputs[0].frame_offset, 0);
  EXPECT_EQ(d.sizes.input_whole, 0);
  EXPECT_EQ(d.sizes.output_whole, 3);
}

// Parameter offsets run on across slots with no status bytes: 2 + 1 + 4 = 7.
TEST(Layout, ParametersFollowEachOtherAcrossSlots) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "params": [{"name": "p0", "datatype": "UINT16"}, {"name": "p1", "datatype": "UINT8"}]},
    {"name": "B", "params": [{"name": "q0", "datatype": "REAL32"}]}]})");
  EXPECT_EQ(d.slots[0].params[0].frame_offset, 0);
  EXPECT_EQ(d.slots[0].params[1].frame_offset, 2);
  EXPECT_EQ(d.slots[1].params[0].frame_offset, 3);
  EXPECT_EQ(d.sizes.param_data, 7);
}

// Explicit offsets may go backwards; the area ends at the farthest end, p0 at 1 plus 2 bytes,
// giving 3.
TEST(Layout, ParametersMayBePlacedInAnyOrder) {
  const Description d = parse_ok(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "params": [{"name": "p0", "datatype": "UINT16", "frame_offset": 1},
                             {"name": "p1", "datatype": "UINT8", "frame_offset": 0}]}]})");
  EXPECT_EQ(d.slots[0].params[0].frame_offset, 1);
  EXPECT_EQ(d.slots[0].params[1].frame_offset, 0);
  EXPECT_EQ(d.sizes.param_data, 3);
}

// A numeric datatype is accepted, a numeric serial number is stored as text, and counts come from
// the list lengths.
TEST(Layout, CountsAndArraysComeFromTheDescription) {
  const Description d = parse_ok(R"({"device": {"name": "D", "serial_number": 1234}, "slots": [
    {"name": "A", "inputs": [{"name": "a", "datatype": "UINT8", "bitlength": 32, "flags": 6}],
                  "params": [{"name": "p", "datatype": 3}]}]})");
  EXPECT_EQ(d.device.n_slots, 1);
  EXPECT_EQ(d.device.serial_number, "1234");
  EXPECT_EQ(d.slots[0].cfg.n_inputs, 1);
  EXPECT_EQ(d.slots[0].cfg.n_outputs, 0);
  EXPECT_EQ(d.slots[0].cfg.n_params, 1);
  EXPECT_EQ(d.slots[0].inputs[0].flags, 6u);  // the core sets the array flag itself
  EXPECT_EQ(d.slots[0].params[0].bitlength, 16);  // one element by default
  EXPECT_FALSE(d.bus.has_value());
}

}  // namespace
}  // namespace vexa::tool
