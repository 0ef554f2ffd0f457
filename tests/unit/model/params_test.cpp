// Parameter image, defaults, and the host's and the bus side's
// parameter operations.
#include <gtest/gtest.h>

#include <thread>

#include "core/vx_core.h"
#include "model/vx_images.h"
#include "tests/support/model_fixture.h"

namespace vexa::test {
namespace {

using ParamImage = ModelTest;

// An ASSERT failure here returns only from this helper; the calling test continues but is already
// marked failed.
void add_device(uint16_t n_slots) {
  const vx_device_cfg_t d = device_cfg(n_slots);
  ASSERT_EQ(vx_add_device(&d), 0);
}

// The slot has no inputs or outputs, and its parameter count equals the vector's size; each
// parameter is added at its own index.
void add_slot_with_params(uint16_t slot, const std::vector<vx_param_t>& params) {
  const vx_slot_cfg_t s = slot_cfg(0, 0, 0, 0, static_cast<uint16_t>(params.size()));
  ASSERT_EQ(vx_add_slot(slot, &s), 0);
  for (size_t i = 0; i < params.size(); ++i) ASSERT_EQ(vx_add_param(slot, static_cast<uint16_t>(i), &params[i]), 0);
}

// What activation does for the parameters, then CONFIGURED.
int32_t activate_params() {
  // Defaults are written only when an image exists, so a device without parameter bytes gives 0.
  // Events and log lines raised by activation are drained so each test starts from none.
  std::vector<uint8_t> image = vx_param_image_create(vx_stored_device());
  const int32_t rc = image.empty() ? 0 : vx_param_defaults_init(image, vx_stored_device());
  vx_core_set_param_image(std::move(image));
  vx_core_set_status(VX_STATUS_CONFIGURED);
  vx::core().take_events();
  LogCapture::take();
  return rc;
}

std::vector<uint8_t> image_bytes() {
  std::vector<uint8_t> bytes;
  // Copies the bytes while the parameter lock is held, so the result is a snapshot taken under the
  // lock.
  vx_core_with_param_image([&](std::span<uint8_t> image) { bytes.assign(image.begin(), image.end()); });
  return bytes;
}

TEST_F(ParamImage, NoImageWithoutParametersOrWithZeroSizes) {
  add_device(2);
  EXPECT_TRUE(vx_param_image_create(vx_stored_device()).empty());
  // Both parameters have bit length 0, so they add no bytes and no image is created.
  add_slot_with_params(0, {param("a", VX_DTYPE_UINT8, 0, 0), param("b", VX_DTYPE_UINT8, 0, 0)});
  EXPECT_TRUE(vx_param_image_create(vx_stored_device()).empty());
  EXPECT_TRUE(vx_param_image_create(nullptr).empty());
  EXPECT_EQ(activate_params(), 0);
  EXPECT_TRUE(image_bytes().empty());
  // Prefilled so the test can see that a failing get clears the value.
  vx_binary_t value{1};
  EXPECT_EQ(vx_get_param(0, 0, &value), -1);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(vx_set_param(0, 0, std::vector<uint8_t>{1}), -1);
  EXPECT_EQ(vx_core_param_write(0, 0, 0, nullptr), -1);
}

TEST_F(ParamImage, SizePrefixAndDefaults) {
  add_device(2);
  add_slot_with_params(0, {param("two", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12}),
                           param("short", VX_DTYPE_UINT16, 16, 2, {0x99}),
                           param("long", VX_DTYPE_UINT16, 16, 4, {1, 2, 3})});
  add_slot_with_params(1, {param("arr", VX_DTYPE_UINT8, 24, 6, {7, 8, 9})});
  const std::vector<uint8_t> created = vx_param_image_create(vx_stored_device());
  // The first two bytes hold the data length, low byte first: 2 + 2 + 2 + 3 = 9 data bytes, so 11
  // in all. A freshly created image is all zero.
  EXPECT_EQ(created, (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(activate_params(), 0);
  // Only defaults whose length equals the parameter's size are copied: "two" lands in bytes 2..3
  // and "arr" in bytes 8..10. "short" (1 of 2 bytes) and "long" (3 of 2 bytes) are skipped, and
  // the result is still 0.
  EXPECT_EQ(image_bytes(), (std::vector<uint8_t>{9, 0, 0x34, 0x12, 0, 0, 0, 0, 7, 8, 9}));
}

TEST_F(ParamImage, DirectAccessRunsUnderTheParameterLock) {
  add_device(2);
  add_slot_with_params(0, {param("two", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12})});
  EXPECT_EQ(activate_params(), 0);
  bool locked_meanwhile = false;
  vx_core_with_param_image([&](std::span<uint8_t> image) {
    ASSERT_EQ(image.size(), 4u);
    // Data byte 1, the high byte of "two", written straight through the span.
    image[3] = 0x56;
    // Another thread finds the lock taken for as long as the access runs.
    std::thread other([&] {
      // The other thread's try-lock fails while the callback still runs, because the join happens
      // inside it.
      std::unique_lock lock(vx_core_param_lock(), std::try_to_lock);
      locked_meanwhile = !lock.owns_lock();
    });
    other.join();
  });
  EXPECT_TRUE(locked_meanwhile);
  // Released afterwards: the parameter operations (which lock) go through.
  uint8_t value[2] = {};
  EXPECT_EQ(vx_core_param_read(0, 0, 16, value), 0);
  EXPECT_EQ(value[1], 0x56);
  EXPECT_EQ(vx_core_param_write(0, 0, 16, value), 0);
  // The read returned 0x34, 0x56, and writing it back leaves the image unchanged.
  EXPECT_EQ(image_bytes(), (std::vector<uint8_t>{2, 0, 0x34, 0x56}));
}

TEST_F(ParamImage, PlaceOutsideStopsTheDefaults) {
  // Data part: 1 + 2 + 1 = 4 bytes; "outside" would need bytes 3..4.
  add_device(1);
  add_slot_with_params(0, {param("first", VX_DTYPE_UINT8, 8, 0, {0x11}),
                           param("outside", VX_DTYPE_UINT16, 16, 3, {0x22, 0x22}),
                           param("later", VX_DTYPE_UINT8, 8, 1, {0x33})});
  // Initialisation stops at "outside" with -1, so "later" is not written even though it would fit
  // at byte 1.
  EXPECT_EQ(activate_params(), -1);
  EXPECT_EQ(image_bytes(), (std::vector<uint8_t>{4, 0, 0x11, 0, 0, 0})) << "the rest keep zero bytes";
}

TEST_F(ParamImage, OffsetNearTheTopDoesNotWrap) {
  add_device(1);
  // Offset 0xFFFF plus 2 bytes would wrap a 16-bit sum back to the start; the check still rejects
  // it.
  add_slot_with_params(0, {param("a", VX_DTYPE_UINT16, 16, 0xFFFF, {1, 2})});
  EXPECT_EQ(activate_params(), -1);
  EXPECT_EQ(image_bytes(), (std::vector<uint8_t>{2, 0, 0, 0}));
  vx_binary_t value;
  EXPECT_EQ(vx_get_param(0, 0, &value), -1);
  uint8_t buffer[2];
  EXPECT_EQ(vx_core_param_read(0, 0, 16, buffer), -1);
}

// A configured device: slot 0 with 3 parameters, slot 1 with 1.
class Params : public ModelTest {
 protected:
  // Layout: "a" at data byte 0, "b" at 1..2 with no default, "c" at 3..4, "d" at 5..8, so 9 data
  // bytes.
  void SetUp() override {
    ModelTest::SetUp();
    add_device(2);
    add_slot_with_params(0, {param("a", VX_DTYPE_UINT8, 8, 0, {0xA0}), param("b", VX_DTYPE_UINT16, 16, 1),
                             param("c", VX_DTYPE_UINT16, 16, 3, {0x34, 0x12})});
    add_slot_with_params(1, {param("d", VX_DTYPE_UINT32, 32, 5, {1, 2, 3, 4})});
    ASSERT_EQ(activate_params(), 0);
  }
  static uint32_t flags(uint16_t slot, uint16_t p) {
    return vx_stored_device()->slots[slot].params[p].flags.load();
  }
};

TEST_F(Params, GetParamCopiesTheValue) {
  vx_binary_t value;
  EXPECT_EQ(vx_get_param(0, 2, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0x34, 0x12}));
  EXPECT_EQ(vx_get_param(1, 0, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{1, 2, 3, 4}));
  // Slot 0 has only three parameters, so index 3 is out of range; the value is still cleared.
  EXPECT_EQ(vx_get_param(0, 3, &value), -1);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(vx_get_param(2, 0, &value), -1);
  EXPECT_EQ(vx_get_param(0, 0, nullptr), -1);
  EXPECT_TRUE(LogCapture::take().empty()) << "parameter failures are not logged";
}

// Host writes neither mark the parameter nor raise an event, so the host's own changes are never
// reported back to it as bus writes.
TEST_F(Params, SetParamWritesWithoutFlagOrEvent) {
  EXPECT_EQ(vx_set_param(0, 2, std::vector<uint8_t>{0xCD, 0xAB}), 0);
  vx_binary_t value;
  ASSERT_EQ(vx_get_param(0, 2, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0xCD, 0xAB}));
  EXPECT_EQ(flags(0, 2) & VX_PARAM_FLAG_WRITTEN, 0u);
  EXPECT_EQ(vx::core().pending_events(), 0u);

