/*
 * Keeps the table of open class 1 I/O connections. forward_open checks a Forward_Open against the
 * configured connection points and the hooks' assemblies, then adds a Connection. forward_close
 * and time-outs remove a connection through end. receive applies the originator's datagrams to the
 * output assembly, and service produces the input assembly on each connection's RPI grid. points_
 * is only ever appended to, so the index each Connection keeps stays valid. Multicast connections
 * with the same input and T→O RPI share one T→O id, and only one of them produces.
 */
#include "stacks/enip/enip_connections.h"

#include <algorithm>
#include <cstring>

#include "stacks/enip/enip_io.h"

namespace enip {
namespace {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint8_t kTransportClass1 = 1;
constexpr uint8_t kTriggerCyclic = 0;
constexpr uint8_t kTriggerChangeOfState = 1;
constexpr uint8_t kMaxTimeoutMultiplier = 7;
constexpr uint16_t kSequenceCountSize = 2;
// A datagram's bytes around the data: item count, sequenced address item
// (4 + 8), connected data item header (4) and the CIP sequence count.
constexpr size_t kIoOverhead = 2 + 12 + 4 + 2;
// CIP's multicast allocation: a block of 32 groups per device from
// 239.192.1.0 on, chosen by the host part of the device's address.
constexpr uint32_t kMulticastBase = 0xEFC00100;

// General status 0x01 (connection failure) with the given extended status.
CipStatus failure(uint16_t extended) { return {kCipConnectionFailure, extended}; }

// A size as the network connection parameters give it: exactly for a fixed
// size, at most for a variable one.
bool size_fits(const NetworkParams& p, size_t needed) { return p.variable ? p.size >= needed : p.size == needed; }

// Newer in 32-bit serial number arithmetic.
bool newer(uint32_t candidate, uint32_t last) { return static_cast<int32_t>(candidate - last) > 0; }

}  // namespace

// check_open refuses connections beyond max_connections, and service queues at most one send per
// connection, so neither vector grows past this reservation.
Connections::Connections(ConnectionHooks& hooks, ConnectionLimits limits) : hooks_(hooks), limits_(limits) {
  connections_.reserve(limits_.max_connections);
  sends_.reserve(limits_.max_connections);
}

void Connections::set_local_address(uint32_t ip, uint32_t netmask) {
  local_ip_ = ip;
  local_netmask_ = netmask;
}

// Only one point per kind is allowed; a second point of a kind already configured is refused with
// false.
bool Connections::configure(const ConnectionPoint& point) {
  for (const ConnectionPoint& p : points_) {
    if (p.kind == point.kind) return false;
  }
  points_.push_back(point);
  return true;
}

// Ids come from id_source_ first and otherwise from a counter with unique_id_ in the high 16 bits;
// for example, unique_id_ 0x0012 with counter_ at 4 gives 0x00120005. An id is usable when it is
// nonzero and is not the O→T or T→O id of any open connection.
uint32_t Connections::next_id() {
  const auto usable = [this](uint32_t id) {
    return id != 0 && std::none_of(connections_.begin(), connections_.end(),
                                   [id](const Connection& c) { return c.ot_id == id || c.to_id == id; });
  };
  // A source that keeps giving unusable ids (a broken one) is not asked for ever.
  constexpr int kDraws = 64;
  for (int draw = 0; id_source_ && draw < kDraws; ++draw) {
    const uint32_t id = id_source_();
    if (usable(id)) return id;
  }
  // At most max_connections * 2 ids are in use, far fewer than the 65535
  // values of the counter.
  for (;;) {
    const uint32_t id = (uint32_t{unique_id_} << 16) | ++counter_;
    if (usable(id)) return id;
  }
}

uint32_t Connections::multicast_group() const {
  const uint32_t host = (local_ip_ & ~local_netmask_) - 1;
  return kMulticastBase + (host & 0x3FF) * 32;
}

// Whether any connection other than `except` that is not listen-only uses the given input
// assembly.
bool Connections::has_producer(uint16_t input, const Connection* except) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const Connection& c) {
    return &c != except && points_[c.point].kind != PointKind::kListenOnly && points_[c.point].input == input;
  });
}

