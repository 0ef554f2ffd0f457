// What a process costs while it waits: CPU time and context switches of all
// its threads, from /proc, and a bare timer loop to set beside it.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace vexa::bench {

struct Cost {
  double cpu_ms_per_s = 0;   // utime + stime (clock ticks)
  double run_ms_per_s = 0;   // time on a CPU as the scheduler counts it (schedstat)
  double wakeups_per_s = 0;  // voluntary and involuntary context switches
  bool ok = false;
};

// Samples `pid` before and after `window`.
Cost measure_idle(pid_t pid, std::chrono::milliseconds window);

// Forks a child that sleeps to absolute deadlines `period_ns` apart for ever
// (timer slack 1 ns; it dies with its parent); its pid, or -1.
pid_t start_timer_loop(long period_ns);

}  // namespace vexa::bench
