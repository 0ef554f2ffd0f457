// Software timers served by one timer thread. The thread keeps the running
// timers in an intrusive list, sleeps on a CLOCK_MONOTONIC condition variable
// until the earliest absolute deadline (or until a start/stop changes the
// picture) and runs callbacks without holding its lock. Periodic deadlines
// advance by exactly one period; a timer that fell more than a period behind
// skips the missed expiries instead of firing a burst.
#include <sys/prctl.h>

#include <new>

#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "platform/plat_monitor.h"

struct plat_timer {
  plat_timer_cb_t callback = nullptr;
  void* arg = nullptr;
  bool oneshot = false;

  // Everything below is guarded by the scheduler's lock.
  uint32_t period_us = 0;         // used from the next start
  uint32_t active_period_us = 0;  // taken at start
  bool running = false;
  uint64_t generation = 0;  // bumped by start and stop
  uint64_t deadline_ns = 0;
  bool linked = false;
  plat_timer* prev = nullptr;
  plat_timer* next = nullptr;
};

namespace {

using vexa::plat::CondVar;
using vexa::plat::Lock;
using vexa::plat::Mutex;

constexpr uint32_t kMinPeriodUs = 1000;  // shorter periods never fire
constexpr uint32_t kTimerThreadPriority = 24;

thread_local bool tls_on_timer_thread = false;

class TimerScheduler {
 public:
  // Lives until the process ends, like its thread.
  static TimerScheduler& instance() {
    static auto* scheduler = new TimerScheduler;
    return *scheduler;
  }

  void set_period(plat_timer* timer, uint32_t period_us) {
    Lock lock(mutex_);
    timer->period_us = period_us;
  }

  void start(plat_timer* timer) {
    Lock lock(mutex_);
    start_thread_once();
    timer->running = true;
    ++timer->generation;
    timer->active_period_us = timer->period_us;
    unlink(timer);
    if (timer->active_period_us < kMinPeriodUs) return;
    timer->deadline_ns = vexa::plat::mono_ns() + period_ns(*timer);
    link(timer);
    wake_.signal();
  }

  void stop(plat_timer* timer) {
    Lock lock(mutex_);
    stop_locked(timer);
  }

  void destroy(plat_timer* timer) {
    {
      Lock lock(mutex_);
      stop_locked(timer);
      // Only reachable from the timer's own callback: the thread must not
      // touch the timer once the callback returns.
      if (firing_ == timer) firing_destroyed_ = true;
    }
    delete timer;
  }

 private:
  TimerScheduler() = default;

  static uint64_t period_ns(const plat_timer& timer) {
    return uint64_t{timer.active_period_us} * vexa::plat::kNsPerUs;
  }

  void stop_locked(plat_timer* timer) {
    timer->running = false;
    ++timer->generation;
    if (timer->linked) {
      unlink(timer);
      wake_.signal();
    }
    if (tls_on_timer_thread) return;  // a callback stopping a timer: no waiting
    ++stop_waiters_;
    while (firing_ == timer) done_.wait(mutex_);
    --stop_waiters_;
  }

  void link(plat_timer* timer) {
    timer->prev = nullptr;
    timer->next = head_;
    if (head_ != nullptr) head_->prev = timer;
    head_ = timer;
    timer->linked = true;
  }

  void unlink(plat_timer* timer) {
    if (!timer->linked) return;
    if (timer->prev != nullptr) timer->prev->next = timer->next;
    else head_ = timer->next;
    if (timer->next != nullptr) timer->next->prev = timer->prev;
    timer->prev = timer->next = nullptr;
    timer->linked = false;
  }

  plat_timer* earliest() const {
    plat_timer* best = head_;
    for (plat_timer* t = head_; t != nullptr; t = t->next) {
      if (t->deadline_ns < best->deadline_ns) best = t;
    }
    return best;
  }

  void start_thread_once() {
    if (thread_ != nullptr) return;
    thread_ = plat_thread_create("plat_timer", kTimerThreadPriority, 0, &TimerScheduler::thread_entry, this);
  }

  static void thread_entry(void* self) { static_cast<TimerScheduler*>(self)->run(); }

  [[noreturn]] void run() {
    tls_on_timer_thread = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Lock lock(mutex_);
    for (;;) {
      plat_timer* const due = earliest();
      if (due == nullptr) {
        wake_.wait(mutex_);
        continue;
      }
      if (due->deadline_ns > vexa::plat::mono_ns()) {
        wake_.wait_until(mutex_, due->deadline_ns);
        continue;
      }
      fire(due);
    }
  }

  // Called with the lock held; releases it around the callback.
  void fire(plat_timer* timer) {
    const uint64_t generation = timer->generation;
    if (timer->oneshot) {
      timer->running = false;
      unlink(timer);
    }
    firing_ = timer;
    firing_destroyed_ = false;
    const plat_timer_cb_t callback = timer->callback;
    void* const arg = timer->arg;

    mutex_.unlock();
    if (callback != nullptr) callback(timer, arg);
    mutex_.lock();

    // A stop, restart or destroy from inside the callback has already set
    // the timer's next state.
    if (!firing_destroyed_ && timer->running && timer->generation == generation) {
      advance(*timer, vexa::plat::mono_ns());
    }
    firing_ = nullptr;
    if (stop_waiters_ > 0) done_.broadcast();
  }

  static void advance(plat_timer& timer, uint64_t now_ns) {
    const uint64_t period = period_ns(timer);
    timer.deadline_ns += period;
    if (timer.deadline_ns <= now_ns) {
      timer.deadline_ns += ((now_ns - timer.deadline_ns) / period + 1) * period;
    }
  }

  Mutex mutex_;
  CondVar wake_;  // the timer thread sleeps here
  CondVar done_;  // stoppers wait here for a running callback to end
  plat_timer* head_ = nullptr;
  plat_timer* firing_ = nullptr;
  bool firing_destroyed_ = false;
  int stop_waiters_ = 0;
  plat_thread_t thread_ = nullptr;
};

}  // namespace

plat_timer_t plat_timer_create(uint32_t period_us, plat_timer_cb_t callback, void* arg, bool oneshot) {
  auto* timer = new (std::nothrow) plat_timer;
  if (timer == nullptr) return nullptr;
  timer->callback = callback;
  timer->arg = arg;
  timer->oneshot = oneshot;
  timer->period_us = period_us;
  return timer;
}

void plat_timer_set(plat_timer_t timer, uint32_t period_us) {
  TimerScheduler::instance().set_period(timer, period_us);
}

void plat_timer_start(plat_timer_t timer) { TimerScheduler::instance().start(timer); }

void plat_timer_stop(plat_timer_t timer) { TimerScheduler::instance().stop(timer); }

void plat_timer_destroy(plat_timer_t timer) {
  if (timer != nullptr) TimerScheduler::instance().destroy(timer);
}
