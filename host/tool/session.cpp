/*
 * Drives the core through connecting, configuring and activating over a CoreLink, turning each
 * unanswered or refused call into a message for the user. bring_up is the step after each
 * (re)connect: it sets the event mask, reads the status, and configures, activates and writes
 * inputs only for a core not yet CONFIGURED. The Mailbox serves as the stop flag and as a sleep
 * that a stop cuts short while retrying.
 */
#include "host/tool/session.h"

#include <thread>

#include "host/tool/names.h"

namespace vexa::tool {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string slot_text(size_t s, const SlotDescription& slot) {
  return "slot " + std::to_string(s) + " " + quoted(slot.cfg.name);
}

// Empty when the call succeeded; else what went wrong with `what`.
std::optional<std::string> check(const std::optional<int32_t>& rc, const std::string& what) {
  if (!rc) return what + ": no reply from the core (link lost or time-out)";
  if (*rc != 0) return what + " refused with rc " + std::to_string(*rc) + "; the core's log gives the reason";
  return std::nullopt;
}

}  // namespace

bool connect_core(CoreLink& link, Mailbox& mailbox, std::chrono::milliseconds timeout) {
  // Short attempts, so that a stop request is seen while the core is not up.
  constexpr std::chrono::milliseconds kAttempt{500};
  // One deadline covers all attempts; each attempt gets at most 500 ms or what is left, so with
  // 1200 ms left the attempts get at most 500, then what remains after the first attempt and its
  // wait, and so on.
  const auto deadline = Mailbox::Clock::now() + timeout;
  // The stop flag is checked before every attempt, so a stop ends retrying within about one
  // attempt.
  for (int attempt = 0; attempt < 10000 && !mailbox.stop_requested(); ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Mailbox::Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (link.connect(std::min(left, kAttempt))) return true;
    // connect() may give up at once (refused); wait out the attempt's slot.
    mailbox.wait_until(std::min(deadline, Mailbox::Clock::now() + std::chrono::milliseconds(100)));
  }
  return false;
}

std::optional<std::string> configure_core(CoreLink& link, const Description& d) {
  // Only a refusal gets the hint appended; the no-reply text contains no "refused", so it is
  // returned unchanged.
  if (auto error = check(link.add_device(d.device), "add_device(" + quoted(d.device.name) + ")")) {
    // The usual cause: a device from an earlier run, which the core keeps.
    return *error + (error->find("refused") != std::string::npos
                         ? " (a core keeps the device it was given until it restarts)"
                         : "");
  }
  // Slots go in index order, and within each slot its inputs, outputs and then parameters, each
  // indexed by its position; the first error returns at once.
  for (size_t s = 0; s < d.slots.size(); ++s) {
    const SlotDescription& slot = d.slots[s];
    const auto index = static_cast<uint16_t>(s);
    if (auto error = check(link.add_slot(index, slot.cfg), "add_slot(" + slot_text(s, slot) + ")")) return error;
    for (size_t k = 0; k < slot.inputs.size(); ++k) {
      const std::string what = "add_input_signal(" + slot_text(s, slot) + ", signal " + std::to_string(k) + " " +
                               quoted(slot.inputs[k].name.value_or("")) + ")";
      if (auto error = check(link.add_input_signal(index, static_cast<uint16_t>(k), slot.inputs[k]), what)) {
        return error;
      }
    }
    for (size_t k = 0; k < slot.outputs.size(); ++k) {
      const std::string what = "add_output_signal(" + slot_text(s, slot) + ", signal " + std::to_string(k) + " " +
                               quoted(slot.outputs[k].name.value_or("")) + ")";
      if (auto error = check(link.add_output_signal(index, static_cast<uint16_t>(k), slot.outputs[k]), what)) {
        return error;
      }
    }
    for (size_t k = 0; k < slot.params.size(); ++k) {
      const std::string what = "add_param(" + slot_text(s, slot) + ", param " + std::to_string(k) + " " +
                               quoted(slot.params[k].name.value_or("")) + ")";
      if (auto error = check(link.add_param(index, static_cast<uint16_t>(k), slot.params[k]), what)) return error;
    }
  }
  // The bus configuration is optional and, when present, sent after every slot.
  if (d.bus) {
    if (auto error = check(link.add_bus_config(*d.bus), "add_bus_config")) return error;
  }
  return std::nullopt;
}

std::optional<std::string> activate_core(CoreLink& link, Mailbox& mailbox, const SessionTimes& times) {
  // A true result only means the request was sent; whether activation worked is judged by polling
  // the status below.
  if (!link.activate_config()) return "activate_config: could not be sent (link lost)";
  const auto deadline = Mailbox::Clock::now() + times.configured;
  uint32_t last = 0;
  // Each pass reads the status before checking the deadline and the stop flag, so even a zero
  // timeout makes one read.
  for (int poll = 0; poll < 100000; ++poll) {
    const auto status = link.get_status();
    if (!status) return "get_status: no reply from the core (link lost or time-out)";
    last = status->status;
    if (last & host::kStatusConfigured) return std::nullopt;
    if (Mailbox::Clock::now() >= deadline || mailbox.stop_requested()) break;
    // Notifications arriving meanwhile stay counted for the data cycle.
    std::this_thread::sleep_for(times.status_poll);
  }
  if (mailbox.stop_requested()) return "stopped while waiting for the core to activate";
  // last is the status from the final poll, printed by name.
  return "the core did not report CONFIGURED within " + std::to_string(times.configured.count()) +
         " ms after activation (status: " + status_text(last) +
         "); the core's log gives the reason (e.g. \"Failed to configure adapter\")";
}

void leave_core(CoreLink& link) {
  // Without a link there is no mask to clear and no disconnect to make.
  if (!link.connected()) return;
  (void)link.set_event_mask(0);  // a core that no longer answers is left all the same
  link.disconnect();
}

std::optional<std::string> bring_up(CoreLink& link, const Description& d, Mailbox& mailbox, const SessionTimes& times,
                                    bool activate, std::span<const uint8_t> inputs, bool& configured_before) {
  // The mask is set before anything else, so events are enabled during the configuring and
  // activating steps below.
  if (auto error = check(link.set_event_mask(kEventMask), "set_event_mask")) return error;
  const auto status = link.get_status();
  if (!status) return "get_status: no reply from the core (link lost or time-out)";
  // A core already CONFIGURED, e.g. one reached again after a reconnect, gets no configure, no
  // activate and no set_inputs here.
  configured_before = (status->status & host::kStatusConfigured) != 0;
  if (configured_before) return std::nullopt;
  if (auto error = configure_core(link, d)) return error;
  // Without activate, bring_up stops after configuring and writes no inputs.
  if (!activate) return std::nullopt;
  if (auto error = activate_core(link, mailbox, times)) return error;
  // The adapter runs now; the core asks for inputs only when a bus exchange
  // wants them, and it answers that exchange with what the image holds.
  if (!link.set_inputs(inputs)) return "set_inputs: could not be sent (link lost)";
  return std::nullopt;
}

}  // namespace vexa::tool
