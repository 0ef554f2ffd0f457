// The EtherNet/IP adapter on the process's core port and the real device
// model: what the host sees of a configuration write and of connection
// events, and assembly accesses that stay whole while the host copies whole
// images at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "adapters/core_port.h"
#include "adapters/ethernetip/ethernetip_adapter.h"
#include "core/vx_core.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct NullStack : vx::ethernetip::StackOps {
  void close_all_connections() override {}
  std::array<uint8_t, 8> qos_values() const override { return {}; }
  void set_qos_values(const std::array<uint8_t, 8>&) override {}
  void apply_qos() override {}
  void set_extended_device_status(uint8_t) override {}
  void set_inactivity_timeout(uint16_t) override {}
  uint32_t peer_address() const override { return 0x7F000001; }
  TcpIpValues tcpip_values() const override { return {}; }
};

// Counts notifier calls; each test resets it to 0 before installing the notifier and reads it with
// load().
std::atomic<int> g_notifications{0};
void count_notification() { ++g_notifications; }

class EnipOnCore : public AdaptersTest {
 protected:
  // Slot 0: input UINT8[256] at 0, output UINT16 at 0, parameters UINT8 (0x11)
  // and UINT16 (0x2233) ; slot 1: one UINT8 parameter (0x44).
  void SetUp() override {
    AdaptersTest::SetUp();
    const vx_device_cfg_t d = device_cfg(2, "enip");
    ASSERT_EQ(vx_add_device(&d), 0);
    // The 2048 input bits give the 256-byte input assembly that read_assembly(100) checks, and the
    // 16 output bits give the 2-byte output assembly.
    const vx_slot_cfg_t s0 = slot_cfg(2048, 16, 1, 1, 2);
    const vx_slot_cfg_t s1 = slot_cfg(0, 0, 0, 0, 1);
    ASSERT_EQ(vx_add_slot(0, &s0), 0);
    ASSERT_EQ(vx_add_slot(1, &s1), 0);
    const vx_signal_t in = signal("in", VX_DTYPE_UINT8, 2048, 0);
    const vx_signal_t out = signal("out", VX_DTYPE_UINT16, 16, 0);
    ASSERT_EQ(vx_add_input_signal(0, 0, &in), 0);
    ASSERT_EQ(vx_add_output_signal(0, 0, &out), 0);
    const vx_param_t p0 = param("p0", VX_DTYPE_UINT8, 8, 0, {0x11});
    // A UINT16 parameter stores its default little-endian, so {0x33, 0x22} is 0x2233.
    const vx_param_t p1 = param("p1", VX_DTYPE_UINT16, 16, 1, {0x33, 0x22});
    const vx_param_t p2 = param("p2", VX_DTYPE_UINT8, 8, 3, {0x44});
    ASSERT_EQ(vx_add_param(0, 0, &p0), 0);
    ASSERT_EQ(vx_add_param(0, 1, &p1), 0);
    ASSERT_EQ(vx_add_param(1, 0, &p2), 0);
    const vx_device_t* device = vx_stored_device();
    vx_image_sizes_compute(device);
    std::vector<uint8_t> params = vx_param_image_create(device);
    ASSERT_EQ(vx_param_defaults_init(params, device), 0);
    vx_core_set_param_image(std::move(params));
    vx_adapter_images_create(&handle_, &images_, 0, 0);
    vx_core_set_adapter(&handle_);
    // Setting CONFIGURED and then CONNECTED is what lets the later open event report 0x0007
    // [RUNNING|CONFIGURED|CONNECTED].
    vx_core_set_status(VX_STATUS_CONFIGURED);
    vx_core_set_status(VX_STATUS_CONNECTED);
    const vx_image_sizes_t in_sizes = vx_core_input_sizes();
    const vx_image_sizes_t out_sizes = vx_core_output_sizes();
    config_.input_assembly_id = 100;
    config_.output_assembly_id = 150;
    config_.config_assembly_id = 151;
    config_.input_only_assembly_id = 152;
    config_.listen_only_assembly_id = 153;
    adapter_ = std::make_unique<vx::ethernetip::Adapter>(
        *device, config_, port_, stack_,
        vx::ethernetip::ImageLayout{in_sizes.data, out_sizes.data, out_sizes.whole});
    // Drops the events and log lines that setup produced, so each test sees only its own.
    vx::core().take_events();
    LogCapture::take();
  }
  void TearDown() override {
    // Removes the notifier so the global counter is not touched after the test ends.
    vx::core().set_notifier(nullptr);
    vx_core_set_adapter(nullptr);
    AdaptersTest::TearDown();
  }

  vx_ethernetip_config_t config_;
  vx_adapter_t handle_;
  vx_adapter_images_t images_;
  vx::ProcessCorePort port_{&handle_};
  NullStack stack_;
  std::unique_ptr<vx::ethernetip::Adapter> adapter_;
};

