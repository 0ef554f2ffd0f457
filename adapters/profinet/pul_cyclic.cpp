// What pul_thread does with its events, on the time it is given: the 1 ms
// tick, the cyclic exchange every cycle_divider ticks of a connection,
// application ready, alarm acknowledgements and the end of a connection.
// The thread, the timer, the event flags and the clock are pul_shell.cpp's.
// Nothing here allocates once started.
#include <algorithm>
#include <cstdio>

#include "adapters/profinet/pul.h"
#include "adapters/profinet/pul_private.h"

namespace {

void report_ioxs_change(const char* label, uint8_t old_value, uint8_t new_value, const pul_subslot_t& entry) {
  if (old_value == new_value) return;
  const char* name = entry.name != nullptr ? entry.name : "";
  if (new_value == orvo::kIoxsBad) {
    pul_log(PUL_LOG_DEBUG, "PLC reports %s BAD for slot %u subslot %u \"%s\"\n", label, unsigned{entry.slot},
            unsigned{entry.subslot}, name);
  } else if (new_value == orvo::kIoxsGood) {
    pul_log(PUL_LOG_DEBUG, "PLC reports %s GOOD for slot %u subslot %u \"%s\".\n", label, unsigned{entry.slot},
            unsigned{entry.subslot}, name);
  } else {
    pul_log(PUL_LOG_DEBUG, "PLC reports %s %u for input slot %u subslot %u \"%s\".\n  Is the PLC in STOP mode?\n",
            label, unsigned{new_value}, unsigned{entry.slot}, unsigned{entry.subslot}, name);
  }
}

void exchange_input(pul_t* pul, pul_subslot_t& entry) {
  if (entry.slot == 0 || entry.input_length == 0) return;
  if (pul->callbacks.input_getbuffer_cb == nullptr) {
    pul_log(PUL_LOG_ERROR, "The input_getbuffer_cb is not implemented\n");
    return;
  }
  uint16_t length = 0;
  uint8_t iops = 0;
  const uint8_t* data =
      pul->callbacks.input_getbuffer_cb(pul->user, entry.slot, entry.subslot, entry.submodule_id, &length, &iops);
  if (length != entry.input_length) {
    pul_log(PUL_LOG_ERROR, "Wrong inputdata size implemented: %u\n", unsigned{length});
    return;
  }
  (void)pul->stack->input_set_data_and_iops(pul->api, entry.slot, entry.subslot, data, length, iops);
  uint8_t iocs = 0;
  if (pul->stack->input_get_iocs(pul->api, entry.slot, entry.subslot, &iocs) != 0) iocs = 0;
  report_ioxs_change("Consumer Status (IOCS)", entry.iocs, iocs, entry);
  entry.iocs = iocs;
}

void exchange_output(pul_t* pul, pul_subslot_t& entry) {
  if (entry.slot == 0 || entry.output_length == 0) return;
  if (pul->callbacks.output_getbuffer_cb == nullptr || pul->callbacks.output_data_cb == nullptr) return;
  uint16_t length = 0;
  uint8_t* buffer =
      pul->callbacks.output_getbuffer_cb(pul->user, entry.slot, entry.subslot, entry.submodule_id, &length);
  bool valid = false;
  if (buffer != nullptr && length == entry.output_length) {
    bool new_flag = false;
    uint16_t received = entry.output_length;
    uint8_t iops = orvo::kIoxsBad;
    valid = true;
    if (pul->stack->output_get_data_and_iops(pul->api, entry.slot, entry.subslot, &new_flag, buffer, &received,
                                             &iops) != 0) {
      // Nothing received yet (or no longer): the buffer holds nothing new.
      iops = orvo::kIoxsBad;
      valid = false;
    } else if (received != entry.output_length) {
      pul_log(PUL_LOG_ERROR, "Wrong outputdata size written from PLC slot %hu subslot %u\n", entry.slot,
              unsigned{entry.subslot});
      valid = false;
    }
    report_ioxs_change("Provider Status (IOPS)", entry.iops, iops, entry);
    entry.iops = iops;
    if (iops != orvo::kIoxsGood) valid = false;
  } else {
    pul_log(PUL_LOG_ERROR, "Wrong output buffer configuration slot %hu subslot %u\n", entry.slot,
            unsigned{entry.subslot});
  }
  pul->callbacks.output_data_cb(pul->user, entry.slot, entry.subslot, entry.submodule_id, valid);
}

void tick(pul_t* pul, uint64_t now_us) {
  if (pul->callbacks.tick_cb != nullptr) pul->callbacks.tick_cb(pul->user, pul, now_us);
  if (pul->arep.load() == PUL_AREP_NONE) {
    pul->tick_anchor_us = 0;
    (void)pul->stack->periodic(now_us);
    pul_stop_ticks_when_idle(pul);
    return;
  }
  // One tick, or as many as have passed on the connection's tick grid since
  // the last one counted, when ticks were merged; a late exchange keeps the
  // remainder, so the exchanges stay on their grid instead of drifting by
  // every late tick. The grid's phase follows the earliest tick seen: a tick
  // that comes before its place moves the grid back to it.
  uint64_t ticks = 1;
  if (pul->tick_anchor_us == 0 || pul->tick_us == 0 || now_us < pul->tick_anchor_us) {
    pul->tick_anchor_us = now_us;
    pul->tick_index = 0;
  } else {
    const uint64_t next = pul->tick_index + 1;
    if (now_us < pul->tick_anchor_us + next * pul->tick_us && now_us > next * pul->tick_us) {
      pul->tick_anchor_us = now_us - next * pul->tick_us;
    }
    const uint64_t index = (now_us - pul->tick_anchor_us) / pul->tick_us;
    ticks = index > pul->tick_index ? index - pul->tick_index : 1;
    pul->tick_index = std::max(index, next);
  }
  pul->cycle_count = static_cast<uint32_t>(std::min<uint64_t>(pul->cycle_count + ticks, 2ull * pul->cycle_divider));
  if (pul->cycle_count < pul->cycle_divider) {
    (void)pul->stack->periodic(now_us);
    return;
  }
  pul->cycle_count = std::min(pul->cycle_count - pul->cycle_divider, pul->cycle_divider - 1);

  if (pul->callbacks.before_input_cb != nullptr) pul->callbacks.before_input_cb(pul->user, pul, now_us);
  for (pul_slot_t& slot : pul->slots) {
    for (pul_subslot_t& entry : slot.subslots) {
      if (entry.plugged) exchange_input(pul, entry);
    }
  }
  (void)pul->stack->periodic(now_us);
  for (pul_slot_t& slot : pul->slots) {
    for (pul_subslot_t& entry : slot.subslots) {
      if (entry.plugged) exchange_output(pul, entry);
    }
  }
  if (pul->callbacks.after_output_cb != nullptr) pul->callbacks.after_output_cb(pul->user, pul, now_us);
}

}  // namespace

