// CC-Link IE Field Basic slave: the cyclic link with one master (UDP 61450)
// and SLMP management (node search, IP address setting, device information,
// parameter access; UDP 61451 and 45237), as one engine without I/O.
//
// The engine owns no socket, thread or clock. Its shell receives datagrams
// and hands each one to cl_slave_deliver() with its arrival details and the
// time; it calls cl_slave_periodic() about every millisecond (or at
// cl_slave_output_t::next_deadline_ns) for the timers. Both return the
// datagrams to send (source, destination, bytes), valid until the next call
// into the engine. Every callback of cl_slave_cfg_t runs inside those calls,
// on the caller's thread.
//
// A shell may deliver a datagram the moment it arrives (the answer goes out
// at once) or read at most one per socket on each 1 ms tick and deliver them
// before calling cl_slave_periodic(); the protocol behaves the same either
// way: a delivery first serves the management timers that are due, the link
// time-out is looked at only by cl_slave_periodic(), and a timer counts as
// expired from its deadline on.
//
// Changing the interface address takes a while, so the engine does not do
// it: an accepted IP address setting request comes back as
// cl_slave_output_t::ip_change; the shell carries it out off the engine's
// thread if it likes and reports the result with cl_slave_ip_change_done(),
// which sends the answer. Cyclic exchange goes on meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

constexpr uint16_t CL_CYCLIC_PORT = 61450;
constexpr uint16_t CL_SLMP_PORT = 61451;
constexpr uint16_t CL_SLMP_ALT_PORT = 45237;

enum cl_state_t : uint8_t {
  CL_STATE_INIT = 0,         // before start
  CL_STATE_WAIT_MASTER = 1,  // no master accepted
  CL_STATE_CYCLIC = 2,       // exchanging data with one master
};

enum cl_event_t : uint8_t {
  CL_EVENT_NONE = 0,
  CL_EVENT_START = 1,
  CL_EVENT_NEW_MASTER = 2,
  CL_EVENT_CYCLIC_REQUEST = 3,
  CL_EVENT_OTHER_MASTER = 4,
  CL_EVENT_WRONG_STATION_COUNT = 5,
  CL_EVENT_LINK_TIMEOUT = 7,
};

enum cl_error_t : uint8_t {
  CL_ERROR_SLAVE_DUPLICATION = 0,      // info 0, value 0
  CL_ERROR_MASTER_DUPLICATION = 1,     // info = the other master's IP
  CL_ERROR_WRONG_NUMBER_OCCUPIED = 2,  // value = the station count the master assigned
};

struct cl_slave_t;

// Callbacks into the engine's user (the CC-Link adapter). Each may be null;
// each receives the engine and cfg.cb_arg first. IP addresses are host-order
// 32-bit values (192.168.0.10 == 0xC0A8000A); MAC addresses are 6 bytes in
// the usual order.
struct cl_slave_cfg_t {
  uint16_t vendor_code = 0;    // in every cyclic response and node search answer
  uint32_t model_code = 0;     // likewise
  uint16_t equipment_ver = 0;  // likewise
  uint16_t num_occupied_stations = 1;  // 1 to 4
  bool ip_setting_allowed = false;     // SLMP IP address setting may change the interface address
  void* cb_arg = nullptr;

