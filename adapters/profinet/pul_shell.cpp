// pul_thread's shell: the event flags it waits on, the tick timer and the
// time, both on the clock pul_start is given, and the thread. The tick
// timer runs only while an AR exists: an accepted connect starts it, the
// first tick that finds none stops it, so with no controller pul_thread
// sleeps until an indication gives it work.
#include "adapters/profinet/pul.h"
#include "adapters/profinet/pul_private.h"

namespace {

constexpr uint32_t kAllEvents = PUL_EVENT_READY_FOR_DATA | PUL_EVENT_TIMER | PUL_EVENT_ALARM | PUL_EVENT_ABORT;

void on_timer(plat_timer_t, void* arg) {
  plat_event_set(static_cast<pul_t*>(arg)->events, PUL_EVENT_TIMER);
}

void pul_thread(void* arg) {
  auto* pul = static_cast<pul_t*>(arg);
  for (;;) (void)pul_handle_one_event(pul, PLAT_WAIT_FOREVER);
}

}  // namespace

bool pul_handle_one_event(pul_t* pul, uint32_t timeout_ms) {
  uint32_t flags = 0;
  if (plat_event_wait(pul->events, kAllEvents, &flags, timeout_ms)) return false;
  const uint32_t event = pul_first_event(flags);
  plat_event_clear(pul->events, event);  // first: handling it may raise it again
  pul_handle_event(pul, event, pul->clock->now_ns() / vexa::plat::kNsPerUs);
  return true;
}

void pul_stop_ticks_when_idle(pul_t* pul) {
  std::lock_guard lock(pul->tick_mutex);
  if (!pul->ticking || pul->live_arep.load() != PUL_AREP_NONE || pul->arep.load() != PUL_AREP_NONE) return;
  pul->ticking = false;
  plat_timer_stop(pul->timer);
}

void pul_ticks_needed(pul_t* pul) {
  std::lock_guard lock(pul->tick_mutex);
  if (pul->ticking || pul->timer == nullptr) return;
  pul->ticking = true;
  plat_timer_start(pul->timer);
}

int pul_start(pul_t* pul, vexa::plat::Clock& clock, bool no_thread, uint32_t priority, size_t stack_size,
              uint32_t tick_us) {
  pul->clock = &clock;
  pul->events = plat_event_create();
  if (pul->events == nullptr) return -1;
  plat_timer_t timer = plat_timer_create_on(clock, tick_us, on_timer, pul, false);
  if (timer == nullptr) {
    plat_event_destroy(pul->events);
    pul->events = nullptr;
    return -1;
  }
  pul->tick_us = tick_us;
  pul_log(PUL_LOG_INFO, "Waiting for PLC connect request\n\n");
  if (!no_thread && plat_thread_create("pul_thread", priority, stack_size, pul_thread, pul) == nullptr) {
    plat_timer_destroy(timer);
    plat_event_destroy(pul->events);
    pul->events = nullptr;
    return -1;
  }
  {
    std::lock_guard lock(pul->tick_mutex);
    pul->timer = timer;
  }
  // A connect accepted before this point found no timer to start.
  if (pul->live_arep.load() != PUL_AREP_NONE) pul_ticks_needed(pul);
  return 0;
}
