/*
 * Carries out the UDP side of the master on one local interface: choosing the interface, SLMP
 * broadcasts and unicast calls, and the timed cyclic exchange with one slave. Every receive is
 * non-blocking and paired with wait_readable against an absolute monotonic deadline, so each
 * exchange ends at its deadline even when nothing arrives. SlmpClient owns one socket and a 16-bit
 * serial counter from which each request takes the next value, and answers are matched back by
 * that serial plus the requester or source address. run_cyclic opens its own socket and keeps all
 * state of one run locally: per-sequence send times, the outstanding count and the data-exchange
 * flag.
 */
#include "ccm_client.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/plat.h"

namespace vexa::ccm {
namespace {

// Size of each receive buffer; receive_until shrinks its copy to the datagram's length.
constexpr size_t kReceiveBuffer = 2048;

uint64_t now_ns() { return plat::mono_ns(); }

// A deadline d from now in monotonic nanoseconds; a negative d counts as 0, so the deadline is
// already now.
uint64_t ns_after(std::chrono::nanoseconds d) { return now_ns() + static_cast<uint64_t>(std::max<int64_t>(0, d.count())); }

// Waits until the socket is readable or the deadline passes; true when readable.
bool wait_readable(int fd, uint64_t deadline_ns) {
  for (;;) {
    const uint64_t now = now_ns();
    if (now >= deadline_ns) return false;
    // Each ppoll waits at most 60 s and the loop then re-checks the clock, so a deadline 90 s away
    // takes a 60 s wait and then a 30 s one; a ppoll timeout (rc 0) and EINTR both come back here,
    // any other error gives up as not readable.
    const uint64_t left = std::min<uint64_t>(deadline_ns - now, 60'000'000'000ull);
    const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Opens a broadcast-capable UDP socket tied to the interface's device, at `local` with port 0; on
// failure `error` names the interface, the address when one was given, and the system error text.
std::optional<plat::UdpSocket> open_socket(const LocalInterface& iface, std::string* error,
                                           uint32_t local = plat::kIpv4Any) {
  plat::UdpOptions o;
  o.local = {local, 0};
  o.reuse_address = true;
  o.broadcast = true;
  o.device = iface.name;
  int err = 0;
  auto s = plat::UdpSocket::open(o, &err);
  if (!s && error)
    *error = "cannot open a UDP socket on " + iface.name + (local != 0 ? " at " + ip_text(local) : std::string()) +
             ": " + std::strerror(err);
  return s;
}

}  // namespace

std::optional<LocalInterface> find_interface(const std::string& name, std::string* error) {
  for (const plat_netif_info& i : plat_netif_list()) {
    const bool wanted = name.empty() ? (i.up && i.ipv4 != 0 && (i.ipv4 >> 24) != 127) : i.name == name;
    if (!wanted) continue;
    if (i.ipv4 == 0) {
      if (error) *error = "interface " + i.name + " has no IPv4 address";
      return std::nullopt;
    }
    LocalInterface li;
    li.name = i.name;
    li.index = i.index;
    li.ip = i.ipv4;
    li.netmask = i.netmask;
    std::copy(std::begin(i.mac), std::end(i.mac), li.mac.begin());
    return li;
  }
  if (error) *error = name.empty() ? "no interface is up with an IPv4 address (give one with --interface)"
                                   : "no interface named " + name;
  return std::nullopt;
}

// ---- SLMP -------------------------------------------------------------------------------

std::optional<SlmpClient> SlmpClient::open(const LocalInterface& iface, std::string* error) {
  auto s = open_socket(iface, error);
  if (!s) return std::nullopt;
  return SlmpClient(iface, std::move(*s));
}

bool SlmpClient::send_broadcast(const Bytes& frame, std::string* error) {
  // From the interface's own address: a device checks that the requester IP
  // in the frame is the datagram's source.
  auto r = socket_.send_from(frame, {plat::kIpv4Broadcast, kSlmpPort}, iface_.index, iface_.ip);
  if (!r.ok()) {
    if (error) *error = std::string("cannot send the broadcast: ") + std::strerror(r.error);
    return false;
  }
  return true;
}

std::optional<Bytes> SlmpClient::receive_until(uint64_t deadline_ns, plat::DatagramInfo* info) {
  Bytes buffer(kReceiveBuffer);
  for (;;) {
    auto r = socket_.receive(buffer, info);
    if (r.ok()) {
      buffer.resize(r.bytes);
      return buffer;
    }
    if (r.status != plat::IoStatus::kWouldBlock) return std::nullopt;
    if (!wait_readable(socket_.fd(), deadline_ns)) return std::nullopt;
  }
}

std::vector<NodeInfo> SlmpClient::node_search(std::chrono::milliseconds window, std::string* error) {
  // The serial wraps at 16 bits; it ties the answers to this search.
  const uint16_t serial = serial_++;
  std::vector<NodeInfo> found;
  // A failed send returns no devices with `error` set; an empty result without it means no device
  // answered in time.
  if (!send_broadcast(encode_node_search(serial, iface_.mac, iface_.ip), error)) return found;
  const uint64_t deadline = ns_after(window);
  // receive_until gives nullopt at the deadline or on a socket error, and either ends the
  // collection.
  while (auto frame = receive_until(deadline, nullptr)) {
    auto n = decode_node_search_answer(*frame);
    // Undecodable datagrams, answers to another search (another serial) and answers to another
    // requester on the same network are dropped.
    if (!n || n->serial != serial || n->requester_ip != iface_.ip || n->requester_mac != iface_.mac) continue;
    // One entry per device: a repeated answer replaces the earlier one.
    auto same = std::find_if(found.begin(), found.end(), [&](const NodeInfo& f) { return f.mac == n->mac; });
    if (same != found.end()) {
      *same = *n;
    } else {
      found.push_back(*n);
    }
  }
  return found;
}

std::optional<SetIpAnswer> SlmpClient::set_ip(const Mac& target, uint32_t new_ip, uint32_t new_netmask,
                                              std::chrono::milliseconds timeout, std::string* error) {
  SetIpRequest q;
  q.serial = serial_++;
  q.requester_mac = iface_.mac;
  q.requester_ip = iface_.ip;
  q.target_mac = target;
  q.new_ip = new_ip;
  q.new_netmask = new_netmask;
  if (!send_broadcast(encode_set_ip(q), error)) return std::nullopt;
  const uint64_t deadline = ns_after(timeout);
  while (auto frame = receive_until(deadline, nullptr)) {
    auto a = decode_set_ip_answer(*frame);
    // An error answer is taken on its serial alone, since it carries no device MAC; a success must
    // also name the target, so another device's success cannot pass for it.
    if (!a || a->serial != q.serial) continue;
    if (a->end_code == 0 && a->mac != target) continue;
    // The first matching answer is returned whatever its end code; the caller reads end_code to
    // tell success from refusal.
    return *a;
  }
  if (error)
    *error = "no answer to the IP address setting within " + std::to_string(timeout.count()) +
             " ms (no device with MAC " + mac_text(target) + " on " + iface_.name +
             ", or the request was refused silently, e.g. for a netmask that is not contiguous)";
  return std::nullopt;
}

std::optional<SlmpAnswer> SlmpClient::call(uint32_t device_ip, uint16_t port,
                                           const std::function<Bytes(uint16_t)>& build,
                                           std::chrono::milliseconds timeout, std::string* error) {
  const uint16_t serial = serial_++;
  const Bytes frame = build(serial);
  auto r = socket_.send_to(frame, {device_ip, port});
  if (!r.ok()) {
    if (error) *error = "cannot send to " + ip_text(device_ip) + ": " + std::strerror(r.error);
    return std::nullopt;
  }
  const uint64_t deadline = ns_after(timeout);
  plat::DatagramInfo info;
  while (auto in = receive_until(deadline, &info)) {
    // Only datagrams from the device's address count; the source port is not compared, and the
    // serial match below keeps late answers to earlier calls from being taken for this one.
    if (info.source.address != device_ip) continue;
    auto a = decode_slmp_answer(*in);
    if (!a || a->serial != serial) continue;
    // A refusal with a non-zero end_code is returned here too; the command-specific decode
    // functions turn it into an error.
    return *a;
  }
  if (error)
    *error = "no answer from " + ip_text(device_ip) + ":" + std::to_string(port) + " within " +
             std::to_string(timeout.count()) + " ms";
  return std::nullopt;
}

// ---- cyclic -------------------------------------------------------------------------------

namespace {
// v is taken by value so the sort leaves the caller's delays untouched. The index is q x (size -
// 1) rounded half up: for 5 delays and q 0.5 it is 2, the middle one; for 100 delays and q 0.99 it
// is 98.51, so 98.
uint32_t percentile(std::vector<uint32_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}
}  // namespace

uint32_t CyclicStats::median_us() const { return percentile(delays_us, 0.5); }
uint32_t CyclicStats::p99_us() const { return percentile(delays_us, 0.99); }

std::optional<CyclicStats> run_cyclic(const LocalInterface& iface, const CyclicOptions& o,
                                      const ResponseHandler& on_response, std::string* error) {
  const uint16_t m = o.stations;
  // n is the master's station count. Example: first 3, m 2, total 0 gives n 4, while first 3, m 2,
  // total 3 fails the check below.
  const uint16_t n = o.total != 0 ? o.total : static_cast<uint16_t>(o.first + m - 1);
  if (m < 1 || o.first < 1 || n > kMaxStations || o.first + m - 1 > n) {
    if (error) *error = "stations do not fit: the slave's stations must lie within 1..total (at most 16)";
    return std::nullopt;
  }
  if (o.period.count() <= 0) {
    if (error) *error = "the period must be positive";
    return std::nullopt;
  }
  // When master_ip is 0 the requests carry the interface's address; the socket is bound with the
  // same option value.
  const uint32_t master_ip = o.master_ip != 0 ? o.master_ip : iface.ip;
  auto socket = open_socket(iface, error, o.master_ip);
  if (!socket) return std::nullopt;

  CyclicRequest q;
  q.protocol_version = o.protocol_version;
  q.notification = o.notification;
  q.master_ip = master_ip;
  q.group = o.group;
  q.timeout_ms = o.timeout_ms;
  q.timeout_count = o.timeout_count;
  q.parameter_id = o.parameter_id;
  // One entry per master station: zeros except the slave's first station, which holds its IP, and
  // kStationContinued for each further station it occupies; first 3 and m 2 over n 4 give 0, 0,
  // target, continued.
  q.stations.assign(n, 0);
  q.stations[o.first - 1] = o.target;
  for (uint16_t s = 1; s < m; ++s) q.stations[o.first - 1 + s] = kStationContinued;
  q.rww.assign(kRwwBytes * n, 0);
  q.ry.assign(kRyBytes * n, 0);
  // Only the slave's m stations of RWw and RY get data, at its own offset; input longer than m
  // stations is cut, shorter input leaves zeros.
  std::copy_n(o.rww.begin(), std::min(o.rww.size(), kRwwBytes * m), q.rww.begin() + kRwwBytes * (o.first - 1));
  std::copy_n(o.ry.begin(), std::min(o.ry.size(), kRyBytes * m), q.ry.begin() + kRyBytes * (o.first - 1));
  uint16_t exchange_bits = 0;
  // Bit s-1 is set for each station s of the slave: first 3, m 2 gives 0x000C. It is sent as the
  // cyclic state only while in_exchange holds.
  for (uint16_t s = 0; s < m; ++s) exchange_bits = static_cast<uint16_t>(exchange_bits | (1u << (o.first - 1 + s)));

  CyclicStats stats;
  // Send time of each outstanding sequence number (0: none).
  std::vector<uint64_t> sent_at(65536, 0);
  uint64_t outstanding = 0;
  bool in_exchange = false;
  // The slave drops its link after time-out value x count without a
  // request; a master that heard nothing for that long starts over with the
  // stations out of data exchange, as a slave waiting for a master expects.
  const uint64_t link_timeout_ns =
      uint64_t{o.timeout_ms != 0 ? o.timeout_ms : 500u} * (o.timeout_count != 0 ? o.timeout_count : 3u) * 1'000'000;
  uint64_t last_answer_ns = 0;
  uint16_t sequence = 0;
  uint16_t current = 0;
  const uint64_t period_ns = static_cast<uint64_t>(o.period.count()) * 1000;
  const uint64_t start = now_ns();
  const uint64_t end_by_duration = start + static_cast<uint64_t>(o.duration.count()) * 1'000'000;
  uint64_t next_send = start;
  Bytes buffer(kReceiveBuffer);

  auto handle = [&](std::span<const uint8_t> frame, const plat::DatagramInfo& info, uint64_t at) {
    // Datagrams from other hosts are dropped without being counted.
    if (info.source.address != o.target) return;
    auto p = decode_cyclic_response(frame);
    if (!p || p->sequence >= sent_at.size()) {
      ++stats.invalid;
      return;
    }
    uint64_t& when = sent_at[p->sequence];
    if (when == 0) {
      ++stats.invalid;  // no request of ours is waiting for it (a duplicate or foreign)
      return;
    }
    // Delay in microseconds from the send time taken just before send_to, capped at UINT32_MAX;
    // clearing the slot makes a repeat of this answer count as invalid.
    const uint32_t delay = static_cast<uint32_t>(std::min<uint64_t>((at - when) / 1000, UINT32_MAX));
    when = 0;
    --outstanding;
    // current holds the sequence of the newest request sent, so any answer to an older one is
    // late.
    const bool late = p->sequence != current;
    ++stats.answered;
    if (late) ++stats.late;
    stats.delays_us.push_back(delay);
    // A refusal still counts as answered with its delay, but only a normal answer puts or keeps
    // the stations in data exchange.
    if (p->cyclic_end_code != kCyclicOk || p->end_code != 0) {
      ++stats.refused;
    } else {
      in_exchange = true;
      last_answer_ns = at;
    }
    if (on_response) on_response(*p, delay, late);
  };

  auto more_to_send = [&] {
    if (o.stop != nullptr && o.stop->load()) return false;
    // With count 0 and duration 0, end_by_duration equals start and no request is sent.
    return o.count != 0 ? stats.sent < o.count : now_ns() < end_by_duration;
  };

  while (more_to_send()) {
    const uint64_t now = now_ns();
    if (now >= next_send) {
      // The previous request's chance to be on time is over.
      current = sequence;
      // After link_timeout_ns without a normal answer, e.g. 1.5 s, this and later requests carry
      // cyclic state 0 until a normal answer comes again.
      if (in_exchange && now - last_answer_ns >= link_timeout_ns) in_exchange = false;
      q.sequence = sequence;
      q.cyclic_state = in_exchange ? exchange_bits : 0;
      // Master clock: microseconds since the run started.
      q.master_clock = (now - start) / 1000;
      const Bytes frame = encode_cyclic_request(q);
      uint64_t& slot = sent_at[sequence];
      if (slot != 0) {  // a whole round of sequence numbers without an answer
        ++stats.missed;
        --outstanding;
      }
      // Taken before the send: on loopback the answer can be queued before
      // send_to returns.
      const uint64_t sent_ns = now_ns();
      auto r = socket->send_to(frame, {o.target, o.port});
      // sent counts failed sends too, so in count mode the run stops after count attempts; a
      // failed send leaves no slot to wait for.
      ++stats.sent;
      if (r.ok()) {
        slot = sent_ns;
        ++outstanding;
      } else {
        slot = 0;
        ++stats.send_errors;
      }
      // The sequence number 0 tells a slave to take the station table anew:
      // only the very first request carries it.
      sequence = static_cast<uint16_t>(sequence + 1);
      if (sequence == 0) sequence = 1;
      // Absolute deadlines: no drift; a stall skips the missed slots.
      next_send += period_ns;
      // After a stall the next send goes back onto the grid just after now: period 10 ms,
      // next_send 110 ms and now 135 ms give 135 - 5 + 10 = 140 ms, skipping 110, 120 and 130.
      if (next_send < now) next_send = now - (now - next_send) % period_ns + period_ns;
      continue;
    }
    plat::DatagramInfo info;
    // Nothing is due: one datagram is taken per pass, so a send that falls due is not held up by a
    // burst of input.
    auto r = socket->receive(buffer, &info);
    if (r.ok()) {
      handle(std::span<const uint8_t>(buffer.data(), r.bytes), info, now_ns());
      continue;
    }
    // Sleeps until input arrives or the next send is due; in duration mode it also wakes at the
    // end so the run stops on time.
    wait_readable(socket->fd(), o.count != 0 ? next_send : std::min(next_send, end_by_duration));
  }
  // The last requests get one period (at least 100 ms) to be answered.
  const uint64_t grace = now_ns() + std::max<uint64_t>(period_ns, 100'000'000);
  while (outstanding > 0) {
    plat::DatagramInfo info;
    auto r = socket->receive(buffer, &info);
    if (r.ok()) {
      handle(std::span<const uint8_t>(buffer.data(), r.bytes), info, now_ns());
      continue;
    }
    if (!wait_readable(socket->fd(), grace)) break;
  }
  // Requests still unanswered after the grace period count as missed.
  stats.missed += outstanding;
  return stats;
}

}  // namespace vexa::ccm
