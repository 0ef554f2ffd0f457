// The network side of the EtherNet/IP scanner: discovery over UDP
// (ListIdentity, ListServices, ListInterfaces, unicast or broadcast), an
// encapsulation session over TCP with explicit messaging, and a class-1 I/O
// connection (Forward_Open, cyclic O->T production, T->O reception with
// statistics, Forward_Close). Everything blocks with a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eips_frames.h"
#include "platform/plat_net.h"

namespace vexa::eips {

using std::chrono::milliseconds;

// ---- discovery -----------------------------------------------------------------

struct DiscoveryOptions {
  plat::Ipv4Endpoint to{plat::kIpv4Broadcast, kEncapPort};
  bool broadcast = true;       // SO_BROADCAST on the socket
  milliseconds window{1000};   // answers are collected this long
  uint32_t local_address = 0;  // bind address (0: any)
};

template <typename T>
struct Answer {
  plat::Ipv4Endpoint from;
  T value;
};

// Sends one request and collects every valid answer within the window.
// nullopt (with `error`) only when the request could not be sent; answers
// that do not decode are skipped (counted in `invalid` when given).
std::optional<std::vector<Answer<Identity>>> list_identity(const DiscoveryOptions& o, std::string* error,
                                                           size_t* invalid = nullptr);
std::optional<std::vector<Answer<std::vector<ServiceInfo>>>> list_services(const DiscoveryOptions& o,
                                                                           std::string* error);
std::optional<std::vector<Answer<std::vector<CpfItem>>>> list_interfaces(const DiscoveryOptions& o,
                                                                         std::string* error);

// Raw bytes in one datagram to `to`; every datagram that comes back within
// `window` (at most `max_answers`), as it came. For malformed-input tests.
std::optional<std::vector<Bytes>> udp_raw(plat::Ipv4Endpoint to, std::span<const uint8_t> bytes, milliseconds window,
                                          std::string* error, size_t max_answers = 64);

// ---- session -------------------------------------------------------------------

struct CipResult {
  uint8_t general_status = 0;
  std::vector<uint16_t> additional_status;
  Bytes data;
  bool ok() const { return general_status == 0; }
  uint16_t extended_status() const { return additional_status.empty() ? 0 : additional_status[0]; }
};

// One TCP connection with a registered session. Every call waits at most
// the session's time-out for its reply; a call that fails (no reply, a
// closed stream, bytes that do not decode) returns nullopt with `error` and
// leaves the session unusable for further requests (a late reply would be
// taken for the next one's).
class Session {
 public:
  // Connects (bounded by `timeout`) and registers a session; with
  // `register_session` false only connects (for raw-byte tests).
  static std::optional<Session> open(plat::Ipv4Endpoint target, milliseconds timeout, std::string* error,
                                     bool register_session = true);
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

  uint32_t handle() const { return handle_; }
  bool usable() const { return usable_; }
  milliseconds timeout() const { return timeout_; }
  plat::Ipv4Endpoint local() const { return stream_.local(); }
  plat::Ipv4Endpoint peer() const { return target_; }

  // One encapsulation request and its reply (same command expected).
  std::optional<EncapFrame> command(uint16_t cmd, std::span<const uint8_t> data, std::string* error);

  std::optional<std::vector<Identity>> list_identity(std::string* error);

  // SendRRData around a Message Router request; the whole reply with its
  // items (Forward_Open's sockaddr info items, for one).
  std::optional<RrReply> send_rr(std::span<const uint8_t> mr, std::string* error,
                                 const std::vector<CpfItem>& extra = {});
  // Any service on any path; with a route path it goes inside an
  // Unconnected_Send to the Connection Manager.
  std::optional<CipResult> request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data,
                                   std::string* error, std::span<const uint8_t> route = {});

