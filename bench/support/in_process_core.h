// The core's host link (vx::HostLink, as vexa-core runs it) inside a
// benchmark: its connection loop on a thread of its own over a TCP transport
// on a free port of 127.0.0.1, with the model and adapters of this program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/link.h"
#include "core/vx_core.h"
#include "rpc/tcp_transport.h"

namespace vexa::bench {

class InProcessCore {
 public:
  InProcessCore();
  ~InProcessCore();
  InProcessCore(const InProcessCore&) = delete;
  InProcessCore& operator=(const InProcessCore&) = delete;

  // Opens the transport and starts the loop; false when no listening socket
  // appeared. With `notifier`, this link's client carries the core's
  // notifications (only one link may) and the core calls `notifier` for each.
  bool start(vx::CoreState::Notifier notifier);
  uint16_t port() const { return port_; }
  // Ends the loop and closes the transport; the host is lost.
  void stop();

  // Notifications that failed to reach the host, over all links.
  static uint64_t notify_errors() { return notify_errors_.load(); }

 private:
  static void count_notify_error(vx::rpc::Status status, uint32_t function_id);
  static inline std::atomic<uint64_t> notify_errors_{0};

  vx::rpc::TcpTransport transport_{"127.0.0.1", 0};
  std::unique_ptr<vx::HostLink> link_;
  std::thread thread_;
  bool notifies_ = false;
  bool stopped_ = false;
  uint16_t port_ = 0;
};

}  // namespace vexa::bench
