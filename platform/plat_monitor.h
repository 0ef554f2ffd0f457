// RAII wrappers around a pthread mutex and a condition variable that measures
// time-outs on CLOCK_MONOTONIC, plus the one waiting loop every blocking
// object of this layer uses.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace vexa::plat {

class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class Lock {
 public:
  explicit Lock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mutex_;
};

class CondVar {
 public:
  CondVar() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() { pthread_cond_destroy(&cond_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) { pthread_cond_wait(&cond_, mutex.native()); }
  // false when the absolute monotonic deadline passed.
  bool wait_until(Mutex& mutex, uint64_t deadline_ns) {
    const timespec deadline = to_timespec(deadline_ns);
    return pthread_cond_timedwait(&cond_, mutex.native(), &deadline) != ETIMEDOUT;
  }
  void signal() { pthread_cond_signal(&cond_); }
  void broadcast() { pthread_cond_broadcast(&cond_); }

  // With `mutex` held: waits until ready() holds or `timeout_ms` passed
  // (PLAT_WAIT_FOREVER = no limit). The deadline is fixed at entry, so
  // wake-ups that leave ready() false do not extend the wait. Returns ready().
  template <class Ready>
  bool wait_for(Mutex& mutex, uint32_t timeout_ms, Ready ready) {
    if (ready()) return true;
    if (timeout_ms == 0) return false;
    if (timeout_ms == PLAT_WAIT_FOREVER) {
      while (!ready()) wait(mutex);
      return true;
    }
    const uint64_t deadline = mono_ns() + uint64_t{timeout_ms} * kNsPerMs;
    while (!ready()) {
      if (!wait_until(mutex, deadline)) return ready();
    }
    return true;
  }

 private:
  pthread_cond_t cond_;
};

// A lock and one condition variable: the state guard of a semaphore, an
// event or a mailbox.
struct Monitor {
  Mutex mutex;
  CondVar cond;
};

}  // namespace vexa::plat
