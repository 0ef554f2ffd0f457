/*
 * Implements the process-wide core state. The status word changes by lock-free compare-and-swap.
 * Pending event bits notify the host once per newly pending enabled event, and messages go through
 * a ten-slot ring queue under a mutex. The plain vx_ functions forward to core(), serving both the
 * core's threads and the host's service calls.
 */
#include "core/vx_core.h"

#include <cstring>

const char* vx_message_id_name(uint32_t id) {
  switch (id) {
    case VX_MESSAGE_ID_ERROR: return "VX_MESSAGE_ID_ERROR";
    case VX_MESSAGE_ID_PROFINET_SIGNAL_LED: return "VX_MESSAGE_ID_PROFINET_SIGNAL_LED";
    default: return "UNKNOWN";
  }
}

const char* vx_error_name(uint32_t error) {
  switch (error) {
    case VX_ERROR_NONE: return "VX_ERROR_NONE";
    case VX_ERROR_CORE_COMMUNICATION: return "VX_ERROR_CORE_COMMUNICATION";
    case VX_ERROR_PARAMETER_WRITE: return "VX_ERROR_PARAMETER_WRITE";
    case VX_ERROR_PARAMETER_READ: return "VX_ERROR_PARAMETER_READ";
    case VX_ERROR_INVALID_PROFINET_MODULE_ID: return "VX_ERROR_INVALID_PROFINET_MODULE_ID";
    case VX_ERROR_INVALID_PROFINET_SUBMODULE_ID: return "VX_ERROR_INVALID_PROFINET_SUBMODULE_ID";
    case VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX: return "VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX";
    default: return "UNKNOWN";
  }
}

namespace vx {

void CoreState::change_status(uint32_t set_bits, uint32_t clear_bits) {
  uint32_t old_status = status_.load();
  uint32_t new_status;
  // Clear wins over set for a bit named in both. If nothing changes, it returns without logging or
  // raising STATUS_CHANGED; for example, status 0x05 with set 0x01 stays 0x05 and stays silent.
  do {
    new_status = (old_status | set_bits) & ~clear_bits;
    if (new_status == old_status) return;
  } while (!status_.compare_exchange_weak(old_status, new_status));

  log(LOG_TYPE_INFO, "Status: 0x%04X [%s|%s|%s]\n", new_status,
      (new_status & VX_STATUS_RUNNING) ? "RUNNING" : "-",
      (new_status & VX_STATUS_CONFIGURED) ? "CONFIGURED" : "-",
      (new_status & VX_STATUS_CONNECTED) ? "CONNECTED" : "-");
  raise_event(VX_EVENT_STATUS_CHANGED);
}

void CoreState::set_status(uint32_t bits) { change_status(bits, 0); }
void CoreState::clear_status(uint32_t bits) { change_status(0, bits); }

void CoreState::raise_event(uint32_t bits) {
  // fetch_or marks the bits pending and returns the earlier set. For example, pending 0x08 and
  // raising 0x18 gives newly_pending 0x10.
  const uint32_t before = events_.fetch_or(bits);
  const uint32_t newly_pending = bits & ~before;
  // Only a transition from not pending to pending of an enabled event
  // notifies the host; repeated raises before the host fetches send nothing.
  if (newly_pending == 0) return;
  uint64_t notify = notify_.load();
  do {
    // Masked-out events stay pending but notify no one. The increment adds one owed notification
    // in the lower half under exactly the mask just tested, and the cap stops a carry into the
    // mask half.
    if ((newly_pending & static_cast<uint32_t>(notify >> 32)) == 0) return;
    if (owed_of(notify) == UINT32_MAX) return;  // a sender that never takes them
  } while (!notify_.compare_exchange_weak(notify, notify + 1));
  // The notifier is called after the count is published, so the woken sender finds it.
  if (Notifier wake = notifier_.load()) wake();
}

void CoreState::signal_new_outputs() {
  // Raised only while a host is connected; otherwise the signal is dropped.
  if (is_connected()) raise_event(VX_EVENT_NEW_OUTPUTS);
}

void CoreState::request_inputs() {
  if (is_connected()) raise_event(VX_EVENT_INPUTS_REQUESTED);
}

void CoreState::send(const vx_message_t& message) {
  if (message.id == VX_MESSAGE_ID_ERROR) {
    log(LOG_TYPE_INFO, "vx_send id=%i %s code=%u %s\n", static_cast<int>(message.id), vx_message_id_name(message.id),
        message.error, vx_error_name(message.error));
  } else {
    log(LOG_TYPE_INFO, "vx_send id=%i %s\n", static_cast<int>(message.id), vx_message_id_name(message.id));
  }
  {
    std::unique_lock lock(queue_mutex_);
    // When all ten slots are full, the new message is dropped, not the oldest. The warning is
    // logged after the mutex is released, and no MESSAGE event is raised.
    if (count_ == kQueueCapacity) {
      lock.unlock();
      log(LOG_TYPE_WARN, "Message queue full. Dropping message with id %i\n", static_cast<int>(message.id));
      return;
    }
    queue_[write_ix_] = message;
    ++count_;
    write_ix_ = static_cast<uint16_t>((write_ix_ + 1) % kQueueCapacity);
  }
  // Raised outside the lock. If MESSAGE is already pending from an earlier send, no new
  // notification is owed.
  raise_event(VX_EVENT_MESSAGE);
}

int32_t CoreState::get_message(vx_message_t& message) {
  std::lock_guard lock(queue_mutex_);
  if (count_ == 0) {
    message = {};
    return -1;
  }
  message = queue_[read_ix_];
  read_ix_ = static_cast<uint16_t>((read_ix_ + 1) % kQueueCapacity);
  --count_;
  // With three queued, the call returns 2; taking the last message returns 0.
  return count_;
}

void CoreState::enable_watchdog(bool enable) {
  log(LOG_TYPE_INFO, "%s watchdog\n", enable ? "Enable" : "Disable");
  watchdog_.store(enable);
}

CoreState& core() {
  // Function-local static, constructed on first use with thread-safe initialization.
  static CoreState state;
  return state;
}

}  // namespace vx

