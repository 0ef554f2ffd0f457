#include "platform/plat_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vexa::plat {
namespace {

constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;
constexpr int kTimeCriticalBoost = 10;  // nice steps when SCHED_FIFO is refused
constexpr int kBelowNormalDrop = 5;
constexpr uint32_t kFifoBase = 14;  // priority 15 maps to SCHED_FIFO 1

// The nice value of the main thread: "normal" for every thread we start.
int process_nice() {
  static const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return nice;
}

// The lowest nice value RLIMIT_NICE lets an unprivileged thread take.
int lowest_allowed_nice() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return kNiceMax;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return kNiceMin;
  return 20 - static_cast<int>(limit.rlim_cur);
}

bool set_nice(int nice) {
  const auto tid = static_cast<id_t>(gettid());
  nice = std::clamp(nice, kNiceMin, kNiceMax);
  if (getpriority(PRIO_PROCESS, tid) == nice) return true;
  return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

// A thread started by a time-critical one inherits SCHED_FIFO; normal and
// below-normal threads go back to the default policy.
// Asks the kernel, not the C library's cached copy, which may be stale.
void leave_realtime() {
  const int policy = sched_getscheduler(0);
  if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
  }
}

// A time-critical thread's boost is its own: with SCHED_RESET_ON_FORK every
// thread it starts (ours, std::thread, a library's workers) begins in the
// default policy without a negative nice value, whatever the starter is.
void make_time_critical(uint32_t priority) {
  const auto tid = static_cast<pid_t>(gettid());
  sched_param param{};
  const int64_t wanted = static_cast<int64_t>(priority) - kFifoBase;
  param.sched_priority = static_cast<int>(std::clamp<int64_t>(
      wanted, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO)));
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;

  param.sched_priority = 0;
  sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
  const int wanted_nice = process_nice() - kTimeCriticalBoost;
  if (set_nice(wanted_nice)) return;
  const int allowed = std::max(wanted_nice, lowest_allowed_nice());
  if (allowed < getpriority(PRIO_PROCESS, static_cast<id_t>(tid))) set_nice(allowed);
}

}  // namespace

void apply_priority(uint32_t priority) {
  switch (priority_class(priority)) {
    case PriorityClass::time_critical:
      make_time_critical(priority);
      break;
    case PriorityClass::normal:
      leave_realtime();
      set_nice(process_nice());
      break;
    case PriorityClass::below_normal:
      leave_realtime();
      set_nice(process_nice() + kBelowNormalDrop);
      break;
  }
}

}  // namespace vexa::plat