  std::optional<CipResult> get_attribute_single(uint32_t cls, uint32_t inst, uint32_t attr, std::string* error);
  std::optional<CipResult> set_attribute_single(uint32_t cls, uint32_t inst, uint32_t attr,
                                                std::span<const uint8_t> value, std::string* error);
  std::optional<CipResult> get_attributes_all(uint32_t cls, uint32_t inst, std::string* error);
  // Identity Reset of the given type.
  std::optional<CipResult> reset(uint8_t type, std::string* error);

  std::optional<ForwardCloseReply> forward_close(const ForwardCloseRequest& r, std::string* error);

  // Raw bytes out; whatever comes back within `wait`, read until one whole
  // encapsulation frame is there, the stream closes or the time is up.
  // `closed` tells whether the peer ended the stream.
  bool send_raw(std::span<const uint8_t> bytes, std::string* error);
  Bytes receive_raw(milliseconds wait, bool* closed = nullptr);

  // UnRegisterSession and close; also done by the destructor.
  void close();

 private:
  Session(plat::TcpStream s, plat::Ipv4Endpoint target, milliseconds timeout)
      : stream_(std::move(s)), target_(target), timeout_(timeout) {}
  std::optional<EncapFrame> read_frame(uint64_t deadline_ns, std::string* error);

  plat::TcpStream stream_{plat::Fd()};
  plat::Ipv4Endpoint target_;
  milliseconds timeout_{2000};
  uint32_t handle_ = 0;
  bool usable_ = true;
  Bytes pending_;  // bytes read beyond the last frame
  uint64_t context_ = 1;
};

// ---- class-1 I/O -----------------------------------------------------------------

enum class IoKind : uint8_t { kExclusiveOwner, kInputOnly, kListenOnly };

struct IoOptions {
  IoKind kind = IoKind::kExclusiveOwner;
  ConnectionPath path;       // config / consumed (O->T) / produced (T->O) points
  uint16_t o2t_size = 0;     // data bytes (0 for a heartbeat)
  uint16_t t2o_size = 0;
  uint32_t o2t_rpi_us = 10000;
  uint32_t t2o_rpi_us = 10000;
  bool large = false;        // Large_Forward_Open
  bool t2o_multicast = false;
  uint8_t timeout_multiplier = 0;  // x4
  Priority priority = Priority::kScheduled;
  // O->T carries the 32-bit run/idle header (empty: yes for an exclusive
  // owner, no for a heartbeat); T->O has none unless set.
  std::optional<bool> o2t_run_idle_header;
  bool t2o_run_idle_header = false;
  uint16_t vendor_id = 0xFFFE;
  uint32_t originator_serial = 0x56455841;  // "VEXA"
  uint16_t connection_serial = 0;           // 0: drawn from the clock
  // Where T->O productions arrive: our UDP port (0: any free one). A port
  // other than 2222 is announced with a T->O sockaddr info item.
  uint32_t local_address = 0;
  uint16_t local_port = kIoPort;
  // The target's I/O port, unless its reply names another.
  uint16_t target_io_port = kIoPort;
  bool run = true;  // initial run/idle
  Bytes o2t_data;   // initial outputs (cut or zero-filled to o2t_size)
  // exchange() ends early once no production has come for twice the
  // connection's time-out: by then the target has closed the connection
  // (it timed it out), and a scanner opens a new one.
  bool end_on_silence = false;
};

struct IoStats {
  uint64_t sent = 0;
  uint64_t send_errors = 0;
  // O->T slots this side itself left out (it ran too late to send them),
  // and the longest time between two of its sends: a target that times the
  // connection out after such a gap is right to.
  uint64_t o2t_skipped = 0;
  uint64_t o2t_max_gap_us = 0;
  uint64_t received = 0;  // productions of our T->O connection
  uint64_t invalid = 0;   // other datagrams on the socket
  uint64_t duplicates = 0;  // an encapsulation sequence number seen just before
  uint64_t missed = 0;      // productions skipped in the sequence numbering
  uint64_t timeouts = 0;    // gaps between productions longer than API x multiplier
  // Slots of the API grid between the first production and the last that
  // got no production (see grid_lateness); unlike `missed`, this counts
  // slots the target skipped without using up a sequence number.
  uint64_t empty_slots = 0;
  std::vector<uint32_t> lateness_us;  // per production, against the API grid (grid_lateness)
  std::vector<uint32_t> intervals_us;
  std::vector<uint64_t> arrivals_ns;  // plat::mono_ns() of every production
  Bytes last_input;
  uint32_t last_run_idle = 0;
  bool target_silent = false;  // ended early by IoOptions::end_on_silence
  uint32_t median_lateness_us() const;
  uint32_t p99_lateness_us() const;
  uint32_t max_lateness_us() const;
};