CipStatus Connections::check_key(const ElectronicKey& key) const {
  // Zero fields match anything.
  if ((key.vendor_id != 0 && key.vendor_id != identity_.vendor_id) ||
      (key.product_code != 0 && key.product_code != identity_.product_code)) {
    // Vendor and product share one extended status. The checks run vendor/product, then device
    // type, then revision, so only the first mismatch is reported.
    return failure(kExtVendorOrProductMismatch);
  }
  if (key.device_type != 0 && key.device_type != identity_.device_type) return failure(kExtDeviceTypeMismatch);
  if (key.major_revision != 0) {
    const bool major_ok = key.major_revision == identity_.major_revision;
    // Compatible: any minor revision we have at or above the one asked for;
    // otherwise exactly the one asked for (0: any).
    const bool minor_ok = key.minor_revision == 0 ||
                          (key.compatibility ? identity_.minor_revision >= key.minor_revision
                                             : identity_.minor_revision == key.minor_revision);
    if (!major_ok || !minor_ok) return failure(kExtRevisionMismatch);
  }
  return {};
}

// The checks run in a fixed order and the first failure is returned: duplicate, transport, network
// parameters, RPIs, key, application path, sizes, configuration data, ownership, listen-only
// producer, capacity. *point_index is written only on success.
CipStatus Connections::check_open(const ForwardOpen& request, uint32_t originator_ip, size_t* point_index) const {
  for (const Connection& c : connections_) {
    // A connection is identified by its serial, vendor and originator serial; the same triple
    // again is refused as in use.
    if (c.serial == request.connection_serial && c.vendor_id == request.originator_vendor_id &&
        c.originator_serial == request.originator_serial) {
      return failure(kExtConnectionInUse);
    }
  }
  const uint8_t trigger = request.production_trigger();
  // Only transport class 1 with a cyclic or change-of-state trigger is accepted.
  if (request.transport_class() != kTransportClass1 || (trigger != kTriggerCyclic && trigger != kTriggerChangeOfState)) {
    return failure(kExtTransportNotSupported);
  }
  // O→T must be point to point; T→O may be point to point or multicast.
  if (request.timeout_multiplier > kMaxTimeoutMultiplier || request.ot.type != kConnTypePointToPoint ||
      (request.to.type != kConnTypePointToPoint && request.to.type != kConnTypeMulticast)) {
    return failure(kExtInvalidNetworkParameter);
  }
  for (uint32_t rpi : {request.ot_rpi_us, request.to_rpi_us}) {
    if (rpi < limits_.min_rpi_us || rpi > limits_.max_rpi_us) return failure(kExtRpiNotSupported);
  }
  if (request.path.key) {
    const CipStatus key = check_key(*request.path.key);
    if (!key.ok()) return key;
  }

  // The application path: [configuration,] consumed, produced; the
  // configuration may also be given as the assembly's instance.
  const Epath& path = request.path;
  // Fewer than two connection points, or a class other than Assembly, leaves no consumed and
  // produced pair to look up.
  if (path.point_count < 2 || (path.class_id && *path.class_id != kClassAssembly)) {
    return failure(kExtInvalidApplicationPath);
  }
  // The last two points are consumed and produced. For example, points {100, 150, 101} give
  // consumed 150, produced 101 and configuration 100, and that first point overrides any instance
  // segment.
  const uint32_t consumed = path.points[path.point_count - 2];
  const uint32_t produced = path.points[path.point_count - 1];
  std::optional<uint32_t> config = path.instance;
  if (path.point_count == 3) config = path.points[0];
  // The originator's O→T data is consumed into the point's output assembly and the point's input
  // assembly is produced back, so the point is matched on both.
  const auto found = std::find_if(points_.begin(), points_.end(), [&](const ConnectionPoint& p) {
    return p.output == consumed && p.input == produced;
  });
  if (found == points_.end()) return failure(kExtInvalidApplicationPath);
  const ConnectionPoint& point = *found;
  if (config && *config != point.config) return failure(kExtInvalidConfigurationPath);

  const std::optional<std::span<uint8_t>> output = hooks_.assembly(point.output);
  const std::optional<std::span<uint8_t>> input = hooks_.assembly(point.input);
  if (!output || !input) return failure(kExtInvalidApplicationPath);
  if (point.kind == PointKind::kExclusiveOwner) {
    // An owner's O→T size is the sequence count plus the run/idle header plus the output assembly;
    // with an 8-byte output and a fixed size it must be exactly 2 + kRunIdleSize + 8.
    if (!size_fits(request.ot, kSequenceCountSize + kRunIdleSize + output->size())) return failure(kExtInvalidOTSize);
  } else {
    // A heartbeat: no data, with or without the sequence count and the
    // run/idle header, as originators differ.
    const uint16_t size = request.ot.size;
    if (size != 0 && size != kSequenceCountSize && size != kSequenceCountSize + kRunIdleSize) {
      return failure(kExtInvalidOTSize);
    }
  }
  // T→O data carries the sequence count and the input assembly, without a run/idle header.
  if (!size_fits(request.to, kSequenceCountSize + input->size())) return failure(kExtInvalidTOSize);
  if (path.data && point.kind != PointKind::kListenOnly) {
    const std::optional<std::span<uint8_t>> target = hooks_.assembly(point.config);
    const size_t given = path.data->size();
    // The data segment counts words: an odd-sized assembly gets a pad byte.
    if (!target || (given != target->size() && given != target->size() + (target->size() & 1))) {
      return failure(kExtInvalidConfigurationSize);
    }
  }

  if (point.kind == PointKind::kExclusiveOwner) {
    // Each output assembly can have only one exclusive owner at a time.
    for (const Connection& c : connections_) {
      if (points_[c.point].kind == PointKind::kExclusiveOwner && points_[c.point].output == point.output) {
        return failure(kExtOwnershipConflict);
      }
    }
  }
  // A listen-only connection needs an open connection that already produces the same input
  // assembly.
  if (point.kind == PointKind::kListenOnly && !has_producer(point.input, nullptr)) {
    return failure(kExtNonListenOnlyNotOpened);
  }
  // Capacity is checked last, so a full table reports the more specific failures first.
  if (connections_.size() >= limits_.max_connections) return failure(kExtOutOfConnections);
  (void)originator_ip;
  *point_index = static_cast<size_t>(found - points_.begin());
  return {};
}

