// The Profinet utility layer (PUL): owns the Orvo stack instance, keeps the
// table of plugged modules and submodules, runs pul_thread (the 1 ms tick
// and the cyclic exchange every cycle_divider ticks of a connection), and
// answers the stack's indications, reaching the device model only through
// the application's callbacks. The API number is always 0.
//
// Time comes from the Clock handed to pul_start: the tick timer runs on it
// and every tick reads it, so on a vexa::plat::FakeClock a test moves time
// and calls pul_handle_one_event itself. The tick runs only while the
// stack has an AR for us (from the connect we accept until pul_thread has
// seen the connection end): with no controller, pul_thread sleeps until an
// indication gives it work.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "stacks/orvo/orvo.h"

struct pul_t;

struct pul_module_info_t {
  uint32_t api = 0;
  uint32_t module_id = 0;
  const char* name = nullptr;
};

struct pul_submodule_info_t {
  uint32_t api = 0;
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  const char* name = nullptr;
  uint32_t direction = 0;  // 0 NO_IO, 1 INPUT, 2 OUTPUT, 3 INPUT_OUTPUT
  uint16_t input_length = 0;
  uint16_t output_length = 0;
};

struct pul_param_info_t {
  uint32_t api = 0;
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  uint32_t index = 0;
  const char* name = nullptr;
  uint16_t length = 0;  // bytes
};

// The expected data of a submodule plug.
struct pul_expected_t {
  uint32_t direction = 0;
  uint16_t input_length = 0;
  uint16_t output_length = 0;
};

// The application callbacks, in this order; every one receives `user`
// first. output_getbuffer_cb and output_data_cb must be present; any other
// may be absent and is then skipped with its log line.
struct pul_callbacks_t {
  void (*tick_cb)(void* user, pul_t* pul, uint64_t time_us) = nullptr;
  int (*data_init_cb)(void* user, pul_t* pul) = nullptr;
  void (*before_input_cb)(void* user, pul_t* pul, uint64_t time_us) = nullptr;
  uint8_t* (*input_getbuffer_cb)(void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id,
                                 uint16_t* length, uint8_t* iops) = nullptr;
  uint8_t* (*output_getbuffer_cb)(void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id,
                                  uint16_t* length) = nullptr;
  void (*output_data_cb)(void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id, bool valid) = nullptr;
  void (*after_output_cb)(void* user, pul_t* pul, uint64_t time_us) = nullptr;
  void (*outputs_default_cb)(void* user) = nullptr;
  int (*reset_cb)(void* user, bool application_reset_mandatory, uint16_t reset_mode) = nullptr;
  int (*signal_led_cb)(void* user, bool led_state) = nullptr;
  int (*param_write_cb)(void* user, uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id,
                        uint32_t index, const uint8_t* data, uint16_t length) = nullptr;
  int (*param_read_cb)(void* user, uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id,
                       uint32_t index, uint8_t** data, uint16_t* length) = nullptr;
  int (*module_cfg_cb)(void* user, uint32_t api, uint32_t module_id, pul_module_info_t* info) = nullptr;
  int (*submodule_cfg_cb)(void* user, uint32_t api, uint32_t module_id, uint32_t submodule_id,
                          pul_submodule_info_t* info) = nullptr;
  int (*param_cfg_cb)(void* user, uint32_t api, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                      pul_param_info_t* info) = nullptr;
  void (*running_cb)(void* user) = nullptr;
  void (*connection_closed_cb)(void* user) = nullptr;
};

struct pul_subslot_t {
  bool used = false;
  bool plugged = false;
  uint16_t slot = 0;
  uint16_t subslot = 0;
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  const char* name = nullptr;
  uint32_t direction = 0;
  uint16_t input_length = 0;
  uint16_t output_length = 0;
  uint8_t iocs = 0;
  uint8_t iops = 0;
};

struct pul_slot_t {
  bool plugged = false;
  uint32_t module_id = 0;
  const char* name = nullptr;
  std::array<pul_subslot_t, orvo::kMaxSubslots> subslots{};
};

// Thread events.
inline constexpr uint32_t PUL_EVENT_READY_FOR_DATA = 0x0001;
inline constexpr uint32_t PUL_EVENT_TIMER = 0x0002;
inline constexpr uint32_t PUL_EVENT_ALARM = 0x0004;
inline constexpr uint32_t PUL_EVENT_ABORT = 0x8000;

