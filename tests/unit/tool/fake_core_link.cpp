/*
 * Test double for CoreLink that logs each call as a line of text in `calls` and answers from the
 * public script fields. Most calls go through record, which logs the call and then reports failure
 * while link_up is false, so a dropped link turns every later reply into nullopt or false while
 * the attempts stay visible. rc turns the recorded text into a return code: no reply for
 * `unanswered`, -1 for `refuse` and 0 otherwise, so a test picks one failing call by its exact
 * text, such as "add_slot 1". Scripted queues are consumed front first, and connect is the only
 * call that brings link_up back.
 */
#include "fake_core_link.h"

#include <algorithm>

namespace vexa::tool::test {

// Counts exact matches only, so the text must include any arguments, e.g. "add_slot 0".
size_t FakeCoreLink::count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

std::vector<std::string> FakeCoreLink::calls_from(const std::string& prefix) const {
  // rfind with position 0 is a starts-with test; with no match the iterator is end and the result
  // is empty.
  const auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  return {it, calls.end()};
}

bool FakeCoreLink::record(const std::string& call) {
  calls.push_back(call);
  // The call is logged even when the link is down, so tests can see attempts made over a dead
  // link.
  return link_up;
}

std::optional<int32_t> FakeCoreLink::rc(const std::string& call) {
  // A down link outranks the script, and `unanswered` is matched against the full text with its
  // arguments.
  if (!record(call) || call == unanswered) return std::nullopt;
  return call == refuse ? -1 : 0;
}

bool FakeCoreLink::connect(std::chrono::milliseconds) {
  calls.push_back("connect");
  // While connect_results has entries they override connect_succeeds, e.g. {false, true} makes the
  // first two connects fail and then succeed, and later ones fall back to connect_succeeds.
  link_up = connect_succeeds;
  if (!connect_results.empty()) {
    link_up = connect_results.front();
    connect_results.pop_front();
  }
  // A successful connect ORs in the connected bit so get_status reports it.
  if (link_up) status |= host::kStatusConnected;
  return link_up;
}

void FakeCoreLink::disconnect() {
  calls.push_back("disconnect");
  // Logged directly rather than through record; every recorded call after this gets no reply until
  // connect succeeds.
  link_up = false;
}

std::optional<int32_t> FakeCoreLink::set_event_mask(uint32_t mask) { return rc("set_event_mask " + std::to_string(mask)); }
std::optional<int32_t> FakeCoreLink::add_device(const vx_device_cfg_t& d) {
  return rc("add_device " + d.name + " " + std::to_string(d.n_slots));
}
std::optional<int32_t> FakeCoreLink::add_slot(uint16_t slot, const vx_slot_cfg_t&) {
  return rc("add_slot " + std::to_string(slot));
}
std::optional<int32_t> FakeCoreLink::add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t&) {
  return rc("add_input_signal " + std::to_string(slot) + " " + std::to_string(signal));
}
std::optional<int32_t> FakeCoreLink::add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t&) {
  return rc("add_output_signal " + std::to_string(slot) + " " + std::to_string(signal));
}
std::optional<int32_t> FakeCoreLink::add_param(uint16_t slot, uint16_t param, const vx_param_t&) {
  return rc("add_param " + std::to_string(slot) + " " + std::to_string(param));
}
std::optional<int32_t> FakeCoreLink::add_bus_config(const vx_busconf_t& bus) {
  return rc("add_bus_config " + std::to_string(bus.bustype));
}

bool FakeCoreLink::activate_config() {
  if (!record("activate_config")) return false;
  // With activation_configures false, activation still reports success but the status keeps no
  // configured bit.
  if (activation_configures) status |= host::kStatusConfigured;
  return true;
}

std::optional<host::CoreStatus> FakeCoreLink::get_status() {
  if (!record("get_status")) return std::nullopt;
  return host::CoreStatus{status, 0};
}

std::optional<host::Events> FakeCoreLink::get_events() {
  if (!record("get_events")) return std::nullopt;
  // The events queue is used first, then events_when_empty for every later call.
  uint32_t e = events_when_empty;
  if (!events.empty()) {
    e = events.front();
    events.pop_front();
  }
  // The hook runs after this reply is chosen, so a change it makes, such as dropping the link,
  // only affects later calls.
  if (after_get_events) after_get_events(*this);
  return host::Events{e, 0};
}

std::optional<host::MessageReply> FakeCoreLink::get_message() {
  if (!record("get_message")) return std::nullopt;
  // An empty queue answers with a count of -1; otherwise the count is how many messages remain
  // after this one.
  if (messages.empty()) return host::MessageReply{{0, 0}, -1};
  const host::Message m = messages.front();
  messages.pop_front();
  return host::MessageReply{m, static_cast<int32_t>(messages.size())};
}

std::optional<host::WrittenParam> FakeCoreLink::get_written_param() {
  if (!record("get_written_param")) return std::nullopt;
  // An empty queue answers with a fixed placeholder and -1.
  if (written.empty()) return host::WrittenParam{0xFFFF, 0xFFFF, {}, -1};
  host::WrittenParam w = written.front();
  written.pop_front();
  return w;
}

std::optional<host::Bytes> FakeCoreLink::get_outputs() {
  if (!record("get_outputs")) return std::nullopt;
  // The same scripted bytes come back on every call; nothing is consumed.
  return outputs;
}

bool FakeCoreLink::set_inputs(std::span<const uint8_t> image) {
  if (!record("set_inputs")) return false;
  // Each written image is copied so tests can inspect every cycle's input image afterwards.
  inputs_written.emplace_back(image.begin(), image.end());
  return true;
}

}  // namespace vexa::tool::test
