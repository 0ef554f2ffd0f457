// The clock interface: the real clock, and timers served by a fake clock
// that a test moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

using vexa::plat::FakeClock;
using vexa::plat::kNsPerMs;
using vexa::plat::kNsPerUs;

// Records (name, time of the clock) for every call.
struct Recorder {
  // record_cb reads this clock at the moment of each call, so it must point at the clock that
  // drives the timers.
  const FakeClock* clock = nullptr;
  std::vector<std::pair<std::string, uint64_t>> calls;
};

struct Probe {
  Recorder* recorder;
  std::string name;
};

// The timer argument is the Probe registered with the timer, and it and its Recorder must outlive
// the timer. The stored time shows the clock value each callback observed.
void record_cb(plat_timer_t, void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->recorder->calls.emplace_back(probe->name, probe->recorder->clock->now_ns());
}

TEST(Clock, RealClockIsMonotonic) {
  auto& clock = vexa::plat::RealClock::instance();
  const uint64_t a = clock.now_ns();
  const uint64_t b = vexa::plat::mono_ns();
  const uint64_t c = clock.now_ns();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
}

// set() never moves the clock back, so 50 after 100 leaves 100. advance() stops at UINT64_MAX
// instead of wrapping around.
TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(5);
  EXPECT_EQ(clock.now_ns(), 5u);
  clock.advance(10);
  EXPECT_EQ(clock.now_ns(), 15u);
  clock.set(100);
  EXPECT_EQ(clock.now_ns(), 100u);
  clock.set(50);  // never backwards
  EXPECT_EQ(clock.now_ns(), 100u);
  clock.advance(UINT64_MAX);  // saturates
  EXPECT_EQ(clock.now_ns(), UINT64_MAX);
}

// Timer periods are in microseconds while the clock counts nanoseconds: 4000 µs is a 4 ms period.
// A created timer does not run until it is started, so the first 10 ms step fires nothing.
TEST(FakeClock, PeriodicTimerFiresAtEachDeadlineAndStopsForGood) {
  FakeClock clock(1000);
  Recorder rec{&clock, {}};
  Probe p{&rec, "t"};
  TimerPtr timer(plat_timer_create_on(clock, 4000, record_cb, &p, false));
  ASSERT_NE(timer, nullptr);
  clock.advance(10 * kNsPerMs);
  EXPECT_TRUE(rec.calls.empty()) << "not started";

  plat_timer_start(timer.get());  // at 10.001 ms
  const uint64_t t0 = clock.now_ns();
  // One nanosecond short of t0 + 4 ms fires nothing, and the next nanosecond fires it, so a timer
  // fires once the clock reaches its deadline exactly.
  clock.advance(4000 * kNsPerUs - 1);
  EXPECT_TRUE(rec.calls.empty());
  clock.advance(1);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].second, t0 + 4 * kNsPerMs) << "now_ns() reads the deadline in the callback";

  // One long step fires every period on the way, each at its own deadline.
  clock.advance(400 * kNsPerMs);
  // 400 ms at a 4 ms period adds 100 firings to the first one, giving 101 in total. Call i
  // happened at t0 + (i+1)·4 ms, and the clock ends at t0 + 404 ms.
  ASSERT_EQ(rec.calls.size(), 101u);
  for (size_t i = 0; i < rec.calls.size(); ++i) EXPECT_EQ(rec.calls[i].second, t0 + (i + 1) * 4 * kNsPerMs) << i;
  EXPECT_EQ(clock.now_ns(), t0 + 404 * kNsPerMs);

  plat_timer_stop(timer.get());
  clock.advance(100 * kNsPerMs);
  EXPECT_EQ(rec.calls.size(), 101u);

  // A restart counts from the time of the start.
  plat_timer_start(timer.get());
  const uint64_t t1 = clock.now_ns();
  clock.advance(8 * kNsPerMs);
  // The restart counts from t1, so 8 ms at a 4 ms period adds exactly 2 calls: 101 + 2 = 103, the
  // last at t1 + 8 ms.
  ASSERT_EQ(rec.calls.size(), 103u);
  EXPECT_EQ(rec.calls.back().second, t1 + 8 * kNsPerMs);
}

