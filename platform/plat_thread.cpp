// Detached threads with a name and a priority class. The new thread names
// itself and applies its priority before it runs the entry.
//
// A thread handle is the pthread_t itself: there is nothing to free, since
// threads have no delete and run until the process ends.
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/plat.h"
#include "platform/plat_priority.h"

namespace {

constexpr size_t kNameMax = 15;  // the kernel's limit without the terminator

struct StartRecord {
  plat_thread_entry_t entry = nullptr;
  void* arg = nullptr;
  uint32_t priority = 0;
  char name[kNameMax + 1] = {};
};

void* thread_main(void* raw) {
  std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(raw));
  // Priority first: whoever finds the thread by its name finds it scheduled.
  vexa::plat::apply_priority(start->priority);
  if (start->name[0] != '\0') pthread_setname_np(pthread_self(), start->name);
  const plat_thread_entry_t entry = start->entry;
  void* const arg = start->arg;
  start.reset();
  entry(arg);
  return nullptr;
}

// Callers pass the small stack sizes of embedded targets; never go below the
// system default.
int start_detached(pthread_t& handle, size_t stack_size, StartRecord* start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t default_size = 0;
  pthread_attr_getstacksize(&attr, &default_size);
  pthread_attr_setstacksize(&attr, std::max({stack_size, default_size, static_cast<size_t>(PTHREAD_STACK_MIN)}));
  const int rc = pthread_create(&handle, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

plat_thread_t plat_thread_create(const char* name, uint32_t priority, size_t stack_size,
                                 plat_thread_entry_t entry, void* arg) {
  static_assert(sizeof(pthread_t) <= sizeof(plat_thread_t));
  auto start = std::unique_ptr<StartRecord>(new (std::nothrow) StartRecord);
  if (start == nullptr || entry == nullptr) return nullptr;
  start->entry = entry;
  start->arg = arg;
  start->priority = priority;
  if (name != nullptr) std::strncpy(start->name, name, kNameMax);

  pthread_t handle{};
  int rc = start_detached(handle, stack_size, start.get());
  if (rc != 0 && stack_size != 0) rc = start_detached(handle, 0, start.get());  // a stack too big?
  if (rc != 0) {
    vx_log(LOG_TYPE_ERROR, "Cannot start thread %s (%d)\n", name != nullptr ? name : "", rc);
    return nullptr;
  }
  start.release();  // now owned by the new thread
  return reinterpret_cast<plat_thread_t>(handle);
}

void plat_thread_set_priority(uint32_t priority) { vexa::plat::apply_priority(priority); }
