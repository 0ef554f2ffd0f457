// The process's core port: each call reaches the core as the vx_core_*
// operation would, images only within the handle's sizes.
#include <gtest/gtest.h>

#include <vector>

#include "adapters/core_port.h"
#include "core/vx_core.h"
#include "model/vx_images.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

class ProcessPort : public AdaptersTest {
 protected:
  // Builds a device with 6 input bytes and 3 output bytes and creates its images. The output image
  // is filled with 0x55, which shows up in the write test. The fixture then installs the parameter
  // defaults and attaches the handle to the core as configured.
  void SetUp() override {
    AdaptersTest::SetUp();
    add_device();  // inputs 6 bytes, outputs 3, one 16-bit parameter 0x1234
    vx_image_sizes_compute(vx_stored_device());
    vx_adapter_images_create(&handle_, &images_, 0xAA, 0x55);
    std::vector<uint8_t> params = vx_param_image_create(vx_stored_device());
    ASSERT_EQ(vx_param_defaults_init(params, vx_stored_device()), 0);
    vx_core_set_param_image(std::move(params));
    vx_core_set_adapter(&handle_);
    vx_core_set_status(VX_STATUS_CONFIGURED);
    // Pending events and captured log lines from set-up are drained, so each test starts with
    // none.
    vx::core().take_events();
    LogCapture::take();
  }
  void TearDown() override {
    // The core keeps a pointer to `handle_`, which is destroyed with the fixture, so it is
    // detached first.
    vx_core_set_adapter(nullptr);
    AdaptersTest::TearDown();
  }

  vx_adapter_t handle_;
  vx_adapter_images_t images_;
  // `handle_` is declared above, so it already exists when `port_` takes its address.
  vx::ProcessCorePort port_{&handle_};
};

TEST_F(ProcessPort, ImagesWithinTheirSizesOnly) {
  vx_set_inputs(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
  struct Case {
    size_t offset;
    size_t length;
    bool inside;
  };
  // Accepted only while offset + length ≤ 6. {4,3} would end at 7, and {7,0} starts past the end.
  // With {SIZE_MAX,2}, a plain sum would wrap around to 1 and pass. A refused read leaves the 0xEE
  // fill untouched.
  for (const Case& c : {Case{0, 6, true}, Case{2, 3, true}, Case{6, 0, true}, Case{4, 3, false}, Case{7, 0, false},
                        Case{SIZE_MAX, 2, false}}) {
    std::vector<uint8_t> got(c.length, 0xEE);
    EXPECT_EQ(port_.read_inputs(c.offset, got), c.inside) << c.offset << "+" << c.length;
    if (c.inside) {
      EXPECT_EQ(got, std::vector<uint8_t>(images_.inputs.begin() + c.offset,
                                          images_.inputs.begin() + c.offset + c.length));
    } else {
      EXPECT_EQ(got, std::vector<uint8_t>(c.length, 0xEE)) << "untouched";
    }
  }
  // Output size is 3: offset 1 plus 2 bytes ends at 3 and fits, while offset 2 plus 2 would end at
  // 4. The result is 0x55 left at byte 0, then 9 and 8.
  EXPECT_TRUE(port_.write_outputs(1, std::vector<uint8_t>{9, 8}));
  EXPECT_FALSE(port_.write_outputs(2, std::vector<uint8_t>{7, 7}));
  EXPECT_FALSE(port_.write_outputs(SIZE_MAX, std::vector<uint8_t>{7}));
  EXPECT_EQ(vx_get_outputs(), (std::vector<uint8_t>{0x55, 9, 8}));
}

TEST_F(ProcessPort, ParametersStatusEventsAndMessages) {
  uint8_t value[2] = {};
  // The 16-bit default reads back little-endian as 0x34, 0x12. A bit length of 8 does not match
  // the parameter, so the read is refused with -1.
  EXPECT_EQ(port_.param_read(0, 0, 16, value), 0);
  EXPECT_EQ(value[0], 0x34);
  EXPECT_EQ(value[1], 0x12);
  EXPECT_EQ(port_.param_read(0, 0, 8, value), -1);
  const uint8_t written[2] = {0x78, 0x56};
  EXPECT_EQ(port_.param_write(0, 0, 16, written), 0);
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_PARAM_WRITTEN});
  uint16_t slot = 0;
  uint16_t param = 0;
  vx_binary_t got;
  EXPECT_EQ(vx_get_written_param(&slot, &param, &got), 0);
  EXPECT_EQ(got, (vx_binary_t{0x78, 0x56}));

  // Each status change raises STATUS_CHANGED and logs the status word. It reads 0x0006 with
  // RUNNING and CONFIGURED, then 0x0002 once RUNNING is cleared.
  port_.set_running(true);
  EXPECT_NE(vx::core().status() & VX_STATUS_RUNNING, 0u);
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_STATUS_CHANGED});
  port_.set_running(false);
  EXPECT_EQ(vx::core().status() & VX_STATUS_RUNNING, 0u);
  vx::core().take_events();
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{info("Status: 0x0006 [RUNNING|CONFIGURED|-]\n"),
                                                      info("Status: 0x0002 [-|CONFIGURED|-]\n")}));

  // Data events only while connected.
  port_.signal_new_outputs();
  port_.request_inputs();
  EXPECT_EQ(vx::core().take_events(), 0u);
  vx_core_set_status(VX_STATUS_CONNECTED);
  vx::core().take_events();
  port_.signal_new_outputs();
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_NEW_OUTPUTS});
  port_.request_inputs();
  EXPECT_EQ(vx::core().take_events(), uint32_t{VX_EVENT_INPUTS_REQUESTED});

  // Two messages are queued. `vx_get_message` returns how many remain behind the one taken, so it
  // gives 1, then 0 for the error message carrying code 7.
  port_.send({5, 0});
  port_.send_error(7);
  vx_message_t message;
  ASSERT_EQ(vx_get_message(&message), 1) << "one more behind it";
  EXPECT_EQ(message.id, 5u);
  ASSERT_EQ(vx_get_message(&message), 0);
  EXPECT_EQ(message.id, uint32_t{VX_MESSAGE_ID_ERROR});
  EXPECT_EQ(message.error, 7u);
}

}  // namespace
}  // namespace vexa::test
