// The Profinet utility layer: the instance, plugging, diagnosis, the abort
// of the current connection and the log. The cyclic exchange is in
// pul_cyclic.cpp, the thread, its timer and its clock in pul_shell.cpp, the
// indications in pul_indications.cpp.
#include "adapters/profinet/pul.h"

#include <cstdarg>
#include <cstdio>

#include "adapters/profinet/pul_private.h"

// Shared log threshold, atomic so any thread may change it while others log. A relaxed load is
// enough because only the value itself is read. It starts at PUL_LOG_FATAL, so by default only
// fatal messages print.
std::atomic<uint8_t> pul_log_level{PUL_LOG_FATAL};

void pul_log(uint8_t level, const char* format, ...) {
  // A message prints only when its level is at or above the threshold. For example, with the
  // threshold at PUL_LOG_WARN (2), WARN, ERROR and FATAL lines print while DEBUG and INFO lines
  // are dropped.
  if (level < pul_log_level.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  // Flushed after every message so each line shows at once, even when stdout is buffered.
  fflush(stdout);
}

// Turns the 0 to 3 direction codes of pul_submodule_info_t into log text; any other value gives
// "<error>".
const char* pul_direction_name(uint32_t direction) {
  switch (direction) {
    case 0: return "NO_IO";
    case 1: return "INPUT";
    case 2: return "OUTPUT";
    case 3: return "INPUT_OUTPUT";
    default: return "<error>";
  }
}

// Finds the table entry of a submodule by slot and subslot number. Only entries marked used are
// matched, so entries cleared by a pull are never returned. Gives nullptr for a slot at or beyond
// kMaxSlots, or when no used entry of that slot holds the subslot.
pul_subslot_t* pul_find_subslot(pul_t* pul, uint16_t slot, uint16_t subslot) {
  if (slot >= orvo::kMaxSlots) return nullptr;
  for (pul_subslot_t& entry : pul->slots[slot].subslots) {
    if (entry.used && entry.subslot == subslot) return &entry;
  }
  return nullptr;
}

// Sets the connection state to no AR, connections accepted and diagnosis allowed, then creates the
// stack. The callbacks struct is copied by value. stack_config is kept only as a pointer, which
// pul_prepare reads later, so it must stay valid.
int pul_init(pul_t* pul, const orvo::Config* stack_config, const pul_callbacks_t* callbacks, uint32_t cycle_divider,
             void* user, orvo::Persistence& persistence, orvo::SystemPort& system_port) {
  pul_log(PUL_LOG_INFO, "Initialise Profinet stack\n");
  pul->accept_connections = true;
  pul->diag_allowed = true;
  pul->arep = PUL_AREP_NONE;
  pul->live_arep = PUL_AREP_NONE;
  pul->api = 0;
  pul->stack_config = stack_config;
  pul->callbacks = *callbacks;
  pul->cycle_divider = cycle_divider;
  pul->cycle_count = 0;
  pul->user = user;

  pul->stack = orvo::Stack::init(*stack_config, persistence, system_port);
  // With no stack created, -1 is returned and pul->stack stays empty; no other pul call may be
  // made then.
  if (!pul->stack) {
    pul_log(PUL_LOG_ERROR, "Failed to initialise orvo instance.\n");
    return -1;
  }
  return 0;
}

// Requires pul_init and the DAP IDs (dap_module_id, dap_submodule_ids) to be set first. A nonzero
// result from data_init_cb is passed back unchanged, and then nothing is plugged. Plug failures of
// the DAP are only logged; the function still returns 0.
int pul_prepare(pul_t* pul) {
  pul_log(PUL_LOG_INFO, "Prepare Profinet application for running\n");
  if (pul->callbacks.data_init_cb != nullptr) {
    const int error = pul->callbacks.data_init_cb(pul->user, pul);
    if (error != 0) {
      pul_log(PUL_LOG_ERROR, "Failed to prepare the data storage in the user callback.\n");
      return error;
    }
  } else {
    pul_log(PUL_LOG_DEBUG, "Callback for data initialisation not implemented\n");
  }

  pul_log(PUL_LOG_DEBUG, "\nPlug DAP module and its submodules\n");
  // Slot 0 submodules get direction 0 and both lengths 0 in pul_plug_submodule, so this all-zero
  // expectation matches them and no mismatch warning is logged.
  const pul_expected_t none{};
  (void)pul_plug_module(pul, 0, 0, pul->dap_module_id);
  (void)pul_plug_submodule(pul, 0, 0, 1, pul->dap_module_id, pul->dap_submodule_ids[0], &none);
  (void)pul_plug_submodule(pul, 0, 0, 0x8000, pul->dap_module_id, pul->dap_submodule_ids[1], &none);
  (void)pul_plug_submodule(pul, 0, 0, 0x8001, pul->dap_module_id, pul->dap_submodule_ids[2], &none);
  // The DAP submodules are plugged in the order identity (1), interface (0x8000), port 1 (0x8001),
  // matching dap_submodule_ids[0..2]. Port 2 (0x8002, index 3) is added only when the
  // configuration has at least two physical ports; a null stack_config plugs one port.
  if (pul->stack_config != nullptr && pul->stack_config->num_physical_ports >= 2) {
    (void)pul_plug_submodule(pul, 0, 0, 0x8002, pul->dap_module_id, pul->dap_submodule_ids[3], &none);
  }
  pul_log(PUL_LOG_DEBUG, "Done plugging DAP\n\n");
  return 0;
}

// Slot 0 is always named "DAP 1" and needs no callback; other slots take their name from
// module_cfg_cb. An unknown module ID is still plugged, as "unknown". Only an out-of-range slot, a
// missing callback or a failed stack plug returns -1.
int pul_plug_module(pul_t* pul, uint32_t api, uint16_t slot, uint32_t module_id) {
  pul_log(PUL_LOG_DEBUG, "Module plug indication\n");
  // Guards the later index into pul->slots.
  if (slot >= orvo::kMaxSlots) {
    pul_log(PUL_LOG_ERROR, "Wrong slot number received: %u  It should be less than %u\n", unsigned{slot},
            unsigned{orvo::kMaxSlots});
    return -1;
  }

  const char* name = "DAP 1";
  if (slot != 0) {
    if (pul->callbacks.module_cfg_cb == nullptr) {
      pul_log(PUL_LOG_ERROR, "Callback for module configuration is not implemented.\n");
      return -1;
    }
    pul_module_info_t info{};
    if (pul->callbacks.module_cfg_cb(pul->user, api, module_id, &info) != 0) {
      pul_log(PUL_LOG_ERROR, "  Module ID %08x not found.\n", module_id);
      pul_log(PUL_LOG_DEBUG, "  Plug expected module anyway\n");
      name = "unknown";
    } else {
      name = info.name != nullptr ? info.name : "unknown";
    }
  }

  pul_slot_t& pslot = pul->slots[slot];
  pul_log(PUL_LOG_DEBUG, "  Pull old module.    API: %u Slot: %2u\n", api, unsigned{slot});
  // When the stack's pull fails, the slot's table entry is left untouched.
  if (pul->stack->pull_module(api, slot) == 0) {
    // The stack pulls the module's submodules with it; so do we, or a
    // reconnect would leave stale entries behind and fill the slot.
    pslot.plugged = false;
    pslot.subslots.fill(pul_subslot_t{});
  }

  pul_log(PUL_LOG_DEBUG, "  Plug module.        API: %u Slot: %2u Module ID: 0x%x \"%s\"\n", api, unsigned{slot},
          module_id, name);
  // A failed plug leaves the slot record in the state the pull left it.
  if (pul->stack->plug_module(api, slot, module_id) != 0) {
    pul_log(PUL_LOG_ERROR, "Plug module failed. Ret: %u API: %u Slot: %2u Module ID: 0x%x\n", 0xFFFFFFFFu, api,
            unsigned{slot}, module_id);
    return -1;
  }
  pslot.plugged = true;
  pslot.module_id = module_id;
  // Only the pointer is stored. It points to a string literal or to the callback's info.name, so
  // that text must outlive the plug.
  pslot.name = name;
  return 0;
}

namespace {

// Used only for slot 0; any other subslot number there shows as "Unsupported".
const char* dap_submodule_name(uint16_t subslot) {
  switch (subslot) {
    case 1: return "DAP Identity 1";
    case 0x8000: return "DAP Interface 1";
    case 0x8001: return "DAP Port 1";
    case 0x8002: return "DAP Port 2";
    case 0x8003: return "DAP Port 3";
    case 0x8004: return "DAP Port 4";
    default: return "Unsupported";
  }
}

}  // namespace

int pul_plug_submodule(pul_t* pul, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                       uint32_t submodule_id, const pul_expected_t* expected) {
  pul_log(PUL_LOG_DEBUG, "Submodule plug indication.\n");
  // A null expected is treated as NO_IO with no data, the same as the all-zero value.
  const pul_expected_t want = expected != nullptr ? *expected : pul_expected_t{};

  const char* name = nullptr;
  uint32_t direction = 0;
  uint16_t input_length = 0;
  uint16_t output_length = 0;
  // DAP submodules carry no cyclic data here: their direction and both lengths stay 0.
  if (slot == 0) {
    name = dap_submodule_name(subslot);
  } else {
    pul_submodule_info_t info{};
    bool found = false;
    if (pul->callbacks.submodule_cfg_cb == nullptr) {
      pul_log(PUL_LOG_WARN, "Callback for reading submodule config is not implemented.\n");
    } else if (pul->callbacks.submodule_cfg_cb(pul->user, api, module_id, submodule_id, &info) != 0) {
      pul_log(PUL_LOG_WARN, "  Submodule ID 0x%x in module ID 0x%x not found. API: %u Slot: %2u Subslot %u \n",
              submodule_id, module_id, api, unsigned{slot}, unsigned{subslot});
    } else {
      found = true;
    }
    if (found) {
      name = info.name != nullptr ? info.name : "Unsupported";
      direction = info.direction;
      input_length = info.input_length;
      output_length = info.output_length;
    } else {
      // Falls back to the controller's expected direction and lengths, so the plug matches what
      // the controller asked for.
      pul_log(PUL_LOG_WARN, "  Plug expected submodule anyway \n");
      name = "Unsupported";
      direction = want.direction;
      input_length = want.input_length;
      output_length = want.output_length;
    }
  }

  pul_log(PUL_LOG_DEBUG, "  Pull old submodule. API: %u Slot: %2u Subslot: %u\n", api, unsigned{slot},
          unsigned{subslot});
  // As with modules, the entry is cleared only when the stack really pulled the submodule. This
  // keeps a re-plug of the same subslot from taking a second entry.
  if (pul->stack->pull_submodule(api, slot, subslot) == 0) {
    if (pul_subslot_t* old = pul_find_subslot(pul, slot, subslot)) *old = pul_subslot_t{};
  }

  pul_log(PUL_LOG_DEBUG,
          "  Plug submodule.     API: %u Slot: %2u Module ID: 0x%-4x\n"
          "                      Subslot: %u Submodule ID: 0x%x \"%s\"\n",
          api, unsigned{slot}, module_id, unsigned{subslot}, submodule_id, name);
  pul_log(PUL_LOG_DEBUG, "                      Data Dir: %s  In: %u bytes  Out: %u bytes\n",
          pul_direction_name(direction), unsigned{input_length}, unsigned{output_length});
  // A mismatch only logs. For example, if the callback reports INPUT with 4 bytes and the
  // controller expects INPUT with 8, the warning is logged and 4 bytes are plugged.
  if (direction != want.direction || input_length != want.input_length || output_length != want.output_length) {
    pul_log(PUL_LOG_WARN, "    Warning expected  Data Dir: %s  In: %u bytes  Out: %u bytes\n",
            pul_direction_name(want.direction), unsigned{want.input_length}, unsigned{want.output_length});
  }

  if (pul->stack->plug_submodule(api, slot, subslot, module_id, submodule_id, static_cast<orvo::Direction>(direction),
                                 input_length, output_length) != 0) {
    pul_log(PUL_LOG_ERROR,
            "  Plug submodule failed. API: %u Slot: %2u Subslot %u Module ID: 0x%x Submodule ID: 0x%x \n", api,
            unsigned{slot}, unsigned{subslot}, module_id, submodule_id);
    return -1;
  }

  // The first unused entry of the slot takes the submodule. If none is free, nothing is recorded
  // and 0 is still returned; the cyclic exchange and record access then never see this submodule.
  if (slot < orvo::kMaxSlots) {
    for (pul_subslot_t& entry : pul->slots[slot].subslots) {
      if (entry.used) continue;
      entry.used = true;
      entry.plugged = true;
      entry.slot = slot;
      entry.subslot = subslot;
      entry.module_id = module_id;
      entry.submodule_id = submodule_id;
      entry.name = name;
      entry.direction = direction;
      entry.input_length = input_length;
      entry.output_length = output_length;
      // Both status values start at 0, so the first status the exchange reads is logged as a
      // change.
      entry.iocs = 0;
      entry.iops = 0;
      break;
    }
  }
  return 0;
}

int pul_diag_add(pul_t* pul, uint16_t slot, uint16_t subslot, uint16_t channel_bits, uint16_t severity,
                 uint16_t channel_error_type, uint16_t ext_channel_error_type) {
  // Taken before the stack call: the controller's confirmation may arrive
  // on another thread before diag_std_add returns, and must not be undone.
  if (!pul->diag_allowed.exchange(false)) {
    pul_log(PUL_LOG_WARN, "Set new diagnosis not allowed\n");
    return -1;
  }
  // pul_diag_add allows one diagnosis at a time: diag_allowed is set again by on_alarm_cnf, by an
  // ABORT indication or by a failed add here. A second call before then returns -1 without
  // reaching the stack.
  orvo::DiagSource source{};
  source.api = pul->api;
  source.slot = slot;
  source.subslot = subslot;
  source.channel = 0x8000;
  if (pul->stack->diag_std_add(source, channel_bits, severity, channel_error_type, ext_channel_error_type, 0, 0) != 0) {
    // The add failed, so no confirmation will come; the gate is reopened so a later call can try
    // again.
    pul->diag_allowed = true;
    pul_log(PUL_LOG_WARN, "Failed to add diagnosis\n");
    return -1;
  }
  return 0;
}

int pul_diag_remove(pul_t* pul, uint16_t slot, uint16_t subslot, uint16_t channel_error_type,
                    uint16_t ext_channel_error_type) {
  // Not gated by diag_allowed. The source is built the same way as in pul_diag_add, so it names an
  // entry added there.
  orvo::DiagSource source{};
  source.api = pul->api;
  source.slot = slot;
  source.subslot = subslot;
  source.channel = 0x8000;
  if (pul->stack->diag_std_remove(source, channel_error_type, ext_channel_error_type) != 0) {
    pul_log(PUL_LOG_WARN, "Failed to remove diagnosis\n");
    return -1;
  }
  return 0;
}

void pul_abort_ar(pul_t* pul) {
  // Cleared first, so on_connect refuses from now on and a PRMEND that arrives afterwards aborts
  // its AR.
  pul->accept_connections = false;
  // The live AR, parameterised or still starting up; `arep` may still name
  // one that has already ended.
  uint32_t arep = pul->live_arep.load();
  // `arep` is used only when no live AR is known.
  if (arep == PUL_AREP_NONE) arep = pul->arep.load();
  if (arep != PUL_AREP_NONE) pul_abort_stack_ar(pul, arep);
}

void pul_abort_stack_ar(pul_t* pul, uint32_t arep) {
  // Only logs the stack's answer; the AR's ABORT indication does the rest of the cleanup.
  if (pul->stack->ar_abort(arep) == 0) {
    pul_log(PUL_LOG_INFO, "Aborting AR\n");
  } else {
    pul_log(PUL_LOG_WARN, "Failed abort AR\n");
  }
}
