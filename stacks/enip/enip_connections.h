// Class-1 I/O connections: Forward_Open and Forward_Close against the
// connection points the application configured, consumption of O->T
// datagrams with their time-outs, and production of T->O datagrams at the
// RPI. No sockets and no clock: requests, datagrams and the time come in,
// replies, datagrams to send and the next deadline go out, and the user
// hears of everything through ConnectionHooks.
//
// Assemblies are used in place: consumed data is written into the output
// assembly's buffer, produced data is read from the input assembly's.
//
// Connection ids: the target chooses the O->T id of every connection and
// the T->O id of a multicast one. With an id source (set_id_source) each is
// a fresh draw from it, so that nobody can guess the id of a connection
// and datagrams of a connection from before a restart match none; without
// one, (unique id << 16) | a counter, the unique id being the one the
// stack was started with. Never 0, never one in use. Listen-only
// connections need a non-listen-only connection producing the same input
// assembly and end with the last of those. Multicast T->O connections to
// the same input assembly share one production.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "stacks/enip/enip_cm.h"
#include "stacks/enip/enip_function_ref.h"

namespace enip {

enum class PointKind : uint8_t { kExclusiveOwner, kInputOnly, kListenOnly };

// A configured connection point: `output` is the consumed (O->T) assembly,
// or the heartbeat assembly of an input-only or listen-only point; `input`
// is the produced (T->O) assembly; `config` the configuration assembly.
struct ConnectionPoint {
  PointKind kind = PointKind::kExclusiveOwner;
  uint16_t output = 0;
  uint16_t input = 0;
  uint16_t config = 0;
};

enum class ConnectionEvent : uint8_t { kOpened = 0, kTimedOut = 1, kClosed = 2 };

// What the connection layer asks of its user. All calls come from inside
// the Connections call that caused them.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // The assembly's data (possibly empty), or nullopt when there is no such
  // instance.
  virtual std::optional<std::span<uint8_t>> assembly(uint16_t instance) = 0;
  // Runs `access`, which reads or writes the assembly's data, while nothing
  // else may touch it (the buffers may be shared with other threads); the
  // default runs it at once. `access` calls no hook.
  virtual void access_assembly(uint16_t instance, FunctionRef<void()> access) {
    (void)instance;
    access();
  }
  // New data was written into the assembly (O->T data, or configuration
  // data of a Forward_Open).
  virtual void data_received(uint16_t instance) = 0;
  // The assembly is about to be produced; false: skip this production.
  virtual bool before_send(uint16_t instance) = 0;
  // A connection of the point (output or heartbeat id, input id) opened,
  // timed out or was closed.
  virtual void connection_event(uint16_t output, uint16_t input, ConnectionEvent event) = 0;
  // The run/idle header of the O->T data changed (bit 0 set: run).
  virtual void run_idle_changed(uint32_t header) = 0;
};

// The identity an electronic key is checked against.
struct KeyIdentity {
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
};

struct ConnectionLimits {
  size_t max_connections = 16;
  uint32_t min_rpi_us = 1000;
  uint32_t max_rpi_us = 10'000'000;
};

// A datagram to send to ip:port (host order); `data` is valid until the
// next call on the Connections.
struct IoSend {
  uint32_t ip = 0;
  uint16_t port = kIoPortDefault;
  std::span<const uint8_t> data;
  static constexpr uint16_t kIoPortDefault = 2222;
};

// Extended statuses the connection layer adds to the codec's.
constexpr uint16_t kExtTransportNotSupported = 0x0103;
constexpr uint16_t kExtInvalidConfigurationSize = 0x0126;

class Connections {
 public:
  explicit Connections(ConnectionHooks& hooks, ConnectionLimits limits = {});

  // The high half of every connection id the target chooses.
  void set_unique_id(uint16_t unique_id) { unique_id_ = unique_id; }
  void set_identity(const KeyIdentity& identity) { identity_ = identity; }
  // Where the target's connection ids come from (e.g. the system's random
  // source); called once per id, and again when it gives 0 or an id in use.
  using IdSource = std::function<uint32_t()>;
  void set_id_source(IdSource source) { id_source_ = std::move(source); }
  // Address and netmask of the interface, for the multicast group of T->O
  // productions (host order).
  void set_local_address(uint32_t ip, uint32_t netmask);
  // Adds a connection point; false when one of its kind exists already.
  bool configure(const ConnectionPoint& point);

  struct OpenResult {
    size_t size = 0;  // Message Router response written to `reply`
    CipStatus status;
    // For a multicast T->O connection: the group the productions go to,
    // which the reply's socket address item must name.
    std::optional<uint32_t> multicast_group;
  };
  // Forward_Open or Large_Forward_Open from `originator_ip`, its T->O
  // datagrams going to `to_port` (2222 unless the request named another).
  OpenResult forward_open(const ForwardOpen& request, uint32_t originator_ip, uint16_t to_port, uint64_t now_ns,
                          std::span<uint8_t> reply);
  size_t forward_close(const ForwardClose& request, uint32_t originator_ip, std::span<uint8_t> reply);

  // A datagram that arrived on the I/O port from `source_ip`.
  void receive(std::span<const uint8_t> datagram, uint32_t source_ip, uint64_t now_ns);
  // Time-outs and productions due at `now_ns`; the datagrams to send.
  std::span<const IoSend> service(uint64_t now_ns);
  // When service() must run next (UINT64_MAX: no connection).
  uint64_t next_deadline_ns() const;

  // Closes every connection, each with a kClosed event.
  void close_all();
  size_t open_count() const;

 private:
  struct Connection {
    size_t point = 0;  // index into points_
    uint32_t ot_id = 0;
    uint32_t to_id = 0;
    uint16_t serial = 0;
    uint16_t vendor_id = 0;
    uint32_t originator_serial = 0;
    uint32_t originator_ip = 0;
    uint32_t to_ip = 0;  // where productions go (the originator, or the group)
    uint16_t to_port = IoSend::kIoPortDefault;
    bool multicast = false;
    bool producing = true;  // false: another multicast connection produces for it
    uint32_t ot_rpi_us = 0;
    uint32_t to_rpi_us = 0;
    uint64_t timeout_ns = 0;
    uint64_t last_heard_ns = 0;
    uint64_t next_production_ns = 0;
    uint32_t encap_sequence_in = 0;
    bool heard = false;
    uint16_t cip_sequence_in = 0;
    uint32_t encap_sequence_out = 0;
    uint16_t cip_sequence_out = 0;
    std::vector<uint8_t> frame;  // the last production
  };

  CipStatus check_open(const ForwardOpen& request, uint32_t originator_ip, size_t* point) const;
  CipStatus check_key(const ElectronicKey& key) const;
  bool has_producer(uint16_t input, const Connection* except) const;
  uint32_t next_id();
  uint32_t multicast_group() const;
  // Removes connection i with `event`, then listen-only connections left
  // without a producer of their input.
  void end(size_t i, ConnectionEvent event);
  void end_orphaned_listeners();
  void produce(Connection& c, uint64_t now_ns);

  ConnectionHooks& hooks_;
  ConnectionLimits limits_;
  uint16_t unique_id_ = 0;
  uint16_t counter_ = 0;
  IdSource id_source_;
  KeyIdentity identity_;
  uint32_t local_ip_ = 0;
  uint32_t local_netmask_ = 0;
  std::vector<ConnectionPoint> points_;
  std::vector<Connection> connections_;
  std::optional<uint32_t> run_idle_;
  std::vector<IoSend> sends_;
};

}  // namespace enip
