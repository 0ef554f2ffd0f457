// Software timers served by one timer thread. The thread keeps the running
// timers in an intrusive list, sleeps on a CLOCK_MONOTONIC condition variable
// until the earliest absolute deadline (or until a start/stop changes the
// picture) and runs callbacks without holding its lock. Periodic deadlines
// advance by exactly one period; a timer that fell more than a period behind
// skips the missed expiries instead of firing a burst.
//
// Timers on a FakeClock are served by that clock's FakeTimerService instead:
// no thread, callbacks run from FakeClock::advance()/set() on the caller's
// thread, one deadline after the other.
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "platform/plat_monitor.h"

struct plat_timer {
  plat_timer_cb_t callback = nullptr;
  void* arg = nullptr;
  bool oneshot = false;
  vexa::plat::FakeTimerService* fake = nullptr;  // nullptr: the timer thread serves it
  uint64_t start_order = 0;                      // fake clock: ties fire in start order

  // Everything below is guarded by the scheduler's (or fake service's) lock.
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

namespace vexa::plat {

// The timers of one FakeClock, and its time.
struct FakeTimerService {
  std::mutex mutex;
  std::condition_variable done;  // stoppers on other threads wait here
  uint64_t now_ns = 0;
  uint64_t next_order = 0;
  std::vector<plat_timer*> armed;  // running timers with a deadline
  plat_timer* firing = nullptr;
  bool firing_destroyed = false;
  std::thread::id firing_thread;

  using Guard = std::unique_lock<std::mutex>;

  void set_period(plat_timer* timer, uint32_t period_us) {
    Guard lock(mutex);
    timer->period_us = period_us;
  }

  void start(plat_timer* timer) {
    Guard lock(mutex);
    timer->running = true;
    ++timer->generation;
    timer->active_period_us = timer->period_us;
    disarm(timer);
    if (timer->active_period_us < kMinPeriodUs) return;
    timer->deadline_ns = now_ns + uint64_t{timer->active_period_us} * kNsPerUs;
    timer->start_order = ++next_order;
    armed.push_back(timer);
  }

  void stop(plat_timer* timer) {
    Guard lock(mutex);
    stop_locked(lock, timer);
  }

  void destroy(plat_timer* timer) {
    {
      Guard lock(mutex);
      stop_locked(lock, timer);
      if (firing == timer) firing_destroyed = true;  // its own callback
    }
    delete timer;
  }

  // Fires everything due up to `target_ns`, then sets the time to it.
  void run_until(uint64_t target_ns) {
    Guard lock(mutex);
    for (;;) {
      plat_timer* due = nullptr;
      for (plat_timer* t : armed) {
        if (t->deadline_ns > target_ns) continue;
        if (due == nullptr || t->deadline_ns < due->deadline_ns ||
            (t->deadline_ns == due->deadline_ns && t->start_order < due->start_order)) {
          due = t;
        }
      }
      if (due == nullptr) break;
      now_ns = std::max(now_ns, due->deadline_ns);
      fire(lock, due);
    }
    now_ns = std::max(now_ns, target_ns);
  }

 private:
  void disarm(plat_timer* timer) { armed.erase(std::remove(armed.begin(), armed.end(), timer), armed.end()); }

  void stop_locked(Guard& lock, plat_timer* timer) {
    timer->running = false;
    ++timer->generation;
    disarm(timer);
    if (firing == timer && firing_thread != std::this_thread::get_id()) {
      done.wait(lock, [&] { return firing != timer; });
    }
  }

  void fire(Guard& lock, plat_timer* timer) {
    const uint64_t generation = timer->generation;
    if (timer->oneshot) {
      timer->running = false;
      disarm(timer);
    }
    firing = timer;
    firing_destroyed = false;
    firing_thread = std::this_thread::get_id();
    const plat_timer_cb_t callback = timer->callback;
    void* const arg = timer->arg;

    lock.unlock();
    if (callback != nullptr) callback(timer, arg);
    lock.lock();

    if (!firing_destroyed && timer->running && timer->generation == generation) {
      const uint64_t period = uint64_t{timer->active_period_us} * kNsPerUs;
      timer->deadline_ns += period;
      if (timer->deadline_ns <= now_ns) {
        timer->deadline_ns += ((now_ns - timer->deadline_ns) / period + 1) * period;
      }
    }
    firing = nullptr;
    firing_thread = {};
    done.notify_all();
  }
};

FakeClock::FakeClock(uint64_t start_ns) : timers_(std::make_unique<FakeTimerService>()) {
  timers_->now_ns = start_ns;
}

FakeClock::~FakeClock() = default;

uint64_t FakeClock::now_ns() const {
  std::lock_guard lock(timers_->mutex);
  return timers_->now_ns;
}

void FakeClock::advance(uint64_t ns) {
  uint64_t target;
  {
    std::lock_guard lock(timers_->mutex);
    target = timers_->now_ns + std::min(ns, UINT64_MAX - timers_->now_ns);
  }
  timers_->run_until(target);
}

void FakeClock::set(uint64_t ns) { timers_->run_until(ns); }

}  // namespace vexa::plat

plat_timer_t plat_timer_create_on(vexa::plat::Clock& clock, uint32_t period_us, plat_timer_cb_t callback, void* arg,
                                  bool oneshot) {
  auto* timer = new (std::nothrow) plat_timer;
  if (timer == nullptr) return nullptr;
  timer->callback = callback;
  timer->arg = arg;
  timer->oneshot = oneshot;
  timer->period_us = period_us;
  if (auto* fake = dynamic_cast<vexa::plat::FakeClock*>(&clock)) timer->fake = &fake->timers();
  return timer;
}

plat_timer_t plat_timer_create(uint32_t period_us, plat_timer_cb_t callback, void* arg, bool oneshot) {
  return plat_timer_create_on(vexa::plat::RealClock::instance(), period_us, callback, arg, oneshot);
}

void plat_timer_set(plat_timer_t timer, uint32_t period_us) {
  if (timer->fake != nullptr) timer->fake->set_period(timer, period_us);
  else TimerScheduler::instance().set_period(timer, period_us);
}

void plat_timer_start(plat_timer_t timer) {
  if (timer->fake != nullptr) timer->fake->start(timer);
  else TimerScheduler::instance().start(timer);
}

void plat_timer_stop(plat_timer_t timer) {
  if (timer->fake != nullptr) timer->fake->stop(timer);
  else TimerScheduler::instance().stop(timer);
}

void plat_timer_destroy(plat_timer_t timer) {
  if (timer == nullptr) return;
  if (timer->fake != nullptr) timer->fake->destroy(timer);
  else TimerScheduler::instance().destroy(timer);
}
