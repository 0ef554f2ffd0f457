// Mailbox: a fixed ring of message pointers guarded by a monitor. Posters wait
// while it is full, fetchers while it is empty; both share one condition
// variable, so every operation wakes all waiters once it has unlocked.
#include <memory>
#include <new>

#include "platform/plat.h"
#include "platform/plat_monitor.h"

struct plat_mbox {
  vexa::plat::Monitor monitor;
  uint64_t read = 0;
  uint64_t write = 0;
  uint64_t count = 0;
  uint64_t capacity = 0;
  std::unique_ptr<void*[]> slots;

  uint64_t next(uint64_t index) const { return index + 1 == capacity ? 0 : index + 1; }
};

plat_mbox_t plat_mbox_create(size_t capacity) {
  auto* mbox = new (std::nothrow) plat_mbox;
  if (mbox == nullptr) return nullptr;
  mbox->slots.reset(new (std::nothrow) void*[capacity == 0 ? 1 : capacity]);
  if (mbox->slots == nullptr) {
    delete mbox;
    return nullptr;
  }
  mbox->capacity = capacity;
  return mbox;
}

bool plat_mbox_post(plat_mbox_t mbox, void* msg, uint32_t timeout_ms) {
  bool posted = false;
  {
    vexa::plat::Lock lock(mbox->monitor.mutex);
    posted = mbox->monitor.cond.wait_for(mbox->monitor.mutex, timeout_ms,
                                         [mbox] { return mbox->count < mbox->capacity; });
    if (posted) {
      mbox->slots[mbox->write] = msg;
      mbox->write = mbox->next(mbox->write);
      ++mbox->count;
    }
  }
  mbox->monitor.cond.broadcast();
  return !posted;
}

bool plat_mbox_fetch(plat_mbox_t mbox, void** msg, uint32_t timeout_ms) {
  bool fetched = false;
  {
    vexa::plat::Lock lock(mbox->monitor.mutex);
    fetched = mbox->monitor.cond.wait_for(mbox->monitor.mutex, timeout_ms,
                                          [mbox] { return mbox->count > 0; });
    if (fetched) {
      void* const oldest = mbox->slots[mbox->read];
      if (msg != nullptr) *msg = oldest;
      mbox->read = mbox->next(mbox->read);
      --mbox->count;
    }
  }
  mbox->monitor.cond.broadcast();
  return !fetched;
}

void plat_mbox_destroy(plat_mbox_t mbox) { delete mbox; }