uint32_t pul_first_event(uint32_t flags) {
  for (const uint32_t event : {PUL_EVENT_READY_FOR_DATA, PUL_EVENT_ALARM, PUL_EVENT_TIMER, PUL_EVENT_ABORT}) {
    if (flags & event) return event;
  }
  return 0;
}

void pul_handle_event(pul_t* pul, uint32_t event, uint64_t now_us) {
  if (event == PUL_EVENT_READY_FOR_DATA) {
    pul_log(PUL_LOG_DEBUG, "Application will signal that it is ready for data, for AREP %u.\n", pul->ready_arep);
    if (pul->stack->application_ready(pul->ready_arep) != 0) {
      pul_log(PUL_LOG_ERROR,
              "Error returned when application telling that it is ready for data. Have you set IOCS or IOPS for all "
              "subslots?\n");
    }
  } else if (event == PUL_EVENT_ALARM) {
    if (pul->stack->alarm_send_ack(pul->arep.load(), pul->alarm_arg) == 0) {
      pul_log(PUL_LOG_DEBUG, "Alarm ACK sent\n");
    } else {
      pul_log(PUL_LOG_DEBUG, "Error when sending alarm ACK.\n");
    }
  } else if (event == PUL_EVENT_TIMER) {
    tick(pul, now_us);
  } else if (event == PUL_EVENT_ABORT) {
    // The ABORT indication has ended its AR (live_arep). An `arep` that is
    // still live belongs to an AR that connected and was parameterised
    // after that ABORT: it keeps running. The exchange fails when PRMEND of
    // a new AR sets `arep` meanwhile.
    uint32_t current = pul->arep.load();
    if ((current != PUL_AREP_NONE && current == pul->live_arep.load()) ||
        !pul->arep.compare_exchange_strong(current, PUL_AREP_NONE)) {
      pul_log(PUL_LOG_DEBUG, "End of an earlier AR ignored, AREP %u runs\n", pul->arep.load());
      return;
    }
    pul->diag_allowed = true;
    pul->tick_anchor_us = 0;  // the next AR's ticks start a grid of their own
    pul_log(PUL_LOG_DEBUG, "Connection closed\n");
    pul_log(PUL_LOG_DEBUG, "Waiting for new PLC connect request\n\n");
    if (pul->callbacks.connection_closed_cb != nullptr) pul->callbacks.connection_closed_cb(pul->user);
  }
}