TEST_F(EnipOnCore, ConfigurationWriteReachesTheHostOnce) {
  // The configuration assembly is 4 bytes: one for p0, two for p1, then one for slot 1's p2.
  ASSERT_EQ(adapter_->assemblies()[2].length, 4u);
  // The controller's configuration data lands in the parameter image.
  ASSERT_TRUE(adapter_->write_assembly(151, [](std::span<uint8_t> data) {
    const uint8_t bytes[] = {0xA0, 0xB1, 0xB2, 0xC0};
    std::copy(std::begin(bytes), std::end(bytes), data.begin());
  }));
  vx::core().set_event_mask(VX_EVENT_PARAM_WRITTEN);
  g_notifications = 0;
  vx::core().set_notifier(count_notification);
  // Only PARAM_WRITTEN is in the mask, so one raise_events gives exactly one notification even
  // though three parameters changed.
  EXPECT_EQ(adapter_->after_assembly_data_received(151), 0);
  adapter_->raise_events();
  EXPECT_EQ(g_notifications.load(), 1);

  const struct {
    uint16_t slot, index;
    vx_binary_t value;
  } expected[] = {{0, 0, {0xA0}}, {0, 1, {0xB1, 0xB2}}, {1, 0, {0xC0}}};
  // Written parameters come out one per call in slot, then index order: bytes A0 B1 B2 C0 become
  // p0 = A0, p1 = B1 B2, p2 = C0. After the third call the queue is empty and the call returns -1.
  for (const auto& e : expected) {
    uint16_t slot = 0xFFFF, index = 0xFFFF;
    vx_binary_t value;
    ASSERT_EQ(vx_get_written_param(&slot, &index, &value), 0);
    EXPECT_EQ(slot, e.slot);
    EXPECT_EQ(index, e.index);
    EXPECT_EQ(value, e.value);
  }
  uint16_t slot = 0, index = 0;
  vx_binary_t value;
  EXPECT_EQ(vx_get_written_param(&slot, &index, &value), -1);
}

TEST_F(EnipOnCore, ConnectionStateInTheOutputImageAndStatus) {
  // The output assembly is the 2 data bytes, so 0x34, 0x12 is the UINT16 0x1234.
  ASSERT_TRUE(adapter_->write_assembly(150, [](std::span<uint8_t> data) {
    ASSERT_EQ(data.size(), 2u);
    data[0] = 0x34;
    data[1] = 0x12;
  }));
  adapter_->connection_event(150, 100, 0);
  EXPECT_NE(vx::core().status() & VX_STATUS_RUNNING, 0u);
  // The host's output image is the 2 data bytes plus a trailing byte that reads 1 while the
  // connection is open.
  EXPECT_EQ(vx_get_outputs(), (Bytes{0x34, 0x12, 1}));
  EXPECT_EQ(LogCapture::take(),
            (std::vector<LogLine>{info("Connection OPENED event\n"), info("Peer address: 127.0.0.1\n"),
                                  info("Status: 0x0007 [RUNNING|CONFIGURED|CONNECTED]\n")}));

  vx::core().take_events();
  // The event code 1 closes the connection; afterwards RUNNING is cleared and the whole output
  // image, data included, reads as zeros.
  adapter_->connection_event(150, 100, 1);
  adapter_->raise_events();
  EXPECT_EQ(vx::core().status() & VX_STATUS_RUNNING, 0u);
  EXPECT_EQ(vx_get_outputs(), (Bytes{0, 0, 0}));
  // The close zeroes the outputs, and that is reported to the host as a NEW_OUTPUTS event.
  EXPECT_NE(vx::core().take_events() & VX_EVENT_NEW_OUTPUTS, 0u);
}

// The host writes whole input frames of one repeated byte while the stack
// reads the input assembly: every read sees one frame, never two halves.
TEST_F(EnipOnCore, InputAssemblyReadsAreNeverTorn) {
  // The whole input frame the host writes; the adapter's input assembly is a 256-byte view of it.
  const size_t whole = vx_core_input_sizes().whole;
  std::atomic<bool> done{false};
  std::thread host([&] {
    Bytes frame(whole);
    for (int i = 0; i < 50000; ++i) {
      std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i));
      vx_set_inputs(frame);
    }
    done = true;
  });
  int torn = 0;
  size_t reads = 0;
  // The read cap ends the loop even if the host thread never finishes.
  while (!done.load() && reads < 5'000'000) {
    ++reads;
    adapter_->read_assembly(100, [&](std::span<const uint8_t> data) {
      ASSERT_EQ(data.size(), 256u);
      // A read counts as torn when any byte differs from the first, since each frame holds one
      // repeated value.
      if (std::any_of(data.begin(), data.end(), [&](uint8_t b) { return b != data[0]; })) ++torn;
    });
  }
  host.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vexa::test