  // After each state change.
  void (*state_ind)(cl_slave_t* engine, void* arg, cl_state_t state) = nullptr;
  // A link error; repeats of one type are passed once per burst (a second
  // report of the same type within 1 s of the previous report is held back).
  void (*error_ind)(cl_slave_t* engine, void* arg, cl_error_t type, uint32_t info, uint16_t value) = nullptr;
  // A master was accepted.
  void (*connect_ind)(cl_slave_t* engine, void* arg, uint32_t master_ip, uint16_t group, uint16_t first_station) =
      nullptr;
  // The cyclic state was left.
  void (*disconnect_ind)(cl_slave_t* engine, void* arg) = nullptr;
  // The run state of the master: called whenever connected, the protocol
  // version or the notification bits differ from the previous call.
  // `running` is bit 0 of the bits (false when not connected);
  // `stopped_by_error` is bit 1, for protocol version 2 and while bit 0 is clear.
  void (*master_state_ind)(cl_slave_t* engine, void* arg, bool connected, bool running, bool stopped_by_error,
                           uint16_t protocol_version, uint16_t notification_bits) = nullptr;
  // A cyclic request for this slave was taken over: read RY/RWw
  // (cl_slave_ry_area, cl_slave_rww_area) and fill RX/RWr (cl_slave_rx_area,
  // cl_slave_rwr_area) for the response that follows.
  void (*cyclic_ind)(cl_slave_t* engine, void* arg) = nullptr;
  // The normal response to that request is in the output of this call.
  void (*cyclic_done_ind)(cl_slave_t* engine, void* arg) = nullptr;

  // A valid node search arrived.
  void (*node_search_ind)(cl_slave_t* engine, void* arg, const uint8_t* requester_mac, uint32_t requester_ip) =
      nullptr;
  // An IP address setting request addressed to this device was answered;
  // `done` = allowed and the address was changed.
  void (*set_ip_ind)(cl_slave_t* engine, void* arg, const uint8_t* requester_mac, uint32_t requester_ip,
                     uint32_t new_ip, uint32_t new_netmask, bool allowed, bool done) = nullptr;

  // Parameters, by 16-bit id. param_size_cb returns 0 and fills the size in
  // bytes and whether the parameter may be written, or non-zero for an
  // unknown id. param_read_cb copies `size` bytes to `dst`; param_write_cb
  // stores `size` bytes from `src`; both return 0, or non-zero on failure.
  // Reading needs param_size_cb and param_read_cb, writing param_size_cb and
  // param_write_cb; without them the bus is told that parameter access is
  // not available.
  int (*param_size_cb)(cl_slave_t* engine, void* arg, uint16_t id, uint16_t* size, bool* writable) = nullptr;
  int (*param_read_cb)(cl_slave_t* engine, void* arg, uint16_t id, uint8_t* dst) = nullptr;
  int (*param_write_cb)(cl_slave_t* engine, void* arg, uint16_t id, uint16_t size, const uint8_t* src) = nullptr;
  // A write window was opened / closed by a write end command (`flag` false
  // for 0x0E36, true for 0x0E3A; not called when the window times out).
  void (*param_write_start_ind)(cl_slave_t* engine, void* arg) = nullptr;
  void (*param_write_end_ind)(cl_slave_t* engine, void* arg, bool flag) = nullptr;

  // Local address the shell binds the cyclic socket to; 0 = all interfaces.
  // When not 0 it must be below 0xDFFFFFFF.
  uint32_t ip_addr = 0;
  // SLMP broadcast answers go to the subnet's broadcast address instead of
  // 255.255.255.255.
  bool use_directed_broadcast = false;
};

// What the engine needs to know about a network interface.
struct cl_netif_info_t {
  char name[16] = {};     // interface name, NUL-terminated
  uint32_t ipv4 = 0;      // first IPv4 unicast address; 0 when it has none
  uint32_t netmask = 0;   // of that address (from its prefix length)
  uint32_t gateway = 0;   // first default gateway through the interface; 0 when none
  uint8_t mac[6] = {};    // usual order
  bool has_mac = false;
};

// The network interfaces, as the engine sees them. The real implementation
// reads them from the kernel (rtnetlink); tests fake them. Called for every
// datagram, on the engine's thread: keep it cheap (a cache refreshed on
// netlink notifications, say).
class cl_netif_t {
 public:
  virtual ~cl_netif_t() = default;
  // False when `ifindex` names no interface.
  virtual bool lookup(uint32_t ifindex, cl_netif_info_t* info) = 0;
};