// On failure the reply carries the status and the table is unchanged. On success the configuration
// data is applied, the connection is added, and the opened event follows the reply.
Connections::OpenResult Connections::forward_open(const ForwardOpen& request, uint32_t originator_ip, uint16_t to_port,
                                                  uint64_t now_ns, std::span<uint8_t> reply) {
  OpenResult result;
  size_t index = 0;
  result.status = check_open(request, originator_ip, &index);
  if (!result.status.ok()) {
    result.size = build_forward_open_failure(reply, request, result.status);
    return result;
  }
  const ConnectionPoint& point = points_[index];
  if (request.path.data && point.kind != PointKind::kListenOnly) {
    // check_open has already confirmed this assembly exists and that the data is at least its
    // size, so the dereference and the copy of target.size() bytes stay in range.
    const std::span<uint8_t> target = *hooks_.assembly(point.config);
    if (!target.empty()) {
      hooks_.access_assembly(point.config,
                             [&] { std::memcpy(target.data(), request.path.data->data(), target.size()); });
    }
    // Reported even for an empty configuration assembly, whose copy is skipped.
    hooks_.data_received(point.config);
  }

  Connection c;
  c.point = index;
  c.ot_id = next_id();
  c.serial = request.connection_serial;
  c.vendor_id = request.originator_vendor_id;
  c.originator_serial = request.originator_serial;
  c.originator_ip = originator_ip;
  c.ot_rpi_us = request.ot_rpi_us;
  c.to_rpi_us = request.to_rpi_us;
  // The time-out follows the O→T RPI. For example, RPI 10000 µs with multiplier 2 gives 160000 µs,
  // stored as 160000000 ns.
  c.timeout_ns = connection_timeout_us(request.ot_rpi_us, request.timeout_multiplier) * kNsPerUs;
  // The time-out counts from the open, and production is due at the first service call from now
  // on.
  c.last_heard_ns = now_ns;
  c.next_production_ns = now_ns;
  c.multicast = request.to.type == kConnTypeMulticast;
  if (c.multicast) {
    c.to_ip = multicast_group();
    c.to_port = IoSend::kIoPortDefault;
    result.multicast_group = c.to_ip;
    // A producing multicast connection with the same input and the same T→O RPI is joined: its T→O
    // id is reused and this connection stays silent.
    const auto shared = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& o) {
      return o.multicast && o.producing && points_[o.point].input == point.input && o.to_rpi_us == c.to_rpi_us;
    });
    if (shared != connections_.end()) {
      c.to_id = shared->to_id;
      c.producing = false;
    } else {
      c.to_id = next_id();
    }
  } else {
    // For point to point, the originator chooses the T→O id and data goes back to its own address
    // and port.
    c.to_id = request.to_connection_id;
    c.to_ip = originator_ip;
    c.to_port = to_port;
  }
  // The ids are read before c is moved into the table.
  const uint32_t ot_id = c.ot_id;
  const uint32_t to_id = c.to_id;
  connections_.push_back(std::move(c));
  result.size = build_forward_open_success(reply, request, ot_id, to_id, request.ot_rpi_us, request.to_rpi_us);
  hooks_.connection_event(point.output, point.input, ConnectionEvent::kOpened);
  return result;
}

