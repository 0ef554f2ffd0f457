/*
 * Implements the monotonic time helpers: mono_ns reads CLOCK_MONOTONIC in nanoseconds, sleep_ms
 * turns a relative wait into an absolute deadline for sleep_until_ns, and instance hands out one
 * shared RealClock.
 */
#include "platform/plat_clock.h"

#include <sched.h>

#include <cerrno>

namespace vexa::plat {

uint64_t mono_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNsPerSec + static_cast<uint64_t>(now.tv_nsec);
}

RealClock& RealClock::instance() {
  // Created on the first call and never deleted, so the reference stays valid even during static
  // destruction.
  static auto* clock = new RealClock;
  return *clock;
}

void sleep_until_ns(uint64_t deadline_ns) {
  const timespec deadline = to_timespec(deadline_ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void sleep_ms(uint64_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // Saturate instead of wrapping for absurdly long sleeps.
  constexpr uint64_t kMaxMs = UINT64_MAX / kNsPerMs / 2;
  sleep_until_ns(mono_ns() + (ms < kMaxMs ? ms : kMaxMs) * kNsPerMs);
}

}  // namespace vexa::plat
