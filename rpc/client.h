// The core's client side of the host link: the one call the core makes
// towards the host, the oneway event notification (service 2, method 1).
#pragma once

#include <atomic>
#include <cstdint>

#include "rpc/transport.h"

namespace vx::rpc {

class ArbitratedClient {
 public:
  // Called after every call with its status and the function id.
  using ErrorHandler = void (*)(Status status, uint32_t function_id);
  static constexpr uint32_t kNotifyEventsFunctionId = 1;

  ArbitratedClient(Transport& arbitrator, MessageBufferFactory& factory) : transport_(arbitrator), factory_(factory) {}

  void set_error_handler(ErrorHandler handler) { error_handler_.store(handler); }

  // Sends the notification with the next sequence number (the first is 1).
  Status notify_events();

 private:
  Transport& transport_;
  MessageBufferFactory& factory_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<ErrorHandler> error_handler_{nullptr};
};

}  // namespace vx::rpc