void vx_core_set_status(uint32_t bits) { vx::core().set_status(bits); }
void vx_core_clear_status(uint32_t bits) { vx::core().clear_status(bits); }
bool vx_core_is_connected() { return vx::core().is_connected(); }
bool vx_core_is_configured() { return vx::core().is_configured(); }
void vx_core_raise_event(uint32_t bits) { vx::core().raise_event(bits); }
void vx_core_signal_new_outputs() { vx::core().signal_new_outputs(); }
void vx_core_request_inputs() { vx::core().request_inputs(); }
void vx_send(const vx_message_t& message) { vx::core().send(message); }
void vx_send_error(uint32_t code) { vx::core().send({VX_MESSAGE_ID_ERROR, code}); }

// Only logs the request; no state is reset.
void vx_core_reset() { vx_log(LOG_TYPE_INFO, "Host reset request\n"); }

int32_t vx_get_status(uint32_t* status) {
  *status = vx::core().status();
  return 0;
}

int32_t vx_get_events(uint32_t* events) {
  *events = vx::core().take_events();
  return 0;
}

int32_t vx_set_event_mask(uint32_t mask) {
  vx::core().set_event_mask(mask);
  return 0;
}

int32_t vx_get_message(vx_message_t* message) { return vx::core().get_message(*message); }

int32_t vx_enable_watchdog(bool enable) {
  vx::core().enable_watchdog(enable);
  return 0;
}

namespace {
char g_interface_name[256] = "";
}  // namespace

const char* vx_core_interface_name() { return g_interface_name; }

void vx_core_set_interface_name(const char* name) {
  // At most 255 characters are kept, followed by the terminating zero.
  const size_t n = strnlen(name, sizeof(g_interface_name) - 1);
  std::memcpy(g_interface_name, name, n);
  g_interface_name[n] = '\0';
}
