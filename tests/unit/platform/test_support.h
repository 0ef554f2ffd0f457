// Helpers shared by the platform tests: owning handles and elapsed time,
// besides the bounded waiting and standard-output capture of tests/support.
#pragma once

#include <chrono>
#include <memory>

#include "platform/plat.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/threads.h"

namespace vexa::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each deleter hands its pointer to the matching plat_*_destroy; std::unique_ptr never calls its
// deleter for a null pointer, so a failed create is not destroyed.
struct SemDeleter {
  void operator()(plat_sem* p) const { plat_sem_destroy(p); }
};
struct EventDeleter {
  void operator()(plat_event* p) const { plat_event_destroy(p); }
};
struct MboxDeleter {
  void operator()(plat_mbox* p) const { plat_mbox_destroy(p); }
};
struct MutexDeleter {
  void operator()(plat_mutex* p) const { plat_mutex_destroy(p); }
};
struct TimerDeleter {
  void operator()(plat_timer* p) const { plat_timer_destroy(p); }
};
using SemPtr = std::unique_ptr<plat_sem, SemDeleter>;
using EventPtr = std::unique_ptr<plat_event, EventDeleter>;
using MboxPtr = std::unique_ptr<plat_mbox, MboxDeleter>;
using MutexPtr = std::unique_ptr<plat_mutex, MutexDeleter>;
using TimerPtr = std::unique_ptr<plat_timer, TimerDeleter>;

// Returns milliseconds since a steady-clock point as a double, keeping the fraction so
// sub-millisecond differences still count against bounds such as 40.0.
inline double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace vexa::test
