// The mock adapter.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "adapters/mock/vx_mock.h"
#include "core/vx_core.h"
#include "model/vx_activate.h"
#include "model/vx_images.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/threads.h"
#include "tests/unit/adapters/adapters_fixture.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

using Mock = AdaptersTest;

TEST_F(Mock, StartsOnceAndReturnsTheSameHandle) {
  add_device();
  vx_image_sizes_compute(vx_stored_device());
  StdoutCapture out;
  vx_adapter_t* first = vx_mock_start(vx_stored_device(), nullptr);
  vx_adapter_t* second = vx_mock_start(nullptr, nullptr);
  EXPECT_EQ(out.finish(), "Starting mock adapter\nStarting mock adapter\n");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The thread names itself once it runs.
  EXPECT_TRUE(eventually([] { return threads_named("mock") == 1; }, 2000ms));
  EXPECT_TRUE(LogCapture::take().empty()) << "the mock logs nothing";

  // A fresh model (tests only): fresh images, still one thread.
  fresh();
  const vx_device_cfg_t d = device_cfg(1);
  ASSERT_EQ(vx_add_device(&d), 0);
  const vx_slot_cfg_t s = slot_cfg(80, 40, 1, 2, 0);
  ASSERT_EQ(vx_add_slot(0, &s), 0);
  vx_image_sizes_compute(vx_stored_device());
  vx_adapter_t* third = vx_mock_start(nullptr, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->input_size, 11);
  EXPECT_EQ(third->output_size, 7);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads_named("mock"), 1);
}

TEST_F(Mock, ImagesAre0xAAAnd0x55OfTheWholeSizes) {
  add_device();
  vx_activate_config();
  vx_adapter_t* a = vx_core_adapter();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(a->inputs, a->inputs + a->input_size), std::vector<uint8_t>(6, 0xAA));
  EXPECT_EQ(std::vector<uint8_t>(a->outputs, a->outputs + a->output_size), std::vector<uint8_t>(3, 0x55));
  // The host's frames change only the input image.
  vx_set_inputs(std::vector<uint8_t>(6, 0x01));
  EXPECT_EQ(vx_get_outputs(), std::vector<uint8_t>(3, 0x55));
  EXPECT_FALSE(vx_core_is_configured() && (vx::core().status() & VX_STATUS_RUNNING)) << "never RUNNING";
}

TEST_F(Mock, TicksRaiseDataEventsOnlyWhileConnected) {
  add_device();
  vx_activate_config();
  constexpr uint32_t kData = VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED;

  // Not connected: nothing in several periods.
  vx::core().take_events();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(vx::core().pending_events() & kData, 0u);

  // Connected: both, again and again after the host fetched them.
  vx_core_set_status(VX_STATUS_CONNECTED);
  for (int round = 0; round < 3; ++round) {
    vx::core().take_events();
    EXPECT_TRUE(eventually([&] { return (vx::core().pending_events() & kData) == kData; }, 2000ms))
        << "round " << round;
  }

  // Lost host: no more.
  vx_core_clear_status(VX_STATUS_CONNECTED);
  std::this_thread::sleep_for(10ms);  // a tick that tested CONNECTED before the clear ends
  vx::core().take_events();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(vx::core().pending_events() & kData, 0u);
}

std::atomic<int> g_notifications{0};
void count_and_fetch() {
  ++g_notifications;
  vx::core().take_events();  // as a host would: the next tick notifies again
}

TEST_F(Mock, TicksEveryFourMilliseconds) {
  add_device();
  vx_activate_config();
  vx_core_set_status(VX_STATUS_CONNECTED);
  vx::core().set_event_mask(VX_EVENT_NEW_OUTPUTS);
  vx::core().take_events();
  vx::core().set_notifier(count_and_fetch);
  g_notifications = 0;
  std::this_thread::sleep_for(400ms);
  vx::core().set_notifier(nullptr);
  vx_core_clear_status(VX_STATUS_CONNECTED);
  // 100 periods; allow for a loaded machine, but not for a busy loop.
  EXPECT_GE(g_notifications.load(), 20);
  EXPECT_LE(g_notifications.load(), 110);
}

}  // namespace
}  // namespace vexa::test