inline constexpr uint32_t PUL_AREP_NONE = 0xFFFFFFFF;

struct pul_t {
  std::unique_ptr<orvo::Stack> stack;
  const orvo::Config* stack_config = nullptr;
  uint32_t dap_module_id = 0;
  std::array<uint32_t, 4> dap_submodule_ids{};  // identity, interface, port 1, port 2
  pul_callbacks_t callbacks;
  uint32_t api = 0;
  std::atomic<uint32_t> arep{PUL_AREP_NONE};
  std::array<pul_slot_t, orvo::kMaxSlots> slots{};
  std::atomic<bool> accept_connections{false};
  plat_timer_t timer = nullptr;  // the tick, on `clock`
  plat_event_t events = nullptr;
  vexa::plat::Clock* clock = nullptr;  // from pul_start
  std::atomic<bool> diag_allowed{false};
  orvo::AlarmArgument alarm_arg{};
  uint32_t ready_arep = 0;
  uint32_t cycle_divider = 20;
  uint32_t cycle_count = 0;
  void* user = nullptr;
  // Our own: the tick period given to pul_start, and the connection's tick
  // grid (its first tick's time and the index of the last tick counted),
  // so that ticks merged into one event (a late thread, a skipped timer
  // expiry) still count and the exchange keeps its period.
  uint32_t tick_us = 1000;
  uint64_t tick_anchor_us = 0;  // 0: no tick of this connection yet
  uint64_t tick_index = 0;
  // Our own: the AR the stack runs for us, from the connect we accepted to
  // its ABORT indication (PUL_AREP_NONE when there is none). `arep` is set
  // only at PRMEND and cleared only when pul_thread handles ABORT, so the
  // two differ while an AR starts up and while an ended AR's ABORT waits
  // for pul_thread: an AR can be aborted before it is parameterised, and an
  // ABORT left over from an ended AR never ends the one that followed it.
  std::atomic<uint32_t> live_arep{PUL_AREP_NONE};
  // Our own: whether the tick timer runs; starting and stopping it and
  // deciding so take tick_mutex.
  std::mutex tick_mutex;
  bool ticking = false;
};

// ---- instance and plugging ------------------------------------------------------
// `persistence` and `system_port` are handed to the stack's initialise.
int pul_init(pul_t* pul, const orvo::Config* stack_config, const pul_callbacks_t* callbacks, uint32_t cycle_divider,
             void* user, orvo::Persistence& persistence, orvo::SystemPort& system_port);
int pul_prepare(pul_t* pul);
int pul_plug_module(pul_t* pul, uint32_t api, uint16_t slot, uint32_t module_id);
int pul_plug_submodule(pul_t* pul, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                       uint32_t submodule_id, const pul_expected_t* expected);

// ---- thread, cyclic data and indications -------------------------------------------
// The timer and the tick's time run on `clock`, which must outlive the PUL.
// The timer starts at the first connect accepted, not here.
int pul_start(pul_t* pul, vexa::plat::Clock& clock, bool no_thread, uint32_t priority, size_t stack_size,
              uint32_t tick_us);
// One pass of pul_thread: waits for an event (at most timeout_ms) and handles
// exactly one; false when none came. pul_thread calls it for ever; tests
// started with no_thread call it themselves.
bool pul_handle_one_event(pul_t* pul, uint32_t timeout_ms);
// Refuses every later connect and aborts the current AR, also one that is
// still starting up (an AR that reaches PRMEND after this is aborted there).
void pul_abort_ar(pul_t* pul);
int pul_diag_add(pul_t* pul, uint16_t slot, uint16_t subslot, uint16_t channel_bits, uint16_t severity,
                 uint16_t channel_error_type, uint16_t ext_channel_error_type);
int pul_diag_remove(pul_t* pul, uint16_t slot, uint16_t subslot, uint16_t channel_error_type,
                    uint16_t ext_channel_error_type);
// The indication handlers the stack configuration names, with the PUL as arg.
orvo::Indications pul_indications(pul_t* pul);

// ---- log -----------------------------------------------------------------------------
enum : uint8_t { PUL_LOG_DEBUG = 0, PUL_LOG_INFO = 1, PUL_LOG_WARN = 2, PUL_LOG_ERROR = 3, PUL_LOG_FATAL = 4 };
extern std::atomic<uint8_t> pul_log_level;  // starts at 4
void pul_log(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
