// The network side of the CC-Link IE Field Basic master: SLMP requests
// (broadcast node search and IP address setting, unicast commands) and the
// cyclic exchange with one slave at a fixed period, over UDP on one local
// interface. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ccm_frames.h"
#include "platform/plat_net.h"

namespace vexa::ccm {

struct LocalInterface {
  std::string name;
  uint32_t index = 0;
  uint32_t ip = 0;
  uint32_t netmask = 0;
  Mac mac{};
};

// The named interface, or (empty name) the first interface that is up, is
// not loopback and has an IPv4 address. nullopt with `error` set otherwise.
std::optional<LocalInterface> find_interface(const std::string& name, std::string* error);

class SlmpClient {
 public:
  static std::optional<SlmpClient> open(const LocalInterface& iface, std::string* error);

  // Broadcasts a node search and collects the answers that arrive within
  // `window` (devices answer up to 1023 ms late). Answers to another
  // requester or serial are skipped.
  std::vector<NodeInfo> node_search(std::chrono::milliseconds window, std::string* error);

  // Broadcasts an IP address setting for `target` and waits up to `timeout`
  // for its answer. nullopt with `error` when nothing came.
  std::optional<SetIpAnswer> set_ip(const Mac& target, uint32_t new_ip, uint32_t new_netmask,
                                    std::chrono::milliseconds timeout, std::string* error);

  // Sends a request built by `build(serial)` to device:port and waits up to
  // `timeout` for the answer carrying the same serial from that device.
  std::optional<SlmpAnswer> call(uint32_t device_ip, uint16_t port, const std::function<Bytes(uint16_t)>& build,
                                 std::chrono::milliseconds timeout, std::string* error);

  const LocalInterface& iface() const { return iface_; }

 private:
  SlmpClient(LocalInterface iface, plat::UdpSocket socket) : iface_(std::move(iface)), socket_(std::move(socket)) {}
  bool send_broadcast(const Bytes& frame, std::string* error);
  // The next datagram before `deadline_ns` (steady clock), or nullopt.
  std::optional<Bytes> receive_until(uint64_t deadline_ns, plat::DatagramInfo* info);

  LocalInterface iface_;
  plat::UdpSocket socket_;
  uint16_t serial_ = 1;
};

struct CyclicOptions {
  uint32_t target = 0;        // the slave's address
  uint16_t port = kCyclicPort;  // the slave's cyclic port
  uint32_t master_ip = 0;       // our address (sent and bound to); 0: the interface's
  uint16_t stations = 1;      // stations the slave occupies (m)
  uint16_t total = 0;         // stations of the master (n); 0: = first + m - 1
  uint16_t first = 1;         // the slave's first station (1-based)
  std::chrono::microseconds period{10000};
  uint32_t count = 0;                     // requests to send; 0: by duration
  std::chrono::milliseconds duration{0};  // used when count is 0
  uint16_t protocol_version = 2;
  uint16_t notification = 0x0001;
  uint8_t group = 1;
  uint16_t timeout_ms = 500;
  uint16_t timeout_count = 3;
  uint16_t parameter_id = 1;
  Bytes ry;   // 8 * m bytes, the slave's stations first station first
  Bytes rww;  // 64 * m bytes
  // Ends the run early when it becomes true (a signal handler may set it).
  const std::atomic<bool>* stop = nullptr;
};

struct CyclicStats {
  uint64_t sent = 0;
  uint64_t answered = 0;  // valid responses to one of our requests
  uint64_t late = 0;      // of those: arrived after the next request was due
  uint64_t missed = 0;    // requests never answered
  uint64_t refused = 0;   // responses with a cyclic end code other than 0
  uint64_t invalid = 0;   // datagrams that were no valid response
  uint64_t send_errors = 0;
  std::vector<uint32_t> delays_us;  // request -> response of every answered request
  // Median and 99th percentile of delays_us (0 without any).
  uint32_t median_us() const;
  uint32_t p99_us() const;
};

// One decoded response with its delay; `late` as in CyclicStats.
using ResponseHandler = std::function<void(const CyclicResponse&, uint32_t delay_us, bool late)>;

// Runs the cyclic exchange. The master's IP is the interface's unless
// options.master_ip names another local address. Before the
// first normal response the slave's stations are sent as not yet in data
// exchange (so that the slave does not take them for a duplicate); after it,
// as in data exchange, until no normal response has come for the link
// time-out (then as at the start). Returns nullopt (with `error`) when it
// cannot start.
std::optional<CyclicStats> run_cyclic(const LocalInterface& iface, const CyclicOptions& options,
                                      const ResponseHandler& on_response, std::string* error);

}  // namespace vexa::ccm
