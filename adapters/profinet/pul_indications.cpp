// The stack's indications as the PUL answers them: connection state and
// initial data, connect, the controls, release, data status, alarms, reset,
// the signal LED and parameter records.
#include "adapters/profinet/pul.h"
#include "adapters/profinet/pul_private.h"

namespace {

// Result codes handed back when a connect, record read or record write is refused. They are
// written only when the stack passes a non-null result.
constexpr orvo::Result kConnectRefused{0xDB, 0x81, 0xFF, 0x00};
constexpr orvo::Result kReadRefused{0xDE, 0x80, 0xA0, 0x00};
constexpr orvo::Result kWriteRefused{0xDF, 0x80, 0xA1, 0x00};

// arg is the pointer stored as ind.arg by pul_indications; every handler casts it back with this.
pul_t* as_pul(void* arg) { return static_cast<pul_t*>(arg); }

const char* event_name(orvo::Event event) {
  switch (event) {
    case orvo::Event::kAbort: return "ORVO_EVENT_ABORT";
    case orvo::Event::kStartup: return "ORVO_EVENT_STARTUP";
    case orvo::Event::kPrmEnd: return "ORVO_EVENT_PRMEND";
    case orvo::Event::kApplRdy: return "ORVO_EVENT_APPLRDY";
    case orvo::Event::kData: return "ORVO_EVENT_DATA";
  }
  return "<error>";
}

const char* command_name(orvo::ControlCommand command) {
  switch (command) {
    case orvo::ControlCommand::kPrmBegin: return "PRM_BEGIN";
    case orvo::ControlCommand::kPrmEnd: return "PRM_END";
    case orvo::ControlCommand::kAppRdy: return "APP_RDY";
    case orvo::ControlCommand::kRelease: return "RELEASE";
  }
  return "<error>";
}

// Only the two error classes listed get a text; any other class logs "Not decoded".
const char* error_class_text(uint16_t error_class) {
  switch (error_class) {
    case 0x3F: return "CTLDINA = Name and IP assignment from controller";
    case 0xFD: return "Real-Time Acyclic Protocol";
    default: return "Not decoded";
  }
}

// Code texts exist only for the pairs listed. For class 0x3F only code 7 is named, and every other
// pair gives "Not decoded".
const char* error_code_text(uint16_t error_class, uint16_t error_code) {
  if (error_class == 0x3F && error_code == 7) return "Multiple users of same IP address";
  if (error_class == 0xFD) {
    switch (error_code) {
      case 5: return "Device missed cyclic data deadline, device terminated AR";
      case 6: return "Communication initialization timeout, device terminated AR";
      case 15: return "AR release indication received";
      case 31: return "DCP station name changed, device terminated AR";
      case 32: return "DCP reset to factory or factory reset, device terminated AR";
      default: break;
    }
  }
  return "Not decoded";
}

const char* entry_name(const pul_subslot_t& entry) { return entry.name != nullptr ? entry.name : ""; }

// Always returns 0. ABORT ends the AR here and wakes pul_thread to finish the cleanup. PRMEND
// makes the AR the current one unless connections have been refused since its connect. DATA is
// only logged, and every other event is ignored.
int on_state(void* arg, uint32_t arep, orvo::Event event) {
  pul_t* pul = as_pul(arg);
  pul_log(PUL_LOG_DEBUG, "Event indication %s   AREP: %u\n", event_name(event), arep);
  switch (event) {
    case orvo::Event::kAbort: {
      uint16_t error_class = 0;
      uint16_t error_code = 0;
      if (pul->stack->get_ar_error_codes(arep, &error_class, &error_code) != 0) {
        pul_log(PUL_LOG_DEBUG, "    No error status available\n");
      } else {
        pul_log(PUL_LOG_DEBUG, "    Error class: 0x%02x %s \n    Error code:  0x%02x %s \n", unsigned{error_class},
                error_class_text(error_class), unsigned{error_code}, error_code_text(error_class, error_code));
      }
      uint32_t live = arep;
      // live_arep is cleared only while it still holds this AREP. An ABORT of an older AR that
      // arrives after a new connect leaves the new one in place; for example, with live_arep at 7,
      // an ABORT for AREP 5 leaves 7.
      pul->live_arep.compare_exchange_strong(live, PUL_AREP_NONE);
      // Its diagnosis alarm will never be confirmed; the next AR may add one
      // even when this ABORT reaches pul_thread only after that AR started.
      pul->diag_allowed = true;
      pul_set_outputs_default(pul);
      // Clearing `arep` and calling connection_closed_cb happen on pul_thread, in
      // pul_handle_event.
      plat_event_set(pul->events, PUL_EVENT_ABORT);
      break;
    }
    case orvo::Event::kPrmEnd:
      // The host was lost while this AR started up: it must not run.
      if (!pul->accept_connections.load()) {
        pul_abort_stack_ar(pul, arep);
        break;
      }
      // A set `arep` here means an earlier AR's ABORT has not yet reached pul_thread. It is
      // overwritten anyway; pul_handle_event then finds arep equal to live_arep and keeps the new
      // AR running.
      if (pul->arep.load() != PUL_AREP_NONE) pul_log(PUL_LOG_WARN, "Warning - AREP out of sync\n");
      pul->arep = arep;
      // Initial data, IOPS and IOCS are set before pul_thread signals application ready, because
      // application_ready reports an error for subslots left without them.
      pul_set_initial_data(pul);
      (void)pul->stack->set_provider_state(true);
      // Application ready is not sent from the indication itself. pul_thread sends it for this
      // saved AREP when it handles READY_FOR_DATA.
      pul->ready_arep = arep;
      plat_event_set(pul->events, PUL_EVENT_READY_FOR_DATA);
      break;
    case orvo::Event::kData:
      pul_log(PUL_LOG_DEBUG, "Cyclic data transmission started\n\n");
      break;
    default:
      break;
  }
  return 0;
}

// On accept, only live_arep is set and the tick timer is started; `arep` waits for PRMEND. After
// pul_abort_ar every connect is refused with -1 and kConnectRefused.
int on_connect(void* arg, uint32_t arep, orvo::Result* result) {
  pul_t* pul = as_pul(arg);
  pul_log(PUL_LOG_DEBUG, "PLC connect indication. AREP: %u\n", arep);
  if (pul->accept_connections.load()) {
    pul_log(PUL_LOG_INFO, "Accept connection\n");
    pul->live_arep = arep;
    pul_ticks_needed(pul);
    return 0;
  }
  pul_log(PUL_LOG_INFO, "Reject connection\n");
  if (result != nullptr) *result = kConnectRefused;
  return -1;
}

int on_release(void* arg, uint32_t arep, orvo::Result*) {
  pul_log(PUL_LOG_DEBUG, "PLC release (disconnect) indication. AREP: %u\n", arep);
  // Only defaults the outputs; neither `arep` nor live_arep is touched here.
  pul_set_outputs_default(as_pul(arg));
  return 0;
}

// Every control command is only logged and accepted with 0.
int on_dcontrol(void*, uint32_t arep, orvo::ControlCommand command, orvo::Result*) {
  pul_log(PUL_LOG_DEBUG, "PLC dcontrol message (The PLC is done with parameter writing). AREP: %u  Command: %s\n",
          arep, command_name(command));
  return 0;
}

int on_ccontrol_cnf(void* arg, uint32_t arep, orvo::Result* result) {
  pul_t* pul = as_pul(arg);
  // A null result logs as all-zero codes. running_cb is called whatever the codes hold.
  const orvo::Result status = result != nullptr ? *result : orvo::Result{};
  pul_log(PUL_LOG_DEBUG,
          "PLC ccontrol message confirmation (The PLC has received our Application Ready message). AREP: %u  Status "
          "codes: %d %d %d %d\n",
          arep, status[0], status[1], status[2], status[3]);
  if (pul->callbacks.running_cb != nullptr) pul->callbacks.running_cb(pul->user);
  return 0;
}

// Checks shared by record read and write; nullptr refuses (already logged).
const pul_subslot_t* record_target(pul_t* pul, bool write, uint32_t arep, uint32_t api, uint16_t slot,
                                   uint16_t subslot, uint32_t index, uint16_t length) {
  // Records of the DAP slot are always refused.
  if (slot == 0) {
    pul_log(PUL_LOG_WARN, write ? "PUL does not support writing custom parameters to DAP module.\n"
                                : "PUL does not support reading custom parameters from DAP module.\n");
    return nullptr;
  }
  // The submodule must have an entry in the table; a plug the table could not record is refused
  // here.
  const pul_subslot_t* entry = pul_find_subslot(pul, slot, subslot);
  if (entry == nullptr) {
    pul_log(PUL_LOG_WARN,
            write ? "No submodule plugged in AREP: %u API: %u Slot: %2u Subslot: %u Index will not be written.\n"
                  : "No submodule plugged in AREP: %u API: %u Slot: %2u Subslot: %u Index will not be read.\n",
            arep, api, unsigned{slot}, unsigned{subslot});
    return nullptr;
  }
  if (pul->callbacks.param_cfg_cb == nullptr) {
    pul_log(PUL_LOG_WARN, "Callback for geting parameter config is not implemented.\n");
    return nullptr;
  }
  pul_param_info_t info{};
  if (pul->callbacks.param_cfg_cb(pul->user, api, entry->module_id, entry->submodule_id, index, &info) != 0) {
    pul_log(PUL_LOG_WARN, "No parameter with index %u in module 0x%04X submodule 0x%04X (Slot %u Subslot: %u).\n",
            index, entry->module_id, entry->submodule_id, unsigned{slot}, unsigned{subslot});
    return nullptr;
  }
  // The length must match exactly. For a read, it is the controller's maximum, so a read with a
  // larger buffer is refused too: for example, a 4-byte parameter read with a maximum of 240
  // fails.
  if (length != info.length) {
    pul_log(PUL_LOG_WARN,
            "Wrong length for parameter with index %u in module %u submodule %u (Slot %2u Subslot: %u). Given %u but "
            "it should be %u.\n",
            index, entry->module_id, entry->submodule_id, unsigned{slot}, unsigned{subslot}, unsigned{length},
            unsigned{info.length});
    return nullptr;
  }
  return entry;
}

int on_read(void* arg, uint32_t arep, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t index,
            uint16_t sequence, uint8_t** data, uint16_t* length, orvo::Result* result) {
  pul_t* pul = as_pul(arg);
  // A null length counts as a maximum of 0, so only a parameter with length 0 can pass
  // record_target.
  const uint16_t max_length = length != nullptr ? *length : 0;
  pul_log(PUL_LOG_DEBUG,
          "PLC read record indication.\n  AREP: %u API: %u Slot: %2u Subslot: %u Index: %u Sequence: %2u Max length: "
          "%u\n",
          arep, api, unsigned{slot}, unsigned{subslot}, index, unsigned{sequence}, unsigned{max_length});
  const pul_subslot_t* entry = record_target(pul, false, arep, api, slot, subslot, index, max_length);
  if (entry != nullptr) {
    if (pul->callbacks.param_read_cb == nullptr) {
      pul_log(PUL_LOG_WARN, "Callback for reading parameter is not implemented.\n");
    } else if (data != nullptr && length != nullptr &&
               pul->callbacks.param_read_cb(pul->user, slot, subslot, entry->module_id, entry->submodule_id, index,
                                            data, length) == 0) {
      return 0;
    } else {
      pul_log(PUL_LOG_WARN, "Failed to read index for AREP: %u API: %u Slot: %2u Subslot: %u index %u.\n", arep, api,
              unsigned{slot}, unsigned{subslot}, index);
    }
  }
  // Every refusal path, whether from the checks or from the callback, ends here with kReadRefused.
  if (result != nullptr) *result = kReadRefused;
  return -1;
}

int on_write(void* arg, uint32_t arep, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t index,
             uint16_t sequence, uint16_t length, const uint8_t* data, orvo::Result* result) {
  pul_t* pul = as_pul(arg);
  pul_log(PUL_LOG_DEBUG,
          "PLC write record indication.\n  AREP: %u API: %u Slot: %2u Subslot: %u Index: %u Sequence: %2u Length: %u\n",
          arep, api, unsigned{slot}, unsigned{subslot}, index, unsigned{sequence}, unsigned{length});
  const pul_subslot_t* entry = record_target(pul, true, arep, api, slot, subslot, index, length);
  if (entry != nullptr) {
    if (pul->callbacks.param_write_cb == nullptr) {
      pul_log(PUL_LOG_WARN, "Callback for writing parameter is not implemented.\n");
    } else if (pul->callbacks.param_write_cb(pul->user, slot, subslot, entry->module_id, entry->submodule_id, index,
                                             data, length) == 0) {
      return 0;
    } else {
      pul_log(PUL_LOG_WARN, "Failed to write index for AREP: %u API: %u Slot: %2u Subslot: %u index %u.\n", arep, api,
              unsigned{slot}, unsigned{subslot}, index);
    }
  }
  if (result != nullptr) *result = kWriteRefused;
  return -1;
}

// The controller's expected configuration goes through the same plug functions pul_prepare uses,
// so it replaces whatever the slot held before.
int on_exp_module(void* arg, uint32_t api, uint16_t slot, uint32_t module_id) {
  return pul_plug_module(as_pul(arg), api, slot, module_id);
}

int on_exp_submodule(void* arg, uint32_t api, uint16_t slot, uint16_t subslot, uint32_t module_id,
                     uint32_t submodule_id, orvo::Direction direction, uint16_t input_length, uint16_t output_length) {
  pul_expected_t expected{};
  // Turned back into the numeric code of pul_expected_t; pul_plug_submodule casts it to
  // orvo::Direction again.
  expected.direction = static_cast<uint32_t>(direction);
  expected.input_length = input_length;
  expected.output_length = output_length;
  return pul_plug_submodule(as_pul(arg), api, slot, subslot, module_id, submodule_id, &expected);
}

int on_new_data_status(void* arg, uint32_t arep, uint32_t, uint8_t changes, uint8_t status) {
  pul_log(PUL_LOG_DEBUG, "Data status indication. AREP: %u  Data status changes: 0x%02x  Data status: 0x%02x\n", arep,
          unsigned{changes}, unsigned{status});
  pul_log(PUL_LOG_DEBUG, "   %s, %s, %s, %s, %s\n", (status & orvo::kDataStatusRun) ? "Run" : "Stop",
          (status & orvo::kDataStatusValid) ? "Valid" : "Invalid",
          (status & orvo::kDataStatusPrimary) ? "Primary" : "Backup",
          (status & orvo::kDataStatusNormal) ? "Normal operation" : "Problem",
          (status & orvo::kDataStatusIgnore) ? "Ignore data status" : "Evaluate data status");
  // Outputs go to default as soon as Run or Valid is clear; `changes` is only logged. For example,
  // a status with Run set but Valid clear defaults the outputs.
  if ((status & orvo::kDataStatusRun) == 0 || (status & orvo::kDataStatusValid) == 0) {
    pul_set_outputs_default(as_pul(arg));
  }
  return 0;
}

int on_alarm_ind(void* arg, uint32_t arep, const orvo::AlarmArgument* alarm, uint16_t length, uint16_t usi,
                 const uint8_t*) {
  pul_t* pul = as_pul(arg);
  // A null alarm is stored as a zeroed argument. The alarm data pointer is not used.
  const orvo::AlarmArgument copy = alarm != nullptr ? *alarm : orvo::AlarmArgument{};
  pul_log(PUL_LOG_DEBUG, "Alarm indication. AREP: %u API: %d Slot: %d Subslot: %d Type: %d Seq: %d Length: %d USI: %d\n",
          arep, static_cast<int>(copy.api), copy.slot, copy.subslot, copy.type, copy.sequence, length, usi);
  // Only the latest alarm is kept. A second alarm before pul_thread runs overwrites this copy and
  // merges into the same event flag, so one ACK is sent, with the second alarm's argument.
  pul->alarm_arg = copy;
  plat_event_set(pul->events, PUL_EVENT_ALARM);
  return 0;
}

int on_alarm_cnf(void* arg, uint32_t arep, const orvo::Result* status) {
  const orvo::Result codes = status != nullptr ? *status : orvo::Result{};
  pul_log(PUL_LOG_DEBUG, "PLC alarm confirmation. AREP: %u  Status code %u, %u, %u, %u\n", arep, unsigned{codes[0]},
          unsigned{codes[1]}, unsigned{codes[2]}, unsigned{codes[3]});
  // Reopens pul_diag_add, whatever the status codes are.
  as_pul(arg)->diag_allowed = true;
  return 0;
}

// Only logs; returns 0.
int on_alarm_ack_cnf(void*, uint32_t arep, int result) {
  pul_log(PUL_LOG_DEBUG, "PLC alarm ACK confirmation. AREP: %u  Result: %d\n", arep, result);
  return 0;
}

int on_reset(void* arg, bool application_reset_mandatory, uint16_t reset_mode) {
  pul_t* pul = as_pul(arg);
  pul_log(PUL_LOG_DEBUG, "PLC reset indication. Application reset mandatory: %u  Reset mode: %d\n",
          unsigned{application_reset_mandatory}, reset_mode);
  // Without a callback the reset is answered with -1; otherwise the callback's result goes back to
  // the stack.
  if (pul->callbacks.reset_cb == nullptr) {
    pul_log(PUL_LOG_WARN, "Callback for resetting the device is not implemented.\n");
    return -1;
  }
  return pul->callbacks.reset_cb(pul->user, application_reset_mandatory, reset_mode);
}

int on_signal_led(void* arg, bool state) {
  pul_t* pul = as_pul(arg);
  pul_log(PUL_LOG_INFO, "Profinet signal LED indication. New state: %u\n", unsigned{state});
  // Same rule as on_reset: -1 without a callback, else the callback's result.
  if (pul->callbacks.signal_led_cb == nullptr) {
    pul_log(PUL_LOG_WARN, "Callback for signal LED is not implemented.\n");
    return -1;
  }
  return pul->callbacks.signal_led_cb(pul->user, state);
}

}  // namespace

