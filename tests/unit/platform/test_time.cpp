// Monotonic time, the tick counter and the sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/plat.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

using std::chrono::microseconds;

// Microseconds since a steady-clock point, keeping the fraction.
double elapsed_us(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

TEST(Time, MicrosecondsAndTicksReadTheSameMonotonicClock) {
  // Ticks in one microsecond; the next line checks the conversion stays linear up to a million
  // microseconds.
  const uint64_t ticks_per_us = plat_tick_from_us(1);
  ASSERT_GT(ticks_per_us, 0u);
  EXPECT_EQ(plat_tick_from_us(1000000), ticks_per_us * 1000000);
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t before = plat_get_time_us();
    const uint64_t tick = plat_tick_current();
    const uint64_t after = plat_get_time_us();
    // A tick read between two microsecond reads must convert to a value between them, which holds
    // only if both read the same clock.
    ASSERT_LE(before, tick / ticks_per_us);
    ASSERT_LE(tick / ticks_per_us, after);
    // Each pass starts no earlier than the previous pass ended, so the clock never goes back.
    ASSERT_GE(before, last);
    last = after;
  }
}

TEST(Time, MicrosecondClockFollowsRealTime) {
  const uint64_t t0 = plat_get_time_us();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t t1 = plat_get_time_us();
  const double real = elapsed_us(start);
  EXPECT_GE(static_cast<double>(t1 - t0), 20000.0);
  // t0 is read before start, so the platform span may slightly exceed the real one; 1000 us allows
  // for that.
  EXPECT_LE(static_cast<double>(t1 - t0), real + 1000.0);
}

// Shortest of several tries: one quick return is enough to show that no
// full millisecond is slept, however busy the machine is.
double shortest_us(const std::function<void()>& call) {
  // Starts above any real duration so the first try always replaces it.
  double best = 1e12;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    call();
    best = std::min(best, elapsed_us(start));
  }
  return best;
}

TEST(Time, SubMillisecondSleepsOnlyYield) {
  // 999 us and 0 are under a whole millisecond, so the fastest of 20 calls must return in under
  // 1000 us.
  EXPECT_LT(shortest_us([] { plat_usleep(999); }), 1000.0);
  EXPECT_LT(shortest_us([] { plat_usleep(0); }), 1000.0);
  EXPECT_LT(shortest_us([] { plat_tick_sleep(plat_tick_from_us(999)); }), 1000.0);
}

TEST(Time, SleepsLastAtLeastTheirWholeMilliseconds) {
  // Each pair is a request and its floor in whole milliseconds: 2500 us guarantees only 2000.
  const std::vector<std::pair<uint32_t, double>> cases = {{1000, 1000}, {2500, 2000}, {10000, 10000}};
  for (const auto& [us, at_least] : cases) {
    auto start = Clock::now();
    plat_usleep(us);
    EXPECT_GE(elapsed_us(start), at_least) << "plat_usleep(" << us << ")";
    start = Clock::now();
    plat_tick_sleep(plat_tick_from_us(us));
    EXPECT_GE(elapsed_us(start), at_least) << "plat_tick_sleep(" << us << " us)";
  }
}

}  // namespace
}  // namespace vexa::test
