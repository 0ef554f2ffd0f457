// Core status word, pending events with the host's event mask, the message
// queue for the host and the watchdog switch. Every thread of the core raises
// into this state; the host reads it through the core service.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/plat.h"

enum : uint32_t {
  VX_STATUS_CONNECTED = 0x01,
  VX_STATUS_CONFIGURED = 0x02,
  VX_STATUS_RUNNING = 0x04,
};

enum : uint32_t {
  VX_EVENT_NEW_OUTPUTS = 0x01,
  VX_EVENT_INPUTS_REQUESTED = 0x02,
  VX_EVENT_PARAM_WRITTEN = 0x04,
  VX_EVENT_STATUS_CHANGED = 0x08,
  VX_EVENT_MESSAGE = 0x10,
};

enum vx_message_id_t : uint32_t {
  VX_MESSAGE_ID_ERROR = 1,
  VX_MESSAGE_ID_PROFINET_SIGNAL_LED = 2,
};

enum vx_error_t : uint32_t {
  VX_ERROR_NONE = 0,
  VX_ERROR_CORE_COMMUNICATION = 1,
  VX_ERROR_PARAMETER_WRITE = 2,
  VX_ERROR_PARAMETER_READ = 3,
  VX_ERROR_INVALID_PROFINET_MODULE_ID = 4,
  VX_ERROR_INVALID_PROFINET_SUBMODULE_ID = 5,
  VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX = 6,
};

struct vx_message_t {
  uint32_t id = 0;
  uint32_t error = 0;
};

const char* vx_message_id_name(uint32_t id);
const char* vx_error_name(uint32_t error);

namespace vx {

// All of the state lives in one object so that tests can build their own;
// the process uses the one returned by core().
class CoreState {
 public:
  static constexpr uint16_t kQueueCapacity = 10;
  using Notifier = void (*)();

  explicit CoreState(plat_log_fn log = nullptr) : log_(log) {}

  // Raising an event only counts the notification it owes the host and calls
  // the notifier (on the raising thread) once per notification owed: the
  // notifier should do no more than wake the thread that sends them, which
  // takes them with take_owed_notifications(). It must not block.
  void set_notifier(Notifier notifier) { notifier_.store(notifier); }
  // The notifications owed (one per transition of an enabled event from not
  // pending to pending), now none.
  uint32_t take_owed_notifications() { return owed_of(notify_.fetch_and(kMaskBits)); }
  uint32_t owed_notifications() const { return owed_of(notify_.load()); }

  uint32_t status() const { return status_.load(); }
  void set_status(uint32_t bits);
  void clear_status(uint32_t bits);
  bool is_connected() const { return (status() & VX_STATUS_CONNECTED) != 0; }
  bool is_configured() const { return (status() & VX_STATUS_CONFIGURED) != 0; }

  void raise_event(uint32_t bits);
  void signal_new_outputs();
  void request_inputs();
  uint32_t take_events() { return events_.exchange(0); }
  uint32_t pending_events() const { return events_.load(); }
  // Drops the notifications owed under the old mask: events already pending
  // do not notify at this moment. The host's mask change runs on the thread
  // that sends the notifications, so once the reply has gone, nothing that
  // saw the old mask is sent: a host that clears the mask and then leaves
  // never has a notification arrive on its closed connection.
  void set_event_mask(uint32_t mask) { notify_.store(uint64_t{mask} << 32); }
  uint32_t event_mask() const { return static_cast<uint32_t>(notify_.load() >> 32); }

  void send(const vx_message_t& message);
  // The oldest message, and the number still queued after it; -1 (and an
  // all-zero message) when the queue is empty.
  int32_t get_message(vx_message_t& message);

  void enable_watchdog(bool enable);
  bool watchdog() const { return watchdog_.load(); }

 private:
  template <typename... Args>
  void log(uint8_t type, const char* format, Args... args) const {
    (log_ ? log_ : vx_log)(type, format, args...);
  }
  void change_status(uint32_t set_bits, uint32_t clear_bits);
  static constexpr uint64_t kMaskBits = 0xFFFFFFFF00000000u;
  static uint32_t owed_of(uint64_t notify) { return static_cast<uint32_t>(notify); }

  plat_log_fn log_;
  std::atomic<Notifier> notifier_{nullptr};
  std::atomic<uint32_t> status_{0};
  std::atomic<uint32_t> events_{0};
  // The event mask (upper half) and the notifications owed (lower half) in
  // one word, so that a raise that saw a mask counts under that very mask,
  // without a lock on the raising threads.
  std::atomic<uint64_t> notify_{0};
  std::atomic<bool> watchdog_{false};

  std::mutex queue_mutex_;
  vx_message_t queue_[kQueueCapacity]{};
  uint16_t write_ix_ = 0;
  uint16_t read_ix_ = 0;
  uint16_t count_ = 0;
};

CoreState& core();

}  // namespace vx

// The core operations, on the process-wide state.
void vx_core_set_status(uint32_t bits);
void vx_core_clear_status(uint32_t bits);
bool vx_core_is_connected();
bool vx_core_is_configured();
void vx_core_raise_event(uint32_t bits);
void vx_core_signal_new_outputs();
void vx_core_request_inputs();
void vx_send(const vx_message_t& message);
void vx_send_error(uint32_t code);

// Host operations (core service).
void vx_core_reset();
int32_t vx_get_status(uint32_t* status);
int32_t vx_get_events(uint32_t* events);
int32_t vx_set_event_mask(uint32_t mask);
int32_t vx_get_message(vx_message_t* message);
int32_t vx_enable_watchdog(bool enable);


// The interface name given on the command line ("" when none).
const char* vx_core_interface_name();
void vx_core_set_interface_name(const char* name);
