// Platform layer: threads, locks, semaphores, events, mailboxes, timers,
// time, the log and network-interface queries. Every other module reaches the
// operating system through this header only.
//
// Time-outs of waits are in milliseconds (PLAT_WAIT_FOREVER = no limit);
// periods, sleeps and times are in microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- log -------------------------------------------------------------------
enum : uint8_t {
  LOG_DEBUG = 0,
  LOG_INFO = 1,
  LOG_WARN = 2,
  LOG_ERROR = 3,
  LOG_FATAL = 4,
  LOG_ENABLED = 0x80,
};
// Convenience values as they appear at call sites.
enum : uint8_t {
  LOG_TYPE_INFO = LOG_INFO | LOG_ENABLED,
  LOG_TYPE_WARN = LOG_WARN | LOG_ENABLED,
  LOG_TYPE_ERROR = LOG_ERROR | LOG_ENABLED,
  LOG_TYPE_FATAL = LOG_FATAL | LOG_ENABLED,
};

using plat_log_fn = void (*)(uint8_t type, const char* format, ...);

// Writes "[INFO ] " (etc., by the low three bits of type; levels 5..7 get no
// prefix) and the formatted message to standard output, then flushes. The
// message carries its own line end. Prefix and text go out in one write.
void plat_log(uint8_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The process-wide log hook every module logs through; points at plat_log.
extern plat_log_fn vx_log;

// ---- threads -----------------------------------------------------------------
struct plat_thread;
using plat_thread_t = plat_thread*;
using plat_thread_entry_t = void (*)(void* arg);

// Priority classes: < 5 below normal, 5..14 normal, >= 15 time-critical
// (SCHED_FIFO where permitted, else the highest nice level allowed; never
// fails for lack of privilege). The name becomes the OS thread name (first 15
// characters). Threads run until the process ends.
plat_thread_t plat_thread_create(const char* name, uint32_t priority, size_t stack_size,
                                 plat_thread_entry_t entry, void* arg);
// Moves the calling thread (one a library started, say) into the class of
// `priority`. A time-critical thread keeps its class to itself: every thread
// it starts, by any means, begins in the normal class.
void plat_thread_set_priority(uint32_t priority);

// ---- mutex (recursive) -------------------------------------------------------
struct plat_mutex;
using plat_mutex_t = plat_mutex*;
plat_mutex_t plat_mutex_create();
void plat_mutex_lock(plat_mutex_t mutex);
void plat_mutex_unlock(plat_mutex_t mutex);
void plat_mutex_destroy(plat_mutex_t mutex);

constexpr uint32_t PLAT_WAIT_FOREVER = 0xFFFFFFFFu;

// ---- semaphore -----------------------------------------------------------------
struct plat_sem;
using plat_sem_t = plat_sem*;
plat_sem_t plat_sem_create(size_t count);
// false when a count was taken, true on time-out.
bool plat_sem_wait(plat_sem_t sem, uint32_t timeout_ms);
void plat_sem_signal(plat_sem_t sem);
void plat_sem_destroy(plat_sem_t sem);

// ---- event flags ---------------------------------------------------------------
struct plat_event;
using plat_event_t = plat_event*;
plat_event_t plat_event_create();
void plat_event_set(plat_event_t event, uint32_t flags);
void plat_event_clear(plat_event_t event, uint32_t flags);
// false when a flag of mask was set, true on time-out; *value = flags & mask in
// both cases. Waiting clears nothing.
bool plat_event_wait(plat_event_t event, uint32_t mask, uint32_t* value, uint32_t timeout_ms);
void plat_event_destroy(plat_event_t event);

// ---- mailbox -------------------------------------------------------------------
struct plat_mbox;
using plat_mbox_t = plat_mbox*;
plat_mbox_t plat_mbox_create(size_t capacity);
// false when posted, true when the mailbox stayed full until the time-out.
bool plat_mbox_post(plat_mbox_t mbox, void* msg, uint32_t timeout_ms);
// false when a message was fetched, true when it stayed empty until the time-out.
bool plat_mbox_fetch(plat_mbox_t mbox, void** msg, uint32_t timeout_ms);
void plat_mbox_destroy(plat_mbox_t mbox);

// ---- timers --------------------------------------------------------------------
// Timers run on one platform timer thread that sleeps to absolute deadlines
// (1 ms resolution, no drift). Callbacks must stay short. A period below
// 1000 us never fires.
struct plat_timer;
using plat_timer_t = plat_timer*;
using plat_timer_cb_t = void (*)(plat_timer_t timer, void* arg);
plat_timer_t plat_timer_create(uint32_t period_us, plat_timer_cb_t callback, void* arg, bool oneshot);
void plat_timer_set(plat_timer_t timer, uint32_t period_us);  // used from the next start
void plat_timer_start(plat_timer_t timer);
// After stop returns (from any thread but the timer's own callback), the
// callback is not running and will not run again until the next start.
void plat_timer_stop(plat_timer_t timer);
void plat_timer_destroy(plat_timer_t timer);

namespace vexa::plat {
class Clock;
}
// A timer on `clock`: on the RealClock (what plat_timer_create uses) it runs
// on the timer thread as above; on a vexa::plat::FakeClock its callbacks run
// from that clock's advance()/set() on the caller's thread (same periods,
// minimum and stop semantics).
plat_timer_t plat_timer_create_on(vexa::plat::Clock& clock, uint32_t period_us, plat_timer_cb_t callback,
                                  void* arg, bool oneshot);

// ---- time ----------------------------------------------------------------------
uint64_t plat_get_time_us();  // monotonic
uint64_t plat_tick_current();
uint64_t plat_tick_from_us(uint64_t us);
void plat_tick_sleep(uint64_t ticks);  // sleeps ticks * 1000 / frequency ms
void plat_usleep(uint32_t us);         // sleeps us / 1000 ms; below 1000 only yields

// ---- network interfaces --------------------------------------------------------
// IPv4 values are in host byte order (192.0.2.10 == 0xC000020A); 0 when absent.
struct plat_netif_info {
  std::string name;
  uint32_t index = 0;
  uint32_t ipv4 = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;  // default gateway through this interface
  uint8_t mac[6] = {};
  bool up = false;
};
std::optional<plat_netif_info> plat_netif_get(const std::string& name);
std::vector<plat_netif_info> plat_netif_list();
// The interface a user named: by its name, or by its decimal index when no
// interface has that name.
std::optional<plat_netif_info> plat_netif_find(const std::string& name_or_index);
std::string plat_hostname();