  // Shorter: only its bytes change.
  EXPECT_EQ(vx_set_param(0, 2, std::vector<uint8_t>{0x01}), 0);
  ASSERT_EQ(vx_get_param(0, 2, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0x01, 0xAB}));

  EXPECT_EQ(vx_set_param(0, 2, std::vector<uint8_t>{1, 2, 3}), -1) << "longer than the parameter";
  EXPECT_EQ(vx_set_param(0, 2, {}), -1) << "absent value";
  EXPECT_EQ(vx_set_param(0, 3, std::vector<uint8_t>{1}), -1);
  EXPECT_EQ(vx_set_param(2, 0, std::vector<uint8_t>{1}), -1);
  ASSERT_EQ(vx_get_param(0, 2, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0x01, 0xAB}));
  // Byte 2 of the image is data byte 0, parameter "a" with its default 0xA0.
  EXPECT_EQ(image_bytes()[2], 0xA0) << "neighbours untouched";
}

TEST_F(Params, WrittenParamsInSlotThenParameterOrder) {
  const uint8_t v32[4] = {9, 8, 7, 6};
  const uint8_t v16[2] = {0x78, 0x56};
  ASSERT_EQ(vx_core_param_write(1, 0, 32, v32), 0);
  ASSERT_EQ(vx_core_param_write(0, 2, 16, v16), 0);
  // Two writes raise one event bit.
  EXPECT_EQ(vx::core().pending_events(), VX_EVENT_PARAM_WRITTEN);

  uint16_t slot = 0;
  uint16_t index = 0;
  vx_binary_t value;
  // Written parameters come back in slot, then parameter order, not in write order; each fetch
  // clears that parameter's mark.
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(value, (vx_binary_t{0x78, 0x56}));
  EXPECT_EQ(flags(0, 2) & VX_PARAM_FLAG_WRITTEN, 0u);
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value), 0);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(value, (vx_binary_t{9, 8, 7, 6}));
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
  // When nothing is marked, slot and index are set to 0xFFFF and the value is emptied.
  EXPECT_EQ(slot, 0xFFFF);
  EXPECT_EQ(index, 0xFFFF);
  EXPECT_TRUE(value.empty());
}

