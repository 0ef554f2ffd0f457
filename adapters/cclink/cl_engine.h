// The state of the CC-Link IE Field Basic slave engine, shared by its cyclic
// side (cl_slave.cpp) and its SLMP side (cl_slmp.cpp). Not for users: they
// see cl_slave.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "adapters/cclink/cl_frames.h"
#include "adapters/cclink/cl_slave.h"
#include "adapters/cclink/cl_wire.h"

namespace cl {

constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kErrorHoldNs = 1000 * kNsPerMs;
constexpr uint64_t kWriteWindowNs = 10000 * kNsPerMs;

// A one-shot timer on the engine's time. It counts as expired from its
// deadline on.
struct Timer {
  bool running = false;
  uint64_t deadline_ns = 0;

  void start(uint64_t now_ns, uint64_t period_ns) {
    running = true;
    deadline_ns = now_ns + period_ns;
  }
  void stop() { running = false; }
  bool expired(uint64_t now_ns) const { return running && now_ns >= deadline_ns; }
  bool active(uint64_t now_ns) const { return running && now_ns < deadline_ns; }
};

struct MasterRecord {
  uint32_t ip = 0;
  uint8_t group = 0;
  uint16_t parameter_id = 0;
  uint16_t timeout_value = 0;
  uint16_t timeout_count = 0;
  uint16_t total_stations = 0;
  uint16_t protocol_version = 0;
  std::array<uint8_t, 8> clock{};
  uint16_t first_station = 0;
};

struct MasterStateValues {
  bool connected = false;
  uint16_t protocol_version = 0;
  uint16_t notification_bits = 0;
  bool operator==(const MasterStateValues&) const = default;
};

// The datagram being handled and what its arrival interface says.
struct Arrival {
  const cl_datagram_t* datagram = nullptr;
  cl_netif_info_t netif;
};

struct PendingSearchAnswer {
  std::array<uint8_t, 6> requester_mac_wire{};  // as received (last octet first)
  uint32_t requester_ip = 0;
  uint16_t requester_port = 0;
  uint16_t serial = 0;
  uint32_t local_ip = 0;
  uint32_t netmask = 0;
  std::array<uint8_t, 6> own_mac{};  // usual order
  uint32_t ifindex = 0;
};

struct PendingIpChange {
  bool running = false;
  cl_ip_change_t change;
  std::array<uint8_t, 6> requester_mac{};  // usual order
  uint32_t requester_ip = 0;
  uint16_t requester_port = 0;
  uint16_t serial = 0;
  uint32_t local_ip = 0;
  std::array<uint8_t, 6> own_mac{};
};

constexpr size_t kOutboxSlots = 4;

}  // namespace cl

struct cl_slave_t {
  cl_slave_cfg_t cfg;
  cl_netif_t* netif = nullptr;
  cl_state_t state = CL_STATE_INIT;

  // Cyclic side.
  cl::MasterRecord master;
  cl::Timer link_timer;
  uint64_t link_period_ns = 0;
  cl::MasterStateValues last_master_state;
  uint16_t slave_error_code = 0;
  uint16_t slave_app_status = 1;
  uint32_t slave_local_info = 0;
  // RY of the occupied stations (room for 4), then RWw (room for 4).
  std::array<uint8_t, cl::kRyBytes * cl::kMaxOccupied + cl::kRwwBytes * cl::kMaxOccupied> received{};
  std::array<uint8_t, cl::rsp::kMaxFrame> data_frame{};
  std::array<uint8_t, cl::rsp::kMaxFrame> empty_frame{};
  // Error-report hold.
  cl::Timer hold_timer;
  bool have_last_error = false;
  cl_error_t last_error = CL_ERROR_SLAVE_DUPLICATION;

  // Context of the cyclic request being dispatched.
  const cl::CyclicRequest* request = nullptr;
  const cl::Arrival* arrival = nullptr;
  uint64_t now_ns = 0;

  // SLMP side.
  cl::PendingSearchAnswer search;
  cl::Timer search_timer;
  bool window_open = false;
  cl::Timer window_timer;
  cl::PendingIpChange ip_change;
  bool ip_change_issued = false;  // in this call's output

  // Datagrams to send from this call.
  std::array<cl_send_t, cl::kOutboxSlots> sends{};
  std::array<std::array<uint8_t, cl::kMaxDatagram>, cl::kOutboxSlots> send_buffers{};
  size_t send_count = 0;
};

namespace cl {

// A slot for one datagram to send (null when this call's slots are used up,
// which the handlers' shape rules out). `size` bytes of `buffer` are sent.
uint8_t* add_send(cl_slave_t& e, uint32_t from_ip, uint16_t from_port, uint32_t ifindex, uint32_t to_ip,
                  uint16_t to_port, size_t size);

// SLMP side (cl_slmp.cpp).
void slmp_timers(cl_slave_t& e, uint64_t now_ns);
void slmp_deliver(cl_slave_t& e, const cl_datagram_t& d, uint64_t now_ns);
void slmp_ip_change_done(cl_slave_t& e, bool ok);

}  // namespace cl