size_t Connections::forward_close(const ForwardClose& request, uint32_t originator_ip, std::span<uint8_t> reply) {
  // Only the originator that opened a connection may close it.
  const auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
    // The originator's address is matched as well, so only the originator that opened a connection
    // can close it.
    return c.serial == request.connection_serial && c.vendor_id == request.originator_vendor_id &&
           c.originator_serial == request.originator_serial && c.originator_ip == originator_ip;
  });
  if (it == connections_.end()) {
    return build_forward_close_failure(reply, request, failure(kExtConnectionNotFound));
  }
  // The reply is built only from the request's fields, before the connection is removed.
  const size_t size = build_forward_close_success(reply, request);
  end(static_cast<size_t>(it - connections_.begin()), ConnectionEvent::kClosed);
  return size;
}

void Connections::end(size_t i, ConnectionEvent event) {
  // The entry is moved out before it is erased, so the handover below can still read its schedule
  // and sequence counts.
  const Connection gone = std::move(connections_[i]);
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
  if (gone.multicast && gone.producing) {
    // Another connection of the shared production carries it on.
    for (Connection& c : connections_) {
      // The first silent member of the same group takes over. It continues the schedule and both
      // sequence counts, so receivers see no gap in numbering.
      if (c.multicast && !c.producing && c.to_id == gone.to_id) {
        c.producing = true;
        c.next_production_ns = gone.next_production_ns;
        c.encap_sequence_out = gone.encap_sequence_out;
        c.cip_sequence_out = gone.cip_sequence_out;
        break;
      }
    }
  }
  const ConnectionPoint& point = points_[gone.point];
  // The next owner's first header is news again.
  const bool owner_left = std::any_of(connections_.begin(), connections_.end(), [this](const Connection& c) {
    return points_[c.point].kind == PointKind::kExclusiveOwner;
  });
  // With no exclusive owner left, run_idle_ is cleared, so the next owner's first header is
  // reported through run_idle_changed.
  if (!owner_left) run_idle_.reset();
  hooks_.connection_event(point.output, point.input, event);
  // Ending a producer may leave listen-only connections with nothing to listen to.
  end_orphaned_listeners();
}

void Connections::end_orphaned_listeners() {
  // Each call ends at most one listener and returns at once, because end has changed the table.
  // end then calls this again for any that remain.
  for (size_t i = 0; i < connections_.size(); ++i) {
    const ConnectionPoint& point = points_[connections_[i].point];
    if (point.kind == PointKind::kListenOnly && !has_producer(point.input, nullptr)) {
      end(i, ConnectionEvent::kClosed);  // looks again at what is left
      return;
    }
  }
}