TEST_F(Params, WrittenValueLongerThanTheReplyCarriesKeepsItsMark) {
  // Slot 1 parameter 0 (4 bytes) comes first in slot order after slot 0's,
  // but a reply of 3 value bytes carries only slot 0 parameter 2 (2 bytes).
  const uint8_t v32[4] = {9, 8, 7, 6};
  const uint8_t v16[2] = {0x78, 0x56};
  ASSERT_EQ(vx_core_param_write(1, 0, 32, v32), 0);
  ASSERT_EQ(vx_core_param_write(0, 2, 16, v16), 0);
  uint16_t slot = 0;
  uint16_t index = 0;
  vx_binary_t value;
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value, 3), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(index, 2);
  // With a limit of 3 bytes, the 4-byte parameter is skipped and -1 is returned although it is
  // still marked.
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value, 3), -1) << "the longer one is passed over";
  EXPECT_EQ(flags(1, 0), VX_PARAM_FLAG_WRITTEN) << "and stays marked";
  ASSERT_EQ(vx_get_written_param(&slot, &index, &value, 4), 0);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(value, (vx_binary_t{9, 8, 7, 6}));
  EXPECT_EQ(flags(1, 0), 0u);
}

TEST_F(ParamImage, WrittenFlagFromTheHostIsNotKept) {
  add_device(1);
  // Besides the WRITTEN bit, the flags carry 0x01, which must survive.
  add_slot_with_params(0, {param("w", VX_DTYPE_UINT8, 8, 0, {}, VX_PARAM_FLAG_WRITTEN | 0x01)});
  ASSERT_EQ(activate_params(), 0);
  uint16_t slot = 0;
  uint16_t index = 0;
  vx_binary_t value;
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1) << "no bus has written it";
  // Only the WRITTEN bit is dropped when the parameter is stored; other flag bits are kept.
  EXPECT_EQ(vx_stored_device()->slots[0].params[0].flags.load(), 0x01u);
}

