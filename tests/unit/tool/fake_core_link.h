// A scripted stand-in for the core behind the CoreLink interface: records
// every call as text and answers from the script. Single-threaded: the
// tests call it from their own thread only.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/tool/core_link.h"

namespace vexa::tool::test {

class FakeCoreLink : public CoreLink {
 public:
  // ---- script ----
  uint32_t status = host::kStatusConnected;
  std::deque<uint32_t> events;        // answers of get_events, oldest first
  uint32_t events_when_empty = 0;
  std::deque<host::Message> messages;  // the core's message queue
  std::deque<host::WrittenParam> written;
  host::Bytes outputs;
  std::string refuse;                  // a call (as recorded) answered with rc -1
  std::string unanswered;              // a call answered with no reply
  bool connect_succeeds = true;
  std::deque<bool> connect_results;    // answers of connect, oldest first; then connect_succeeds
  bool activation_configures = true;   // activate_config sets CONFIGURED
  // Runs after every get_events; may change the script (drop the link...).
  std::function<void(FakeCoreLink&)> after_get_events;

  // ---- what happened ----
  std::vector<std::string> calls;
  std::vector<host::Bytes> inputs_written;
  bool link_up = false;

  size_t count(const std::string& call) const;
  // Calls from the first one starting with `prefix`, or empty.
  std::vector<std::string> calls_from(const std::string& prefix) const;

  // ---- CoreLink ----
  bool connect(std::chrono::milliseconds timeout) override;
  bool connected() const override { return link_up; }
  void disconnect() override;
  void set_notification_handler(std::function<void()> handler) override { handler_ = std::move(handler); }
  std::optional<int32_t> set_event_mask(uint32_t mask) override;
  std::optional<int32_t> add_device(const vx_device_cfg_t& device) override;
  std::optional<int32_t> add_slot(uint16_t slot, const vx_slot_cfg_t& cfg) override;
  std::optional<int32_t> add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) override;
  std::optional<int32_t> add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) override;
  std::optional<int32_t> add_param(uint16_t slot, uint16_t param, const vx_param_t& record) override;
  std::optional<int32_t> add_bus_config(const vx_busconf_t& bus) override;
  bool activate_config() override;
  std::optional<host::CoreStatus> get_status() override;
  std::optional<host::Events> get_events() override;
  std::optional<host::MessageReply> get_message() override;
  std::optional<host::WrittenParam> get_written_param() override;
  std::optional<host::Bytes> get_outputs() override;
  bool set_inputs(std::span<const uint8_t> image) override;

 private:
  // Records `call`; false when the link is down.
  bool record(const std::string& call);
  std::optional<int32_t> rc(const std::string& call);

  std::function<void()> handler_;
};

}  // namespace vexa::tool::test