void Connections::receive(std::span<const uint8_t> datagram, uint32_t source_ip, uint64_t now_ns) {
  IoDatagram io;
  if (!parse_io_datagram(datagram, &io)) return;
  const auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
    // A datagram is taken only from the originator's address with the connection's O→T id.
    return c.ot_id == io.connection_id && c.originator_ip == source_ip;
  });
  if (it == connections_.end()) return;
  Connection& c = *it;
  // newer compares by signed difference, so wrap-around is handled. For example, a last count of
  // 0xFFFFFFFF followed by 0 differs by 1 and counts as newer, while an equal count does not.
  if (c.heard && !newer(io.encap_sequence, c.encap_sequence_in)) return;  // old or repeated
  const bool first = !c.heard;
  c.heard = true;
  c.encap_sequence_in = io.encap_sequence;
  c.last_heard_ns = now_ns;

  const ConnectionPoint& point = points_[c.point];
  // Heartbeat connections only refresh last_heard_ns; their payload is never read.
  if (point.kind != PointKind::kExclusiveOwner) return;  // a heartbeat
  uint32_t header = 0;
  std::span<const uint8_t> data;
  // A payload too short for the run/idle header is dropped, though it has already refreshed the
  // time-out.
  if (!split_run_idle(io.payload, &header, &data)) return;
  // The header is checked before the CIP sequence, so a change from run to idle is reported even
  // when the data repeats.
  if (run_idle_ != header) {
    run_idle_ = header;
    hooks_.run_idle_changed(header);
  }
  if (!first && io.cip_sequence == c.cip_sequence_in) return;  // the same data again
  c.cip_sequence_in = io.cip_sequence;
  // When idle, the sequence count is still recorded, so the same data is not applied once run
  // returns with that count.
  if ((header & kRunIdleRun) == 0) return;  // idle: the data is not applied
  const std::optional<std::span<uint8_t>> output = hooks_.assembly(point.output);
  // Only data of exactly the output assembly's size is applied.
  if (!output || data.size() != output->size()) return;
  if (!data.empty()) hooks_.access_assembly(point.output, [&] { std::memcpy(output->data(), data.data(), data.size()); });
  hooks_.data_received(point.output);
}

void Connections::produce(Connection& c, uint64_t now_ns) {
  (void)now_ns;
  const uint16_t input = points_[c.point].input;
  const std::optional<std::span<uint8_t>> data = hooks_.assembly(input);
  // When before_send declines, nothing is built and the sequence counts stay as they were.
  if (!data || !hooks_.before_send(input)) return;
  // For example, a 10-byte input assembly gives a 30-byte frame.
  c.frame.resize(kIoOverhead + data->size());
  ++c.encap_sequence_out;
  ++c.cip_sequence_out;
  size_t size = 0;
  hooks_.access_assembly(input, [&] {
    size = build_io_datagram(c.frame, c.to_id, c.encap_sequence_out, c.cip_sequence_out, *data);
  });
  if (size == 0) return;
  // The queued send views c.frame, which holds the bytes until this connection's next production.
  sends_.push_back({c.to_ip, c.to_port, std::span<const uint8_t>(c.frame.data(), size)});
}

std::span<const IoSend> Connections::service(uint64_t now_ns) {
  // The returned span holds only this call's sends.
  sends_.clear();
  for (size_t i = 0; i < connections_.size();) {
    const Connection& c = connections_[i];
    // When now_ns is earlier than last_heard_ns, the subtraction is skipped, so unsigned
    // wrap-around can't time a connection out.
    if (now_ns >= c.last_heard_ns && now_ns - c.last_heard_ns >= c.timeout_ns) {
      end(i, ConnectionEvent::kTimedOut);
      // The scan restarts from the beginning because end erases entries and may end listen-only
      // connections as well.
      i = 0;  // ending one may have ended listeners too
      continue;
    }
    ++i;
  }
  for (Connection& c : connections_) {
    if (!c.producing || now_ns < c.next_production_ns) continue;
    produce(c, now_ns);
    // The next slot of the connection's own grid: a late pass skips the
    // slots it missed but keeps the phase the originator expects.
    const uint64_t rpi_ns = uint64_t{c.to_rpi_us} * kNsPerUs;
    c.next_production_ns += rpi_ns;
    // For example, with a 10 ms RPI, next due at 110 ms and now 135 ms: (135 − 110) / 10 + 1 = 3
    // slots are added, giving 140 ms, still on the 10 ms grid.
    if (c.next_production_ns <= now_ns) c.next_production_ns += ((now_ns - c.next_production_ns) / rpi_ns + 1) * rpi_ns;
  }
  return sends_;
}

// The earliest of every time-out and every producing connection's next production; UINT64_MAX when
// the table is empty.
uint64_t Connections::next_deadline_ns() const {
  uint64_t next = UINT64_MAX;
  for (const Connection& c : connections_) {
    next = std::min(next, c.last_heard_ns + c.timeout_ns);
    if (c.producing) next = std::min(next, c.next_production_ns);
  }
  return next;
}

// The last entry is ended each time until the table is empty; listeners that end along the way are
// removed by end itself.
void Connections::close_all() {
  while (!connections_.empty()) end(connections_.size() - 1, ConnectionEvent::kClosed);
}

size_t Connections::open_count() const { return connections_.size(); }

}  // namespace enip