TEST_F(Params, BusWriteWithWrongBitLengthFailsAndRaisesNothing) {
  const uint8_t v[2] = {1, 2};
  // Parameter "c" is 16 bits wide; a bus write of 8 bits fails without marking it or raising an
  // event.
  EXPECT_EQ(vx_core_param_write(0, 2, 8, v), -1);
  EXPECT_EQ(vx::core().pending_events(), 0u);
  EXPECT_EQ(flags(0, 2), 0u);
  EXPECT_EQ(vx_core_param_write(0, 3, 0, nullptr), -1);
  EXPECT_EQ(vx_core_param_write(2, 0, 0, nullptr), -1);
  EXPECT_EQ(vx::core().pending_events(), 0u);
}

TEST_F(Params, BusWriteOfBitLengthZeroOnlyMarks) {
  EXPECT_EQ(vx_core_param_write(0, 2, 0, nullptr), 0);
  EXPECT_EQ(flags(0, 2), VX_PARAM_FLAG_WRITTEN);
  EXPECT_EQ(vx::core().take_events(), VX_EVENT_PARAM_WRITTEN);
  const uint8_t ignored[2] = {0xEE, 0xEE};
  // With bit length 0 the data pointer is ignored; the parameter is still marked and the event
  // raised, and the value stays 0x34, 0x12.
  EXPECT_EQ(vx_core_param_write(0, 2, 0, ignored), 0) << "bit length 0: nothing is copied";
  vx_binary_t value;
  ASSERT_EQ(vx_get_param(0, 2, &value), 0);
  EXPECT_EQ(value, (vx_binary_t{0x34, 0x12}));
}