// Log text for the two status values; any other value gives "<error>".
const char* pul_ioxs_name(uint8_t ioxs) {
  if (ioxs == orvo::kIoxsBad) return "IOXS_BAD";
  if (ioxs == orvo::kIoxsGood) return "IOXS_GOOD";
  return "<error>";
}

// Called on ABORT, on release and when the data status leaves Run or Valid. A missing callback
// only skips the call.
void pul_set_outputs_default(pul_t* pul) {
  pul_log(PUL_LOG_DEBUG, "Setting outputs to default values.\n");
  if (pul->callbacks.outputs_default_cb != nullptr) pul->callbacks.outputs_default_cb(pul->user);
}

void pul_set_initial_data(pul_t* pul) {
  for (pul_slot_t& slot : pul->slots) {
    for (pul_subslot_t& entry : slot.subslots) {
      if (!entry.plugged) continue;
      // The input side is set for submodules with input data and for NO_IO submodules, so every
      // plugged submodule gets a provider status. Output-only submodules are skipped here.
      if (entry.input_length != 0 || entry.direction == 0) {
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        uint8_t iops = orvo::kIoxsBad;
        // The DAP gets IOPS GOOD with no data. A submodule in slot 1 or above takes its buffer and
        // IOPS from input_getbuffer_cb. A NO_IO submodule there, or one whose callback is missing,
        // is set with no data and IOPS BAD.
        if (entry.slot == 0) {
          iops = orvo::kIoxsGood;
        } else if (entry.input_length != 0) {
          if (pul->callbacks.input_getbuffer_cb == nullptr) {
            pul_log(PUL_LOG_WARN, "Callback for input buffer not implemented.\n");
          } else {
            data = pul->callbacks.input_getbuffer_cb(pul->user, entry.slot, entry.subslot, entry.submodule_id, &length,
                                                     &iops);
          }
        }
        // A refusal by the stack only skips the log line.
        if (pul->stack->input_set_data_and_iops(pul->api, entry.slot, entry.subslot, data, length, iops) == 0) {
          pul_log(PUL_LOG_DEBUG, "  Set initial input data and IOPS for slot %2u subslot %5u %9s size %3d \"%s\" \n",
                  unsigned{entry.slot}, unsigned{entry.subslot}, pul_ioxs_name(iops), entry.input_length,
                  entry_name(entry));
        }
      }
      if (entry.output_length != 0) {
        // Every submodule with output data gets IOCS GOOD.
        if (pul->stack->output_set_iocs(pul->api, entry.slot, entry.subslot, orvo::kIoxsGood) == 0) {
          pul_log(PUL_LOG_DEBUG, "  Set initial output         IOCS for slot %2u subslot %5u %9s          \"%s\"\n",
                  unsigned{entry.slot}, unsigned{entry.subslot}, "IOXS_GOOD", entry_name(entry));
        }
      }
    }
  }
}

orvo::Indications pul_indications(pul_t* pul) {
  orvo::Indications ind;
  ind.state = on_state;
  ind.connect = on_connect;
  ind.release = on_release;
  ind.dcontrol = on_dcontrol;
  ind.ccontrol_cnf = on_ccontrol_cnf;
  ind.read = on_read;
  ind.write = on_write;
  ind.exp_module = on_exp_module;
  ind.exp_submodule = on_exp_submodule;
  ind.new_data_status = on_new_data_status;
  ind.alarm_ind = on_alarm_ind;
  ind.alarm_cnf = on_alarm_cnf;
  ind.alarm_ack_cnf = on_alarm_ack_cnf;
  ind.reset = on_reset;
  ind.signal_led = on_signal_led;
  // The stack passes this pointer to every handler, so the pul must outlive the stack's use of
  // these indications.
  ind.arg = pul;
  return ind;
}
