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
// Starts the tick timer unless it runs (an AR was accepted).
void pul_ticks_needed(pul_t* pul);