TEST_F(Params, BusReadNeedsTheExactBitLength) {
  uint8_t buffer[4] = {};
  EXPECT_EQ(vx_core_param_read(1, 0, 32, buffer), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The bit length must match exactly; 16 of 32 bits fails rather than reading part of the value.
  EXPECT_EQ(vx_core_param_read(1, 0, 16, buffer), -1);
  EXPECT_EQ(vx_core_param_read(1, 1, 32, buffer), -1);
  EXPECT_EQ(vx_core_param_read(1, 0, 32, nullptr), -1);
}

TEST_F(Params, BusSideRefusesUntilConfigured) {
  // Clearing CONFIGURED stops the bus-side reads and writes.
  vx_core_clear_status(VX_STATUS_CONFIGURED);
  vx::core().take_events();
  uint8_t buffer[4] = {};
  EXPECT_EQ(vx_core_param_read(1, 0, 32, buffer), -1);
  EXPECT_EQ(vx_core_param_write(1, 0, 32, buffer), -1);
  EXPECT_EQ(vx::core().pending_events(), 0u);
  // The host calls need only the image.
  vx_binary_t value;
  EXPECT_EQ(vx_get_param(1, 0, &value), 0);
}

TEST_F(Params, NoDeviceOrNoImage) {
  // After the reset there is no stored device and no image, so every call fails.
  vx::model_reset_for_tests();
  uint16_t slot = 1;
  uint16_t index = 1;
  vx_binary_t value{1};
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
  EXPECT_EQ(slot, 0xFFFF);
  EXPECT_EQ(index, 0xFFFF);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(vx_get_param(0, 0, &value), -1);
  EXPECT_EQ(vx_set_param(0, 0, std::vector<uint8_t>{1}), -1);
  EXPECT_EQ(vx_core_param_write(0, 0, 0, nullptr), -1);
}

TEST_F(Params, WrittenFlagSetByABusThreadIsNeverLost) {
  // The bus side marks parameter 0 of slot 0 again and again while the host
  // fetches; after the bus thread's last write the host still finds it.
  constexpr int kWrites = 2000;
  std::thread bus([] {
    for (int i = 0; i < kWrites; ++i) {
      const uint8_t v = static_cast<uint8_t>(i);
      // An ASSERT failure inside the thread's lambda returns only from the lambda.
      ASSERT_EQ(vx_core_param_write(0, 0, 8, &v), 0);
    }
  });
  int fetched = 0;
  uint16_t slot = 0;
  uint16_t index = 0;
  vx_binary_t value;
  vx_binary_t last;
  for (int i = 0; i < kWrites; ++i) {
    if (vx_get_written_param(&slot, &index, &value) == 0) {
      ++fetched;
      last = value;
    }
  }
  bus.join();
  // A final fetch after the join picks up a mark set after the loop's last fetch.
  if (vx_get_written_param(&slot, &index, &value) == 0) {
    ++fetched;
    last = value;
  }
  // The last value written is 1999 cast to uint8_t, which is 1999 - 7 × 256 = 207.
  EXPECT_EQ(last, vx_binary_t{static_cast<uint8_t>(kWrites - 1)}) << "the last value was fetched";
  EXPECT_GE(fetched, 1);
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
}

// Parameters whose places lie outside the image: every access fails.
TEST_F(ParamImage, EveryAccessTestsThePlace) {
  add_device(1);
  add_slot_with_params(0, {param("in", VX_DTYPE_UINT8, 8, 0), param("out", VX_DTYPE_UINT16, 16, 1)});
  // Data part 3 bytes; "out" at 1..2 fits. Move it outside after the fact, as
  // a host breaking invariant 3 would have.
  ASSERT_EQ(activate_params(), 0);
  // Changed after activation, so this shows that each access checks the place again instead of
  // relying on the check at activation.
  vx_stored_device()->slots[0].params[1].frame_offset = 2;  // 2..3: one byte beyond
  vx_binary_t value;
  EXPECT_EQ(vx_get_param(0, 1, &value), -1);
  EXPECT_EQ(vx_set_param(0, 1, std::vector<uint8_t>{1}), -1);
  uint8_t buffer[2] = {5, 5};
  EXPECT_EQ(vx_core_param_read(0, 1, 16, buffer), -1);
  EXPECT_EQ(vx_core_param_write(0, 1, 16, buffer), -1);
  EXPECT_EQ(vx_core_param_write(0, 1, 0, nullptr), -1);
  EXPECT_EQ(vx::core().pending_events(), 0u);
  // Data length 1 + 2 = 3; neither parameter had a default, and no failed access wrote anything.
  EXPECT_EQ(image_bytes(), (std::vector<uint8_t>{3, 0, 0, 0, 0}));
  EXPECT_EQ(vx_get_param(0, 0, &value), 0) << "the other one still works";
}

}  // namespace
}  // namespace vexa::test
