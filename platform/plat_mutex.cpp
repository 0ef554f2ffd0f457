// Recursive mutex: the owner may lock again and releases it after as many
// unlocks as locks.
#include <pthread.h>

#include <new>

#include "platform/plat.h"

struct plat_mutex {
  plat_mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&native, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~plat_mutex() { pthread_mutex_destroy(&native); }
  plat_mutex(const plat_mutex&) = delete;
  plat_mutex& operator=(const plat_mutex&) = delete;

  pthread_mutex_t native;
};

plat_mutex_t plat_mutex_create() { return new (std::nothrow) plat_mutex; }
void plat_mutex_lock(plat_mutex_t mutex) { pthread_mutex_lock(&mutex->native); }
void plat_mutex_unlock(plat_mutex_t mutex) { pthread_mutex_unlock(&mutex->native); }
void plat_mutex_destroy(plat_mutex_t mutex) { delete mutex; }
