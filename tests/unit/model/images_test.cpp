// Image sizes, status offsets and the host's whole-image copies,
// against images the test owns.
#include <gtest/gtest.h>

#include "core/vx_core.h"
#include "model/vx_images.h"
#include "tests/support/model_fixture.h"
#include "tests/support/stdout_capture.h"

namespace vexa::test {
namespace {

using Images = ModelTest;

// Adds a device whose slot count is the vector's size, then each slot at its own index. The
// ASSERTs return only from this helper, so a calling test keeps running after a failure here.
void add_device_with_slots(const std::vector<vx_slot_cfg_t>& slots) {
  const vx_device_cfg_t d = device_cfg(static_cast<uint16_t>(slots.size()));
  ASSERT_EQ(vx_add_device(&d), 0);
  for (size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(vx_add_slot(static_cast<uint16_t>(i), &slots[i]), 0);
}

// No sizes have been computed yet, so both images report zero whole and data sizes.
TEST_F(Images, SizesAreZeroBeforeActivation) {
  EXPECT_EQ(vx_core_input_sizes().whole, 0);
  EXPECT_EQ(vx_core_input_sizes().data, 0);
  EXPECT_EQ(vx_core_output_sizes().whole, 0);
  EXPECT_EQ(vx_core_output_sizes().data, 0);
}

// Data bytes round each slot's bit length up to whole bytes and sum them. On inputs, 12 bits give
// 2 and 8 bits give 1, so data is 3, and one status byte per signal (2+1) makes whole 6. On
// outputs, 9 bits give 2 and 0 bits give 0, plus 3 signals, so whole is 5.
TEST_F(Images, SpecExampleSizesAndStatusOffset) {
  // input_bitlength 12 and 8, 2 and 1 input signals.
  add_device_with_slots({slot_cfg(12, 9, 2, 3, 0), slot_cfg(8, 0, 1, 0, 0)});
  vx_image_sizes_compute(vx_stored_device());
  EXPECT_EQ(vx_core_input_sizes().whole, 6);
  EXPECT_EQ(vx_core_input_sizes().data, 3);
  // Index 0 reads the whole size and index 1 the data size.
  EXPECT_EQ(vx_core_input_sizes()[0], 6);
  EXPECT_EQ(vx_core_input_sizes()[1], 3);
  // Status byte of signal 0 of slot 1 is byte 5.
  EXPECT_EQ(vx_device_status_offset(vx_stored_device(), 1, VX_DIRECTION_INPUT) + 0, 5);
  EXPECT_EQ(vx_device_status_offset(vx_stored_device(), 0, VX_DIRECTION_INPUT), 3);
  EXPECT_EQ(vx_core_output_sizes().whole, 5);
  EXPECT_EQ(vx_core_output_sizes().data, 2);
  // Output status bytes start after 2 data bytes, and slot 0's 3 signals put slot 1 at 2+3 = 5.
  EXPECT_EQ(vx_device_status_offset(vx_stored_device(), 1, VX_DIRECTION_OUTPUT), 5);
  // Beyond the last slot: every slot's signals are counted, nothing more.
  EXPECT_EQ(vx_device_status_offset(vx_stored_device(), 9, VX_DIRECTION_INPUT), 6);
  // A null device yields offset 0.
  EXPECT_EQ(vx_device_status_offset(nullptr, 0, VX_DIRECTION_INPUT), 0);
}

// Slot 0 is added empty and slot 1 is never added, so only slot 2 counts. Its 16 bits give 2 data
// bytes plus 1 input status byte (3), and its 8 bits give 1 plus 1 output status byte (2).
TEST_F(Images, EmptySlotAndUnaddedSlotAddNothing) {
  const vx_device_cfg_t d = device_cfg(3);
  ASSERT_EQ(vx_add_device(&d), 0);
  const vx_slot_cfg_t empty = slot_cfg(0, 0, 0, 0, 0);
  const vx_slot_cfg_t some = slot_cfg(16, 8, 1, 1, 0);
  ASSERT_EQ(vx_add_slot(0, &empty), 0);
  ASSERT_EQ(vx_add_slot(2, &some), 0);
  vx_image_sizes_compute(vx_stored_device());
  EXPECT_EQ(vx_core_input_sizes().whole, 3);
  EXPECT_EQ(vx_core_output_sizes().whole, 2);
}

// Each 65535-bit slot rounds up to 8192 bytes, and eight of them sum to 65536, which the 16-bit
// data size turns into 0.
TEST_F(Images, SizesWrapInSixteenBits) {
  // 8 slots of 8192 data bytes: 65536 wraps to 0, plus one signal each.
  add_device_with_slots(std::vector<vx_slot_cfg_t>(8, slot_cfg(65535, 65535, 1, 2, 0)));
  vx_image_sizes_compute(vx_stored_device());
  EXPECT_EQ(vx_core_input_sizes().data, 0);
  // Whole is the wrapped data (0) plus 8 input signals; outputs have 2 signals per slot, so 16.
  EXPECT_EQ(vx_core_input_sizes().whole, 8);
  EXPECT_EQ(vx_core_output_sizes().whole, 16);
  // Slot 3's output status bytes follow the wrapped data (0) and 2 signals from each of slots 0 to
  // 2: 6.
  EXPECT_EQ(vx_device_status_offset(vx_stored_device(), 3, VX_DIRECTION_OUTPUT), 6);
}

// Images the test owns, made the active images.
class HostCopies : public ModelTest {
 protected:
  // Sizes the vectors from the computed sizes (5 input bytes of 0xAA, 3 output bytes of 0x55), so
  // any write shows as a changed byte. The handle is pointed at them but installed only by tests
  // that call vx_core_set_image_buffers.
  void SetUp() override {
    ModelTest::SetUp();
    add_device_with_slots({slot_cfg(24, 16, 2, 1, 0)});  // inputs 3+2, outputs 2+1
    vx_image_sizes_compute(vx_stored_device());
    in_.assign(vx_core_input_sizes().whole, 0xAA);
    out_.assign(vx_core_output_sizes().whole, 0x55);
    handle_.inputs = in_.data();
    handle_.outputs = out_.data();
    handle_.input_size = static_cast<uint16_t>(in_.size());
    handle_.output_size = static_cast<uint16_t>(out_.size());
    LogCapture::take();
  }
  // handle_ holds raw pointers into these vectors, so they must not be resized while the handle is
  // installed.
  std::vector<uint8_t> in_, out_;
  vx_image_buffers_t handle_;
};

// No buffers were installed, so the frame is dropped without output, the outputs read back empty,
// and in_ keeps its fill.
TEST_F(HostCopies, NothingWithoutAnAdapter) {
  StdoutCapture out;
  const std::vector<uint8_t> frame(5, 1);
  vx_set_inputs(frame);
  EXPECT_EQ(out.finish(), "") << "dropped silently";
  EXPECT_TRUE(vx_get_outputs().empty());
  EXPECT_EQ(in_, std::vector<uint8_t>(5, 0xAA));
}

// A frame of exactly the whole input size (5) replaces the image, and the outputs return all 3
// bytes of out_.
TEST_F(HostCopies, WholeImagesCopiedInAndOut) {
  vx_core_set_image_buffers(handle_);
  const std::vector<uint8_t> frame = {1, 2, 3, 4, 5};
  StdoutCapture out;
  vx_set_inputs(frame);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(in_, frame);
  EXPECT_EQ(vx_get_outputs(), std::vector<uint8_t>(3, 0x55));
  EXPECT_TRUE(LogCapture::take().empty());
}

TEST_F(HostCopies, WrongLengthPrintsOnStdoutAndLeavesTheImage) {
  vx_core_set_image_buffers(handle_);
  // Shorter, longer and empty frames each print the same stdout line and leave the 0xAA fill in
  // place.
  for (size_t n : {4u, 6u, 0u}) {
    StdoutCapture out;
    vx_set_inputs(std::vector<uint8_t>(n, 7));
    EXPECT_EQ(out.finish(), "Error - unexpected inputs frame length\n") << n;
    EXPECT_EQ(in_, std::vector<uint8_t>(5, 0xAA));
  }
  EXPECT_TRUE(LogCapture::take().empty()) << "not through the log";
}

// The 5-byte frame matches the computed size but not the handle's 2 bytes, so nothing is written,
// and the outputs are cut to the handle's 1 byte. With null pointers, inputs are dropped and
// outputs come back empty.
TEST_F(HostCopies, CopiesNeverLeaveTheAdaptersAllocation) {
  // A handle smaller than the sizes (never so in a consistent run).
  handle_.input_size = 2;
  handle_.output_size = 1;
  vx_core_set_image_buffers(handle_);
  vx_set_inputs(std::vector<uint8_t>(5, 9));
  EXPECT_EQ(in_, std::vector<uint8_t>(5, 0xAA));
  EXPECT_EQ(vx_get_outputs(), std::vector<uint8_t>(1, 0x55));
  handle_.inputs = nullptr;
  handle_.outputs = nullptr;
  vx_core_set_image_buffers(handle_);
  vx_set_inputs(std::vector<uint8_t>(5, 9));
  EXPECT_TRUE(vx_get_outputs().empty());
}

TEST_F(HostCopies, EmptyImages) {
  const vx_device_cfg_t d = device_cfg(0);
  // The reset discards the fixture's device, so this one has zero slots and both sizes compute to
  // zero. An empty frame then matches the zero input size, so no error is printed.
  vx::model_reset_for_tests();
  ASSERT_EQ(vx_add_device(&d), 0);
  vx_image_sizes_compute(vx_stored_device());
  vx_image_buffers_t empty;  // no images at all
  vx_core_set_image_buffers(empty);
  StdoutCapture out;
  vx_set_inputs({});
  EXPECT_EQ(out.finish(), "");
  EXPECT_TRUE(vx_get_outputs().empty());
}

}  // namespace
}  // namespace vexa::test
