// Monotonic clock helpers shared by the waits, the timer thread and sleeps,
// and the clock interface that engines, timers and tests read time through.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

namespace vexa::plat {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kNsPerSec = 1000 * 1000 * 1000;

// CLOCK_MONOTONIC in nanoseconds.
uint64_t mono_ns();

constexpr timespec to_timespec(uint64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
}

// Sleeps until the absolute CLOCK_MONOTONIC time `deadline_ns`; interruptions
// by signals resume the same deadline.
void sleep_until_ns(uint64_t deadline_ns);

// Sleeps `ms` milliseconds; 0 only yields the processor.
void sleep_ms(uint64_t ms);

// A monotonic clock in nanoseconds. Code that keeps time (timers, adapter
// engines and their shells) reads it through this interface so that tests
// can run it on a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_ns() const = 0;
};

// CLOCK_MONOTONIC. Timers created on it run on the platform timer thread.
class RealClock final : public Clock {
 public:
  uint64_t now_ns() const override { return mono_ns(); }
  // The process-wide instance (plat_timer_create's clock).
  static RealClock& instance();
};

struct FakeTimerService;

// Time that moves only when a test moves it. Timers created on a FakeClock
// (plat_timer_create_on) are served by the clock itself: advance() and set()
// run every callback that falls due, in deadline order (equal deadlines in
// the order the timers were started), synchronously on the calling thread,
// with now_ns() reading each callback's own deadline while it runs. Periodic
// timers keep their absolute schedule exactly as on the real clock. Thread
// safe; a callback may start, stop or destroy timers (its own too) but must
// not advance the clock it runs on.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t start_ns = 0);
  ~FakeClock() override;  // every timer on it must be destroyed first
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t now_ns() const override;
  // Moves time forward by `ns`, firing due timers on the way.
  void advance(uint64_t ns);
  // Moves time to `ns` (never backwards: an earlier time is ignored).
  void set(uint64_t ns);

  FakeTimerService& timers() { return *timers_; }

 private:
  std::unique_ptr<FakeTimerService> timers_;
};

}  // namespace vexa::plat
