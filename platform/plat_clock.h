// Monotonic clock helpers shared by the waits, the timer thread and sleeps.
#pragma once

#include <cstdint>
#include <ctime>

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

}  // namespace vexa::plat
