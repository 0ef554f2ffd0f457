// vexa::host::Client — the host application's side of the link to the core.
//
// One client holds at most one TCP connection to the core. What the core
// sends is sorted as it is read: replies go to the call waiting for their
// sequence number, notifications (service 2, method 1) are counted and
// handed to the notification handler, anything else is dropped and counted.
// A two-way call reads from the connection itself until its reply has come;
// the connection's reader thread watches it while no call does, and runs
// the notification handler for every notification, whoever read it. When
// the connection drops, every waiting call fails at once and the client
// counts as disconnected until connect() or reconnect().
//
// Calls may be made from several threads at once. Two-way calls wait up to
// the call time-out (2 s unless set otherwise) and return std::nullopt on a
// time-out, a lost connection, or a reply that does not decode exactly.
// Oneway calls return whether the request was written.
//
// The notification handler runs on the reader thread: it may send oneway
// calls and may call disconnect(), but two-way calls made there fail at once
// (their reply could only be read by that same thread) and connect() and
// reconnect() are refused there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "host/methods.h"
#include "host/types.h"
#include "model/vx_model.h"
#include "rpc/rpc_status.h"

namespace vexa::host {

class Link;

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{2000};
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{2000};

  Client();
  ~Client();  // closes the connection and joins its reader thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connection. connect() closes any current connection first and keeps
  // trying until `timeout` has passed; reconnect() does the same with the
  // address of the last connect().
  bool connect(std::string_view host, uint16_t port = vx::rpc::kDefaultRpcPort,
               std::chrono::milliseconds timeout = kDefaultConnectTimeout);
  void disconnect();
  bool reconnect();
  bool connected() const;

  void set_call_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds call_timeout() const;
  // Sequence numbers run on across reconnects; the first request carries 1.
  void set_next_sequence(uint32_t sequence);
  uint32_t next_sequence() const;

  // Notifications. The count covers the client's whole life and grows after
  // the handler has returned. wait_notifications() returns true once the
  // count has reached `count`, false on time-out or when the connection is
  // down.
  void set_notification_handler(NotificationHandler handler);
  uint64_t notification_count() const;
  bool wait_notifications(uint64_t count, std::chrono::milliseconds timeout);
  LinkCounters counters() const;

  // Generic calls on the core service. invoke() returns the reply body after
  // its 8-byte header.
  std::optional<Bytes> invoke(uint8_t method, std::span<const uint8_t> args = {});
  std::optional<Bytes> invoke(Method method, std::span<const uint8_t> args = {}) {
    return invoke(method_id(method), args);
  }
  bool oneway(uint8_t method, std::span<const uint8_t> args = {});
  bool oneway(Method method, std::span<const uint8_t> args = {}) { return oneway(method_id(method), args); }
  // Writes `bytes` on the connection as they are (see host/raw_frames.h).
  bool send_raw(std::span<const uint8_t> bytes);

  // Core service: status, events, messages, watchdog.
  bool core_reset();
  std::optional<uint32_t> ping(uint32_t value);
  std::optional<int32_t> set_event_mask(uint32_t mask);
  std::optional<Events> get_events();
  std::optional<CoreStatus> get_status();
  std::optional<MessageReply> get_message();
  std::optional<int32_t> enable_watchdog(bool enable);
  std::optional<int32_t> reserved_call(std::span<const uint8_t> data);

  // Core service: configuration. The record is encoded before anything is
  // sent; one that does not fit a single message, or that the wire cannot
  // carry (a signal or parameter without a name, a bus configuration whose
  // member is not the one its bus type selects), yields std::nullopt and
  // nothing is sent. The list count fields of the bus configuration are not
  // sent: each list goes with its own size.
  std::optional<int32_t> add_device(const vx_device_cfg_t& device);
  std::optional<int32_t> add_slot(uint16_t slot, const vx_slot_cfg_t& config);
  std::optional<int32_t> add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t& config);
  std::optional<int32_t> add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t& config);
  std::optional<int32_t> add_param(uint16_t slot, uint16_t param, const vx_param_t& config);
  std::optional<int32_t> add_bus_config(const vx_busconf_t& config);

  // Core service: activation, process data, parameters, alarms.
  bool activate_config();
  std::optional<Bytes> get_outputs();
  bool set_inputs(std::span<const uint8_t> image);
  std::optional<WrittenParam> get_written_param();
  std::optional<int32_t> set_param(uint16_t slot, uint16_t param, std::span<const uint8_t> value);
  std::optional<ParamValue> get_param(uint16_t slot, uint16_t param);
  std::optional<int32_t> add_alarm(uint16_t slot, const Alarm& alarm);
  std::optional<int32_t> remove_alarm(uint16_t slot, const Alarm& alarm);

 private:
  std::unique_ptr<Link> link_;
};

}  // namespace vexa::host
