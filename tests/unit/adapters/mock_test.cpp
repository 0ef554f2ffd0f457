// The mock adapter: its engine on a recording port, its shell on fake time,
// and the process-wide start on the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adapters/core_port.h"
#include "adapters/mock/mock_engine.h"
#include "adapters/mock/vx_mock.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_images.h"
#include "platform/plat_clock.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/threads.h"
#include "tests/unit/adapters/adapters_fixture.h"
#include "tests/support/fake_core_port.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

using Mock = AdaptersTest;

TEST_F(Mock, StartsOnceAndReturnsTheSameHandle) {
  add_device();
  vx_image_sizes_compute(vx_stored_device());
  StdoutCapture out;
  vx_adapter_t* first = vx_mock_start(vx_stored_device(), nullptr, {}, vexa::plat::RealClock::instance());
  vx_adapter_t* second = vx_mock_start(nullptr, nullptr, {}, vexa::plat::RealClock::instance());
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
  vx_adapter_t* third = vx_mock_start(nullptr, nullptr, {}, vexa::plat::RealClock::instance());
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

constexpr uint64_t kMs = vexa::plat::kNsPerMs;
constexpr uint64_t kUs = vexa::plat::kNsPerUs;

TEST(MockEngine, EachPeriodIsNewOutputsThenInputsRequested) {
  FakeCorePort port;
  vx::mock::Engine engine(port);
  engine.on_period(4 * kMs);
  engine.on_period(8 * kMs);
  EXPECT_EQ(port.take(),
            (std::vector<std::string>{"new outputs", "inputs requested", "new outputs", "inputs requested"}));
  EXPECT_EQ(engine.periods(), 2u);
  EXPECT_EQ(engine.last_period_ns(), 8 * kMs);
}

TEST(MockShell, TicksEveryFourMillisecondsOfFakeTime) {
  const int mock_threads = threads_named("mock");  // the process-wide mock's, if a test started it
  vexa::plat::FakeClock clock(1000 * kMs);
  FakeCorePort port;
  vx::mock::Shell shell(clock, port);
  clock.advance(100 * kMs);
  EXPECT_TRUE(port.calls.empty()) << "nothing before the start";

  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell.start()) << "a second start adds no second timer";
  const uint64_t t0 = clock.now_ns();
  clock.advance(4000 * kUs - 1);
  EXPECT_TRUE(port.calls.empty());
  clock.advance(1);
  EXPECT_EQ(port.take(), (std::vector<std::string>{"new outputs", "inputs requested"}));
  EXPECT_EQ(shell.engine().last_period_ns(), t0 + 4 * kMs);

  // 400 ms: exactly 100 periods, each at its own deadline.
  clock.advance(400 * kMs);
  EXPECT_EQ(shell.engine().periods(), 101u);
  EXPECT_EQ(shell.engine().last_period_ns(), t0 + 404 * kMs);
  const std::vector<std::string> calls = port.take();
  ASSERT_EQ(calls.size(), 200u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0 ? "new outputs" : "inputs requested") << i;
  EXPECT_EQ(threads_named("mock"), mock_threads) << "on fake time the timer runs the engine itself";
}

std::atomic<int> g_notifications{0};
void count_and_fetch() {
  ++g_notifications;
  vx::core().take_events();  // as a host would: the next tick notifies again
}

// The shell on the process's port, on fake time: data events only while the
// host is connected, one notification per period.
TEST_F(Mock, FakeTimeDataEventsOnlyWhileConnected) {
  add_device();
  vx_image_sizes_compute(vx_stored_device());
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx_adapter_images_create(&handle, &images, vx::mock::kInputFill, vx::mock::kOutputFill);
  vx::ProcessCorePort port(&handle);
  vexa::plat::FakeClock clock;
  vx::mock::Shell shell(clock, port);
  ASSERT_TRUE(shell.start());
  constexpr uint32_t kData = VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED;

  // Not connected: nothing in ten periods.
  vx::core().take_events();
  clock.advance(40 * kMs);
  EXPECT_EQ(shell.engine().periods(), 10u);
  EXPECT_EQ(vx::core().pending_events() & kData, 0u);

  // Connected: both at the next period, not before.
  vx_core_set_status(VX_STATUS_CONNECTED);
  clock.advance(4 * kMs - 1);
  EXPECT_EQ(vx::core().pending_events() & kData, 0u);
  clock.advance(1);
  EXPECT_EQ(vx::core().pending_events() & kData, kData);

  // One notification per period while the host fetches.
  vx::core().set_event_mask(VX_EVENT_NEW_OUTPUTS);
  vx::core().take_events();
  vx::core().set_notifier(count_and_fetch);
  g_notifications = 0;
  clock.advance(400 * kMs);
  EXPECT_EQ(g_notifications.load(), 100);

  // Lost host: no more.
  vx_core_clear_status(VX_STATUS_CONNECTED);
  vx::core().take_events();
  clock.advance(40 * kMs);
  vx::core().set_notifier(nullptr);
  EXPECT_EQ(g_notifications.load(), 100);
  EXPECT_EQ(vx::core().pending_events() & kData, 0u);
}

}  // namespace
}  // namespace vexa::test
