/*
 * Measures what a process costs over a time window by reading the per-thread files under /proc
 * twice and dividing the differences by the elapsed time. sample sums over the threads present at
 * that moment and skips any whose files cannot be read. compare_idle measures the core first, then
 * forks a child that only sleeps to periodic absolute deadlines, measures it over the same window,
 * kills and reaps it, and prints both as lines and as RESULT values with their ratios.
 */
#include "bench/support/proc_cost.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/support/bench_support.h"

namespace vexa::bench {
namespace {

// ok is set only when the task directory could be opened.
struct ProcSample {
  double cpu_s = 0;
  double run_s = 0;  // time on a CPU as the scheduler counts it (schedstat, ns)
  uint64_t switches = 0;
  bool ok = false;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return s;
  // Converts utime + stime from clock ticks to seconds: 250 ticks at 100 ticks a second give 2.5
  // s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  uint64_t ticks = 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/" + e->d_name;
    auto stat = read_file(task + "/stat");
    auto status = read_file(task + "/status");
    auto schedstat = read_file(task + "/schedstat");
    if (!stat || !status) continue;  // a thread that just ended
    // The first number of schedstat is the time on a CPU in nanoseconds.
    if (schedstat) s.run_s += static_cast<double>(std::strtoull(schedstat->c_str(), nullptr, 10)) / 1e9;
    // Fields after the command name, which ends at the last ')': state is
    // field 3, utime 14 and stime 15.
    const size_t close = stat->rfind(')');
    // The command name may itself contain ')' or spaces, so the search uses the last ')'.
    if (close == std::string::npos) continue;
    unsigned long long utime = 0, stime = 0;
    // close + 2 steps over ')' and the following space; the format skips the state and fields 4 to
    // 13 and reads fields 14 and 15.
    if (std::sscanf(stat->c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
      continue;
    ticks += utime + stime;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // The leading newline keeps "voluntary_ctxt_switches:" from matching inside
      // "nonvoluntary_ctxt_switches:".
      const size_t at = status->find(std::string("\n") + key);
      if (at != std::string::npos) s.switches += std::strtoull(status->c_str() + at + 1 + std::strlen(key), nullptr, 10);
    }
  }
  ::closedir(dir);
  s.cpu_s = static_cast<double>(ticks) / tick;
  // Set even when no thread could be read; then every sum stays 0.
  s.ok = true;
  return s;
}

}  // namespace

Cost measure_idle(pid_t pid, std::chrono::milliseconds window) {
  Cost c;
  const auto t0 = std::chrono::steady_clock::now();
  const ProcSample a = sample(pid);
  std::this_thread::sleep_for(window);
  const ProcSample b = sample(pid);
  // The elapsed time spans both samples, so it includes the reading time as well as the sleep.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.ok || !b.ok || secs <= 0) return c;
  c.cpu_ms_per_s = (b.cpu_s - a.cpu_s) * 1000.0 / secs;
  c.run_ms_per_s = (b.run_s - a.run_s) * 1000.0 / secs;
  c.wakeups_per_s = static_cast<double>(b.switches - a.switches) / secs;
  c.ok = true;
  return c;
}

pid_t start_timer_loop(long period_ns) {
  // Flushed before the fork so the child does not start with a copy of pending output.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  // The parent gets the child's pid, or -1 when fork fails; only the child continues past this
  // line.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += period_ns;
    // The carry adds at most one second, so period_ns must be below 1e9: 900 000 000 plus a period
    // of 200 000 000 becomes 100 000 000 with tv_sec one higher.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    // Each deadline is the previous one plus the period, however late the wake-up was, so lateness
    // does not add up; an interrupted sleep is resumed toward the same deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}


void compare_idle(pid_t core, std::chrono::milliseconds window, long period_ns, const char* key,
                  const char* timer_label, const char* core_label) {
  const Cost c = measure_idle(core, window);
  // The core is measured before the timer loop exists.
  const pid_t loop = start_timer_loop(period_ns);
  if (loop < 0) {
    fail("cannot fork the timer loop");
    return;
  }
  // Gives the child time to reach its loop before it is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Cost t = measure_idle(loop, window);
  ::kill(loop, SIGKILL);
  ::waitpid(loop, nullptr, 0);
  // Checked only after the child is killed and reaped, so no path leaves it running.
  if (!c.ok || !t.ok) {
    fail("cannot read /proc of the core or of the timer loop");
    return;
  }
  // utime + stime are sampled on the scheduler tick, which a fast waker
  // skews; the scheduler's own run time (schedstat) is printed beside them.
  std::printf("baseline: %-20s CPU %.2f ms/s (run time %.3f ms/s), %.0f wake-ups/s\n", timer_label, t.cpu_ms_per_s,
              t.run_ms_per_s, t.wakeups_per_s);
  std::printf("%-30s CPU %.2f ms/s (run time %.3f ms/s), %.0f wake-ups/s\n", core_label, c.cpu_ms_per_s,
              c.run_ms_per_s, c.wakeups_per_s);
  const std::string k = key;
  result(k + "_timer_cpu", t.cpu_ms_per_s, "ms/s", 2);
  result(k + "_timer_wakeups", t.wakeups_per_s, "1/s", 0);
  result(k + "_core_cpu", c.cpu_ms_per_s, "ms/s", 2);
  result(k + "_core_wakeups", c.wakeups_per_s, "1/s", 0);
  result(k + "_timer_runtime", t.run_ms_per_s, "ms/s", 3);
  result(k + "_core_runtime", c.run_ms_per_s, "ms/s", 3);
  // A ratio is 0 when the timer's value is 0; otherwise, e.g., core 0.40 ms/s against timer 0.20
  // ms/s gives 2.00x.
  result(k + "_cpu_ratio", t.cpu_ms_per_s > 0 ? c.cpu_ms_per_s / t.cpu_ms_per_s : 0, "x", 2);
  result(k + "_runtime_ratio", t.run_ms_per_s > 0 ? c.run_ms_per_s / t.run_ms_per_s : 0, "x", 2);
  result(k + "_wakeups_ratio", t.wakeups_per_s > 0 ? c.wakeups_per_s / t.wakeups_per_s : 0, "x", 2);
}

}  // namespace vexa::bench