// An address change asked for by an accepted IP address setting request.
// Carry it out on interface `ifindex` as: delete `old_ip`/`old_netmask`
// (when old_ip is not 0), add `new_ip` with the prefix length of
// `new_netmask`, and, when `gateway` is not 0, put the default route via
// `gateway` back if deleting the address took it. Use rtnetlink (or ioctl);
// never a shell command built from these values. Then call
// cl_slave_ip_change_done() with the result.
struct cl_ip_change_t {
  uint32_t ifindex = 0;
  char ifname[16] = {};
  uint32_t old_ip = 0;
  uint32_t old_netmask = 0;
  uint32_t new_ip = 0;
  uint32_t new_netmask = 0;
  uint32_t gateway = 0;
};

// A received datagram.
struct cl_datagram_t {
  uint16_t port = 0;          // local port it arrived on: CL_CYCLIC_PORT, CL_SLMP_PORT or CL_SLMP_ALT_PORT
  uint32_t source_ip = 0;
  uint16_t source_port = 0;
  uint32_t destination = 0;   // the address it was sent to
  uint32_t ifindex = 0;       // interface it arrived on
  std::span<const uint8_t> data;
};

// A datagram to send: from local address `from_ip` (0: any) and port
// `from_port` (the cyclic socket for CL_CYCLIC_PORT; for the SLMP ports a
// socket bound to that address and port for this send), out of interface
// `ifindex`, to `to_ip`:`to_port` (255.255.255.255 or a subnet broadcast for
// node search and IP setting answers).
struct cl_send_t {
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
  uint32_t ifindex = 0;
  uint32_t to_ip = 0;
  uint16_t to_port = 0;
  std::span<const uint8_t> data;
};

// The result of a call into the engine; valid until the next call.
struct cl_slave_output_t {
  std::span<const cl_send_t> sends;
  const cl_ip_change_t* ip_change = nullptr;  // set once per accepted IP address setting
  uint64_t next_deadline_ns = UINT64_MAX;     // when cl_slave_periodic() must run at the latest
};

struct cl_slave_deleter {
  void operator()(cl_slave_t* engine) const;
};
using cl_slave_ptr = std::unique_ptr<cl_slave_t, cl_slave_deleter>;

// Checks and copies `cfg` and starts the engine (state CL_STATE_WAIT_MASTER);
// null when the configuration is refused (num_occupied_stations outside
// 1..4, ip_addr at or above 0xDFFFFFFF). `netif` must outlive the engine.
// Nothing is allocated after this.
cl_slave_ptr cl_slave_init(const cl_slave_cfg_t& cfg, cl_netif_t& netif, uint64_t now_ns);

// Handles one datagram received at `now_ns`.
cl_slave_output_t cl_slave_deliver(cl_slave_t* engine, const cl_datagram_t& datagram, uint64_t now_ns);
// Serves the timers due at `now_ns` (node search answer, write window, link
// time-out, error-report hold).
cl_slave_output_t cl_slave_periodic(cl_slave_t* engine, uint64_t now_ns);
// The address change of the last output's ip_change is finished (`ok`: it
// succeeded); sends the answer and calls set_ip_ind.
cl_slave_output_t cl_slave_ip_change_done(cl_slave_t* engine, bool ok, uint64_t now_ns);

// RX (8 bytes per station) and RWr (64 bytes per station) of this slave's
// stations, first station first, as sent in the next normal response.
uint8_t* cl_slave_rx_area(cl_slave_t* engine);
uint8_t* cl_slave_rwr_area(cl_slave_t* engine);
// The last RY and RWw received, likewise (zero while the master marks the
// station as not in data exchange).
const uint8_t* cl_slave_ry_area(const cl_slave_t* engine);
const uint8_t* cl_slave_rww_area(const cl_slave_t* engine);
// The slave error code sent from the next response on.
void cl_slave_set_error_code(cl_slave_t* engine, uint16_t code);

cl_state_t cl_slave_state(const cl_slave_t* engine);
const cl_slave_cfg_t& cl_slave_cfg(const cl_slave_t* engine);
