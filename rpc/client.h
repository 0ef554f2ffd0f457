// The core's client side of the host link: the one call the core makes
// towards the host, the oneway event notification (service 2, method 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rpc/transport.h"

namespace vx::rpc {

class ArbitratedClient {
 public:
  // Called after every call with its status and the function id.
  using ErrorHandler = void (*)(Status status, uint32_t function_id);
  static constexpr uint32_t kNotifyEventsFunctionId = 1;

  explicit ArbitratedClient(Transport& arbitrator) : transport_(arbitrator) {}

  void set_error_handler(ErrorHandler handler) { error_handler_.store(handler); }

  // Sends the notification with the next sequence number (the first is 1).
  // Allocates nothing: it runs on the adapters' cyclic threads.
  Status notify_events();

 private:
  Transport& transport_;
  // The one buffer of every notification, built and sent under its lock
  // (the transport serialises the sends anyway).
  std::mutex buffer_mutex_;
  MessageBuffer buffer_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<ErrorHandler> error_handler_{nullptr};
};

}  // namespace vx::rpc
