// The mock adapter's engine and shell.
#include "adapters/mock/mock_engine.h"

namespace vx::mock {

// Counted and timestamped first, then new outputs are signalled before inputs are requested, each
// period.
void Engine::on_period(uint64_t now_ns) {
  ++periods_;
  last_period_ns_ = now_ns;
  port_.signal_new_outputs();
  port_.request_inputs();
}

// Only the RealClock type gets its own thread; any other Clock, such as a FakeClock, runs the
// engine inside the timer callback.
Shell::Shell(vexa::plat::Clock& clock, CorePort& port)
    : clock_(clock), engine_(port), own_thread_(dynamic_cast<vexa::plat::RealClock*>(&clock) != nullptr) {}

Shell::~Shell() { plat_timer_destroy(timer_); }

bool Shell::start() {
  if (own_thread_) {
    // Each resource is created only while still null, so a later start after a partial failure
    // creates only what is missing.
    if (tick_ == nullptr && (tick_ = plat_sem_create(0)) == nullptr) return false;
    if (thread_ == nullptr &&
        (thread_ = plat_thread_create("mock", kThreadPriority, kThreadStackSize, &Shell::loop, this)) == nullptr) {
      return false;
    }
  }
  if (timer_ == nullptr) {
    if ((timer_ = plat_timer_create_on(clock_, kPeriodUs, &Shell::on_timer, this, false)) == nullptr) return false;
    plat_timer_start(timer_);
  }
  return true;
}

// Timer callback: keep it short.
void Shell::on_timer(plat_timer_t, void* self) {
  auto* shell = static_cast<Shell*>(self);
  // On the real clock the callback only wakes the thread, keeping the host notifications out of
  // the timer thread.
  if (shell->own_thread_) plat_sem_signal(shell->tick_);
  else shell->engine_.on_period(shell->clock_.now_ns());
}

void Shell::loop(void* self) {
  auto* shell = static_cast<Shell*>(self);
  for (;;) {
    plat_sem_wait(shell->tick_, PLAT_WAIT_FOREVER);
    shell->engine_.on_period(shell->clock_.now_ns());
  }
}

}  // namespace vx::mock
