// Timers: periodic and one-shot expiry, stop semantics, the minimum period,
// period changes and the timer thread's reaction to starts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "platform/plat.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

using std::chrono::microseconds;

// Filled from the timer thread: how many callbacks ran and which handle the last one received.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<plat_timer_t> seen_timer{nullptr};
};

// The handle is stored before counting, so once calls is seen above zero, seen_timer already holds
// a handle.
void count_cb(plat_timer_t timer, void* arg) {
  auto* counter = static_cast<Counter*>(arg);
  counter->seen_timer = timer;
  ++counter->calls;
}

uint64_t now_us() { return plat_get_time_us(); }

TEST(Timer, PeriodicFiresAtItsPeriodAndStopsForGood) {
  Counter counter;
  // A 4000 us period with the one-shot flag false, so it repeats.
  TimerPtr timer(plat_timer_create(4000, count_cb, &counter, false));
  const uint64_t start = now_us();
  plat_timer_start(timer.get());
  std::this_thread::sleep_for(milliseconds(200));
  plat_timer_stop(timer.get());
  const uint64_t elapsed = now_us() - start;
  const int calls = counter.calls;

  EXPECT_EQ(counter.seen_timer.load(), timer.get());
  // Expiries lie on start + k * period, so there can never be more than this.
  EXPECT_LE(calls, static_cast<int>(elapsed / 4000));
  // 200 ms at 4 ms gives about 50 expiries; 40 leaves room for a slow start.
  EXPECT_GE(calls, 40) << "in " << elapsed << " us";
  std::this_thread::sleep_for(milliseconds(30));
  // After stop returns no further callback may run, even 30 ms later.
  EXPECT_EQ(counter.calls.load(), calls) << "fired after stop";
}

TEST(Timer, OneshotFiresOnce) {
  Counter counter;
  TimerPtr timer(plat_timer_create(5000, count_cb, &counter, true));
  plat_timer_start(timer.get());
  // A one-shot timer fires once per start.
  EXPECT_TRUE(eventually([&] { return counter.calls > 0; }));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(counter.calls.load(), 1);

  plat_timer_start(timer.get());  // and again after a new start
  EXPECT_TRUE(eventually([&] { return counter.calls > 1; }));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(counter.calls.load(), 2);
}

TEST(Timer, PeriodsBelowOneMillisecondNeverFire) {
  // Periods under 1000 us, 0 included, must never fire in either mode.
  for (const uint32_t period : {0u, 1u, 500u, 999u}) {
    for (const bool oneshot : {false, true}) {
      Counter counter;
      TimerPtr timer(plat_timer_create(period, count_cb, &counter, oneshot));
      plat_timer_start(timer.get());
      std::this_thread::sleep_for(milliseconds(30));
      plat_timer_stop(timer.get());
      EXPECT_EQ(counter.calls.load(), 0) << "period " << period << " oneshot " << oneshot;
    }
  }
}

TEST(Timer, SetPeriodTakesEffectAtTheNextStart) {
  Counter counter;
  // 999 us alone would never fire; setting 1000 before the first start makes it fire.
  TimerPtr timer(plat_timer_create(999, count_cb, &counter, false));
  plat_timer_set(timer.get(), 1000);
  plat_timer_start(timer.get());
  EXPECT_TRUE(eventually([&] { return counter.calls >= 3; }));
  plat_timer_stop(timer.get());

  // A long period while running changes nothing until the next start.
  counter.calls = 0;
  plat_timer_set(timer.get(), 2000);
  plat_timer_start(timer.get());
  // A minute set while running: the timer keeps its 2000 us period, so three calls still come
  // quickly.
  plat_timer_set(timer.get(), 60000000);
  EXPECT_TRUE(eventually([&] { return counter.calls >= 3; }));
  plat_timer_stop(timer.get());

  counter.calls = 0;
  plat_timer_start(timer.get());  // now a minute
  std::this_thread::sleep_for(milliseconds(30));
  // The minute period now applies, so nothing fires in 30 ms.
  EXPECT_EQ(counter.calls.load(), 0);
  plat_timer_stop(timer.get());
}

// A timer thread asleep until a far deadline must notice a nearer one.
TEST(Timer, StartingAShortTimerWakesTheTimerThread) {
  Counter slow_counter, fast_counter;
  // A 30 s periodic timer leaves the timer thread waiting for a far deadline.
  TimerPtr slow(plat_timer_create(30000000, count_cb, &slow_counter, false));
  TimerPtr fast(plat_timer_create(2000, count_cb, &fast_counter, true));
  plat_timer_start(slow.get());
  std::this_thread::sleep_for(milliseconds(10));
  const auto start = Clock::now();
  plat_timer_start(fast.get());
  // The 2 ms one-shot must fire long before the slow deadline; 3000 ms bounds how late it may be.
  EXPECT_TRUE(eventually([&] { return fast_counter.calls > 0; }, milliseconds(3000)));
  EXPECT_LT(elapsed_ms(start), 3000.0);
  plat_timer_stop(slow.get());
  EXPECT_EQ(slow_counter.calls.load(), 0);
}