TEST(FakeClock, OneshotShortPeriodsAndPeriodChanges) {
  struct Case {
    uint32_t period_us;
    bool oneshot;
    size_t calls_in_20ms;
  };
  // In 20 ms, a 5 ms one-shot fires once and a 5 ms periodic timer fires 4 times (5, 10, 15 and 20
  // ms). A 1 ms timer fires 20 times. Periods of 999 µs and 0 never fire, whether one-shot or
  // periodic.
  const Case cases[] = {
      {5000, true, 1}, {5000, false, 4}, {1000, false, 20}, {999, false, 0}, {999, true, 0}, {0, false, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Recorder rec{&clock, {}};
    Probe p{&rec, "t"};
    TimerPtr timer(plat_timer_create_on(clock, c.period_us, record_cb, &p, c.oneshot));
    plat_timer_start(timer.get());
    clock.advance(20 * kNsPerMs);
    EXPECT_EQ(rec.calls.size(), c.calls_in_20ms) << c.period_us << (c.oneshot ? " oneshot" : " periodic");
  }

  FakeClock clock;
  Recorder rec{&clock, {}};
  Probe p{&rec, "t"};
  TimerPtr timer(plat_timer_create_on(clock, 2000, record_cb, &p, false));
  plat_timer_start(timer.get());
  // The running 2 ms timer keeps its period and fires 5 times in 10 ms. After the restart the new
  // 5 ms period adds 2 more, for 7 in total.
  plat_timer_set(timer.get(), 5000);  // from the next start on
  clock.advance(10 * kNsPerMs);
  EXPECT_EQ(rec.calls.size(), 5u);
  plat_timer_start(timer.get());
  clock.advance(10 * kNsPerMs);
  EXPECT_EQ(rec.calls.size(), 7u);
}

// Timer a fires at 2, 4 and 6 ms, and timer b at 3 and 6 ms. At the 6 ms tie, b fires first
// because it was started first, even though a has the shorter period.
TEST(FakeClock, TimersFireInDeadlineOrderAndTiesInStartOrder) {
  FakeClock clock;
  Recorder rec{&clock, {}};
  Probe a{&rec, "a"};
  Probe b{&rec, "b"};
  TimerPtr tb(plat_timer_create_on(clock, 3000, record_cb, &b, false));
  TimerPtr ta(plat_timer_create_on(clock, 2000, record_cb, &a, false));
  plat_timer_start(tb.get());
  plat_timer_start(ta.get());
  clock.advance(6 * kNsPerMs);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"a", 2 * kNsPerMs}, {"b", 3 * kNsPerMs}, {"a", 4 * kNsPerMs}, {"b", 6 * kNsPerMs}, {"a", 6 * kNsPerMs}};
  EXPECT_EQ(rec.calls, expected);
}

// The callback starts `other` on each call when it is set. On call number `stop_after` it stops or
// destroys its own timer, chosen by `destroy`.
struct SelfControl {
  FakeClock* clock;
  plat_timer_t self = nullptr;
  plat_timer_t other = nullptr;
  int calls = 0;
  int stop_after = 0;
  bool destroy = false;
};

// The callback is passed its own timer handle, so it can stop or destroy that timer from inside
// its own call.
void self_control_cb(plat_timer_t timer, void* arg) {
  auto* s = static_cast<SelfControl*>(arg);
  ++s->calls;
  if (s->other != nullptr) plat_timer_start(s->other);  // runs in the same step when due
  if (s->calls == s->stop_after) {
    if (s->destroy) plat_timer_destroy(timer);
    else plat_timer_stop(timer);
  }
}

TEST(FakeClock, CallbackMayStopDestroyOrStartTimers) {
  // In both modes a 1 ms timer fires exactly 3 times in 10 ms, so a stop or destroy made inside a
  // callback takes effect within the same advance. The handle is a raw one and is destroyed here
  // only in the stop case, because in the destroy case the callback has already freed it.
  for (bool destroy : {false, true}) {
    FakeClock clock;
    SelfControl s{&clock};
    s.stop_after = 3;
    s.destroy = destroy;
    plat_timer_t timer = plat_timer_create_on(clock, 1000, self_control_cb, &s, false);
    plat_timer_start(timer);
    clock.advance(10 * kNsPerMs);
    EXPECT_EQ(s.calls, 3) << (destroy ? "destroy" : "stop");
    if (!destroy) plat_timer_destroy(timer);
  }

  // A one-shot started from a callback fires within the same advance.
  FakeClock clock;
  Recorder rec{&clock, {}};
  Probe p{&rec, "late"};
  TimerPtr late(plat_timer_create_on(clock, 1000, record_cb, &p, true));
  SelfControl s{&clock};
  s.other = late.get();
  s.stop_after = 1;
  TimerPtr first(plat_timer_create_on(clock, 2000, self_control_cb, &s, true));
  plat_timer_start(first.get());
  clock.advance(5 * kNsPerMs);
  // The 2 ms one-shot fires at 2 ms and starts the 1 ms one-shot from its callback. That one is
  // due at 3 ms and fires within the same 5 ms advance.
  const std::vector<std::pair<std::string, uint64_t>> expected = {{"late", 3 * kNsPerMs}};
  EXPECT_EQ(rec.calls, expected);
}

}  // namespace
}  // namespace vexa::test