// Productions measured against the API grid by their arrival times alone
// (sequence numbers play no part, so an empty slot shifts nothing after it).
// The grid is t0 + k x period, t0 being the first arrival moved to the phase
// where the densest half of the productions starts (the phase seen that
// gives the smallest median lateness), then back to the leading edge of
// that cluster (with 64 productions or more: as long as the phases lie
// closer together than twice an even spread). So a first production that was
// read late does not make every later one look late, one late by almost a
// period does not make the others look late, and the earliest productions
// of the cluster are not taken as ones late by almost a period. Each production's lateness is its arrival minus the nearest grid
// time at or before it; a slot between the first production's and the
// last's that holds no production is empty (a burst after a gap fills one
// slot several times and leaves the slots before it empty).
struct GridLateness {
  std::vector<uint32_t> lateness_us;  // per arrival, in order
  uint64_t empty_slots = 0;
};
// `arrivals_ns` in ascending order; `period_ns` > 0.
GridLateness grid_lateness(std::span<const uint64_t> arrivals_ns, uint64_t period_ns);

struct Production {
  IoDatagram datagram;
  uint64_t arrival_ns = 0;  // plat::mono_ns()
  // Provisional: on the grid anchored at the first production itself (the
  // final figures in IoStats also correct that anchor's phase).
  uint32_t lateness_us = 0;
};

// What another thread (or the production callback) may change while the
// exchange runs.
class IoControl {
 public:
  void set_run(bool run) { run_.store(run); }
  bool run() const { return run_.load(); }
  void set_outputs(Bytes data) {
    std::lock_guard lock(mutex_);
    outputs_ = std::move(data);
  }
  Bytes outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  void stop() { stop_.store(true); }
  bool stopped() const { return stop_.load(); }

 private:
  std::atomic<bool> run_{true};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Bytes outputs_;
};

// An open class-1 connection: Forward_Open succeeded, the UDP socket is
// bound. exchange() runs the cyclic traffic; close() sends Forward_Close.
class IoConnection {
 public:
  // nullopt with `error` when the request could not be made; a refusal is
  // returned in `reply` (ok false) with nullopt.
  static std::optional<IoConnection> open(Session& session, const IoOptions& o, ForwardOpenReply* reply,
                                          std::string* error);

  const ForwardOpenReply& reply() const { return reply_; }
  uint16_t local_port() const { return socket_.local().port; }
  plat::Ipv4Endpoint o2t_destination() const { return o2t_to_; }
  IoControl& control() { return *control_; }

  // Sends O->T at its API and receives T->O for `duration` (or until
  // control().stop()); `on_production` is called for each production of
  // our connection. The target's connection time-out runs from the
  // Forward_Open, so call it right after open(). Productions that arrived
  // before the call are taken when it starts (their lateness shows that).
  IoStats exchange(milliseconds duration, const std::function<void(const Production&)>& on_production = {});

  std::optional<ForwardCloseReply> close(Session& session, std::string* error);

 private:
  IoConnection(plat::UdpSocket s) : socket_(std::move(s)) {}

  plat::UdpSocket socket_;
  IoOptions options_;
  ForwardOpenReply reply_;
  plat::Ipv4Endpoint o2t_to_;
  uint32_t multicast_group_ = 0;
  std::unique_ptr<IoControl> control_ = std::make_unique<IoControl>();
  uint32_t encap_sequence_ = 0;
  uint16_t cip_sequence_ = 0;
};

}  // namespace vexa::eips
