// What the tool needs of the core, as one interface: the client library
// behind it in the tool, a scripted fake in the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/types.h"
#include "model/vx_model.h"

namespace vexa::tool {

class CoreLink {
 public:
  virtual ~CoreLink() = default;

  // Connects to the link's address, trying until `timeout` has passed.
  virtual bool connect(std::chrono::milliseconds timeout) = 0;
  virtual bool connected() const = 0;
  // Closes the connection (nothing happens when there is none).
  virtual void disconnect() = 0;
  // Runs on the link's reader thread for every notification; it must only
  // hand the news over (two-way calls cannot be made there).
  virtual void set_notification_handler(std::function<void()> handler) = 0;

  virtual std::optional<int32_t> set_event_mask(uint32_t mask) = 0;
  virtual std::optional<int32_t> add_device(const vx_device_cfg_t& device) = 0;
  virtual std::optional<int32_t> add_slot(uint16_t slot, const vx_slot_cfg_t& cfg) = 0;
  virtual std::optional<int32_t> add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) = 0;
  virtual std::optional<int32_t> add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) = 0;
  virtual std::optional<int32_t> add_param(uint16_t slot, uint16_t param, const vx_param_t& record) = 0;
  virtual std::optional<int32_t> add_bus_config(const vx_busconf_t& bus) = 0;
  virtual bool activate_config() = 0;

  virtual std::optional<host::CoreStatus> get_status() = 0;
  virtual std::optional<host::Events> get_events() = 0;
  virtual std::optional<host::MessageReply> get_message() = 0;
  virtual std::optional<host::WrittenParam> get_written_param() = 0;
  virtual std::optional<host::Bytes> get_outputs() = 0;
  virtual bool set_inputs(std::span<const uint8_t> image) = 0;
};

// The core at `host`:`port`, through vexa::host::Client.
std::unique_ptr<CoreLink> make_client_link(std::string host, uint16_t port);

}  // namespace vexa::tool
