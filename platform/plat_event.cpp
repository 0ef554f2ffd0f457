// Event flags: 32 flags guarded by a monitor. Waiting never clears a flag.
#include <new>

#include "platform/plat.h"
#include "platform/plat_monitor.h"

struct plat_event {
  vexa::plat::Monitor monitor;
  uint32_t flags = 0;
};

plat_event_t plat_event_create() { return new (std::nothrow) plat_event; }

void plat_event_set(plat_event_t event, uint32_t flags) {
  {
    vexa::plat::Lock lock(event->monitor.mutex);
    event->flags |= flags;
  }
  // Broadcast after unlocking, waking every waiter, since each may wait on a different mask.
  event->monitor.cond.broadcast();
}

void plat_event_clear(plat_event_t event, uint32_t flags) {
  vexa::plat::Lock lock(event->monitor.mutex);
  event->flags &= ~flags;
}

bool plat_event_wait(plat_event_t event, uint32_t mask, uint32_t* value, uint32_t timeout_ms) {
  vexa::plat::Lock lock(event->monitor.mutex);
  // The predicate is checked first, so a flag already set returns at once even with a zero
  // time-out.
  const bool any_set = event->monitor.cond.wait_for(event->monitor.mutex, timeout_ms,
                                                     [&] { return (event->flags & mask) != 0; });
  // Read under the lock, so on time-out this stores zero, the masked flags as they stood.
  if (value != nullptr) *value = event->flags & mask;
  return !any_set;
}

void plat_event_destroy(plat_event_t event) { delete event; }
