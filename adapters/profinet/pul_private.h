// Helpers shared by the PUL's own sources; not for its users.
#pragma once

#include <cstdint>

#include "adapters/profinet/pul.h"

// "NO_IO", "INPUT", "OUTPUT", "INPUT_OUTPUT" or "<error>".
const char* pul_direction_name(uint32_t direction);
// "IOXS_BAD", "IOXS_GOOD" or "<error>".
const char* pul_ioxs_name(uint8_t ioxs);
// The used entry of `slot` with subslot number `subslot`, or nullptr.
pul_subslot_t* pul_find_subslot(pul_t* pul, uint16_t slot, uint16_t subslot);
// The initial input data/IOPS and output IOCS of every plugged entry (PRMEND).
void pul_set_initial_data(pul_t* pul);
// Logs and calls outputs_default_cb (abort, release, controller stopped).
void pul_set_outputs_default(pul_t* pul);
// Asks the stack to abort `arep`; logs "Aborting AR" or "Failed abort AR".
void pul_abort_stack_ar(pul_t* pul, uint32_t arep);
// pul_thread's work (pul_cyclic.cpp): the event of `flags` handled first
// (ready for data, alarm, timer, abort; 0 for none), and the handling of
// one event at the time `now_us`.
uint32_t pul_first_event(uint32_t flags);
void pul_handle_event(pul_t* pul, uint32_t event, uint64_t now_us);
// The tick timer (pul_shell.cpp): started unless it runs (an AR was
// accepted), and stopped when neither a live nor a parameterised AR is left.
void pul_ticks_needed(pul_t* pul);
void pul_stop_ticks_when_idle(pul_t* pul);
