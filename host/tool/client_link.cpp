// CoreLink over the host client library.
#include "host/client.h"
#include "host/tool/core_link.h"

namespace vexa::tool {
namespace {

// Adapts host::Client to CoreLink. Each call forwards to client_ unchanged, so results, timeouts
// and failure meanings are the client library's.
class ClientLink final : public CoreLink {
 public:
  // Keeps the address, so each connect(), including the reconnects DataCycle makes after a lost
  // link, dials the same host and port.
  ClientLink(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  bool connect(std::chrono::milliseconds timeout) override { return client_.connect(host_, port_, timeout); }
  bool connected() const override { return client_.connected(); }
  void disconnect() override { client_.disconnect(); }
  void set_notification_handler(std::function<void()> handler) override {
    // The client's handler receives a uint32_t that the tool's handler does not take. It is
    // dropped, so the handler learns only that something arrived and the receiver fetches the
    // events itself. The lambda owns the moved handler.
    client_.set_notification_handler([handler = std::move(handler)](uint32_t) { handler(); });
  }

  std::optional<int32_t> set_event_mask(uint32_t mask) override { return client_.set_event_mask(mask); }
  std::optional<int32_t> add_device(const vx_device_cfg_t& device) override { return client_.add_device(device); }
  std::optional<int32_t> add_slot(uint16_t slot, const vx_slot_cfg_t& cfg) override {
    return client_.add_slot(slot, cfg);
  }
  std::optional<int32_t> add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) override {
    return client_.add_input_signal(slot, signal, record);
  }
  std::optional<int32_t> add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t& record) override {
    return client_.add_output_signal(slot, signal, record);
  }
  std::optional<int32_t> add_param(uint16_t slot, uint16_t param, const vx_param_t& record) override {
    return client_.add_param(slot, param, record);
  }
  std::optional<int32_t> add_bus_config(const vx_busconf_t& bus) override { return client_.add_bus_config(bus); }
  bool activate_config() override { return client_.activate_config(); }

  std::optional<host::CoreStatus> get_status() override { return client_.get_status(); }
  std::optional<host::Events> get_events() override { return client_.get_events(); }
  std::optional<host::MessageReply> get_message() override { return client_.get_message(); }
  std::optional<host::WrittenParam> get_written_param() override { return client_.get_written_param(); }
  std::optional<host::Bytes> get_outputs() override { return client_.get_outputs(); }
  bool set_inputs(std::span<const uint8_t> image) override { return client_.set_inputs(image); }

 private:
  std::string host_;
  uint16_t port_;
  host::Client client_;
};

}  // namespace

// The concrete type stays in this file's anonymous namespace, so callers only ever hold it as a
// CoreLink.
std::unique_ptr<CoreLink> make_client_link(std::string host, uint16_t port) {
  return std::make_unique<ClientLink>(std::move(host), port);
}

}  // namespace vexa::tool
