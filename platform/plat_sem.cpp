// Counting semaphore: a count guarded by a monitor.
#include <new>

#include "platform/plat.h"
#include "platform/plat_monitor.h"

struct plat_sem {
  vexa::plat::Monitor monitor;
  uint64_t count = 0;
};

plat_sem_t plat_sem_create(size_t count) {
  // Returns nullptr when allocation fails.
  auto* sem = new (std::nothrow) plat_sem;
  if (sem != nullptr) sem->count = count;
  return sem;
}

bool plat_sem_wait(plat_sem_t sem, uint32_t timeout_ms) {
  vexa::plat::Lock lock(sem->monitor.mutex);
  // When wait_for reports the count still zero, this returns true and takes nothing. After a
  // successful wait it returns false.
  if (!sem->monitor.cond.wait_for(sem->monitor.mutex, timeout_ms, [sem] { return sem->count > 0; })) {
    return true;
  }
  --sem->count;
  return false;
}

void plat_sem_signal(plat_sem_t sem) {
  {
    vexa::plat::Lock lock(sem->monitor.mutex);
    ++sem->count;
  }
  // Every waiter wakes and rechecks the count, so only as many get through as were signalled.
  sem->monitor.cond.broadcast();
}

void plat_sem_destroy(plat_sem_t sem) { delete sem; }