TEST(Timer, TimersRunSideBySide) {
  Counter a, b;
  TimerPtr ta(plat_timer_create(2000, count_cb, &a, false));
  TimerPtr tb(plat_timer_create(7000, count_cb, &b, false));
  const uint64_t start = now_us();
  plat_timer_start(ta.get());
  plat_timer_start(tb.get());
  // Each count must stay within elapsed time over its own period, so neither timer ran at the
  // other's rate.
  EXPECT_TRUE(eventually([&] { return a.calls >= 10 && b.calls >= 3; }));
  plat_timer_stop(ta.get());
  plat_timer_stop(tb.get());
  const uint64_t elapsed = now_us() - start;
  EXPECT_LE(a.calls.load(), static_cast<int>(elapsed / 2000));
  EXPECT_LE(b.calls.load(), static_cast<int>(elapsed / 7000));
  EXPECT_EQ(a.seen_timer.load(), ta.get());
  EXPECT_EQ(b.seen_timer.load(), tb.get());
}

// inside is true only while slow_cb is running.
struct SlowCallback {
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

void slow_cb(plat_timer_t, void* arg) {
  auto* slow = static_cast<SlowCallback*>(arg);
  slow->inside = true;
  // 30 ms per callback against a 1 ms period, so a callback is almost always running.
  std::this_thread::sleep_for(milliseconds(30));
  ++slow->calls;
  slow->inside = false;
}

TEST(Timer, StopWaitsForARunningCallback) {
  SlowCallback slow;
  TimerPtr timer(plat_timer_create(1000, slow_cb, &slow, false));
  plat_timer_start(timer.get());
  ASSERT_TRUE(eventually([&] { return slow.inside.load(); }));
  // stop must not return while slow_cb is inside, and no callback may start afterwards.
  plat_timer_stop(timer.get());
  EXPECT_FALSE(slow.inside.load());
  const int calls = slow.calls;
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(slow.calls.load(), calls);
}

TEST(Timer, DestroyWaitsForARunningCallback) {
  SlowCallback slow;
  // A plain handle, not a TimerPtr, because the test destroys it itself.
  plat_timer_t timer = plat_timer_create(1000, slow_cb, &slow, false);
  plat_timer_start(timer);
  ASSERT_TRUE(eventually([&] { return slow.inside.load(); }));
  plat_timer_destroy(timer);
  EXPECT_FALSE(slow.inside.load());
}

struct SelfStopping {
  std::atomic<int> calls{0};
  int stop_at = 0;
  bool destroy = false;
};

void self_stopping_cb(plat_timer_t timer, void* arg) {
  auto* state = static_cast<SelfStopping*>(arg);
  // The call number is worked out first and stored only after any stop or destroy.
  const int call = state->calls + 1;
  if (call == state->stop_at) {
    // The timer is destroyed from its own callback, so the test must not destroy it again.
    if (state->destroy) plat_timer_destroy(timer);
    else plat_timer_stop(timer);
  }
  state->calls = call;  // the last touch of the state: the test may end after it
}

TEST(Timer, CallbackMayStopOrDestroyItsOwnTimer) {
  for (const bool destroy : {false, true}) {
    SelfStopping state;
    state.stop_at = 3;
    state.destroy = destroy;
    plat_timer_t timer = plat_timer_create(1000, self_stopping_cb, &state, false);
    plat_timer_start(timer);
    EXPECT_TRUE(eventually([&] { return state.calls >= 3; })) << "destroy " << destroy;
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(state.calls.load(), 3) << "destroy " << destroy;
    // Only the stopped timer is left to destroy; the other was destroyed by its callback.
    if (!destroy) plat_timer_destroy(timer);
  }
}

// After a callback overran many periods, the missed expiries are dropped
// instead of being fired back to back.
struct Overrun {
  // End time of each of the first 64 calls; at[0] is stamped after the first call's 50 ms sleep.
  std::array<std::atomic<uint64_t>, 64> at{};
  std::atomic<int> calls{0};
};

void overrun_cb(plat_timer_t, void* arg) {
  auto* state = static_cast<Overrun*>(arg);
  const int n = state->calls;
  if (n == 0) std::this_thread::sleep_for(milliseconds(50));  // ten periods
  // Calls past the 64th are counted but not stamped.
  if (n < static_cast<int>(state->at.size())) state->at[static_cast<size_t>(n)] = now_us();
  ++state->calls;
}

TEST(Timer, OverrunSkipsMissedPeriods) {
  Overrun state;
  TimerPtr timer(plat_timer_create(5000, overrun_cb, &state, false));
  plat_timer_start(timer.get());
  ASSERT_TRUE(eventually([&] { return state.calls >= 8; }));
  plat_timer_stop(timer.get());
  const uint64_t end_of_slow = state.at[0];
  int soon_after = 0;
  for (int i = 1; i < std::min(state.calls.load(), 64); ++i) {
    // Expiries lie on a 5 ms grid, so at most one falls within 4 ms after the slow call ended; ten
    // missed expiries fired back to back would all land there.
    if (state.at[static_cast<size_t>(i)] < end_of_slow + 4000) ++soon_after;
  }
  EXPECT_LE(soon_after, 1) << "missed periods fired as a burst";
}

}  // namespace
}  // namespace vexa::test
