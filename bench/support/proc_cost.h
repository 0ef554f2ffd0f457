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

// The idle phase of a benchmark: `window` of the core's cost, then as long
// of a bare timer loop at `period_ns`, printed under the two labels and as
// RESULT lines <key>_timer_* / <key>_core_* and their ratios. Fails the
// benchmark when either cannot be measured.
void compare_idle(pid_t core, std::chrono::milliseconds window, long period_ns, const char* key,
                  const char* timer_label, const char* core_label);

}  // namespace vexa::bench
