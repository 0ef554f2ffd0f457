/*
 * Client side of EtherNet/IP: UDP discovery, a TCP encapsulation session for explicit messages,
 * and class-1 I/O connections. discover sends one encapsulation command and passes each datagram
 * that arrives within a time window to a callback. Session owns a non-blocking TCP stream,
 * registers a session handle and matches each reply to its command by command code and an
 * incrementing sender context. A transport or framing fault marks the session unusable.
 * IoConnection is opened through a Session's Forward_Open. exchange then runs one single-threaded
 * loop that sends O->T datagrams on a fixed schedule and drains T->O productions in between, and
 * close sends Forward_Close over the same Session.
 */
#include "eips_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace vexa::eips {
namespace {

// Receive buffer size for discovery answers and I/O productions. Longer datagrams are flagged
// through DatagramInfo::truncated and rejected.
constexpr size_t kDatagramBuffer = 4096;
// Datagrams taken from the socket per wake-up of the I/O loop, so that a
// flood cannot starve the O->T production.
constexpr int kDrainPerWake = 64;

uint64_t now_ns() { return plat::mono_ns(); }
// Negative durations count as zero, so the deadline is the current time.
uint64_t ns_after(milliseconds d) { return now_ns() + static_cast<uint64_t>(std::max<int64_t>(0, d.count())) * 1'000'000ull; }

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, uint64_t deadline_ns) {
  // Each ppoll waits at most 60 s and the remaining time is computed again, so long deadlines
  // simply loop. EINTR retries with what is left, and any reported event, including an error
  // condition, returns true.
  for (;;) {
    const uint64_t now = now_ns();
    if (now >= deadline_ns) return false;
    const uint64_t left = std::min<uint64_t>(deadline_ns - now, 60'000'000'000ull);
    const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{fd, events, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A null error pointer means the caller does not want the text.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string endpoint_text(plat::Ipv4Endpoint e) { return plat::ipv4_text(e.address) + ":" + std::to_string(e.port); }

// Little-endian: 0x0102 gives {0x02, 0x01, 0, 0, 0, 0, 0, 0}. Session::command compares replies
// against these bytes.
std::array<uint8_t, 8> context_bytes(uint64_t v) {
  std::array<uint8_t, 8> c{};
  for (size_t i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(v >> (8 * i));
  return c;
}

// Sends `command` to the discovery endpoint and hands every answer of the
// same command that arrives within the window to `take`.
template <typename Take>
bool discover(const DiscoveryOptions& o, uint16_t command, std::string* error, Take take) {
  // Local port 0 lets the system choose an ephemeral port.
  plat::UdpOptions uo;
  uo.local = {o.local_address, 0};
  uo.broadcast = o.broadcast;
  int err = 0;
  auto s = plat::UdpSocket::open(uo, &err);
  if (!s) {
    set_error(error, std::string("cannot open a UDP socket: ") + std::strerror(err));
    return false;
  }
  // Session handle 0, with the command code itself as the sender context.
  const Bytes request = encode_encap(command, 0, {}, context_bytes(command));
  const plat::IoResult sent = s->send_to(request, o.to);
  if (!sent.ok()) {
    set_error(error, "cannot send to " + endpoint_text(o.to) + ": " + std::strerror(sent.error));
    return false;
  }
  const uint64_t end = ns_after(o.window);
  Bytes buffer(kDatagramBuffer);
  // guard caps one discovery at 100000 datagrams. Each pass waits up to the same end time.
  for (int guard = 0; guard < 100000 && wait_fd(s->fd(), POLLIN, end); ++guard) {
    plat::DatagramInfo info;
    const plat::IoResult r = s->receive(buffer, &info);
    // Receive errors are skipped, and the datagram is not passed to take.
    if (!r.ok()) continue;
    auto frame = decode_encap(std::span<const uint8_t>(buffer.data(), r.bytes));
    // Undecodable frames, another command, a nonzero encapsulation status or a truncated datagram
    // reach take with a null data pointer, so the caller can count them.
    if (!frame || frame->header.command != command || frame->header.status != 0 || info.truncated) {
      take(info.source, nullptr);
      continue;
    }
    take(info.source, &frame->data);
  }
  return true;
}

}  // namespace

// ---- discovery -----------------------------------------------------------------

std::optional<std::vector<Answer<Identity>>> list_identity(const DiscoveryOptions& o, std::string* error,
                                                           size_t* invalid) {
  // bad counts null answers and answers that decode to nothing. One answer listing several
  // identities adds several entries with the same source. *invalid is written even when discovery
  // failed.
  std::vector<Answer<Identity>> out;
  size_t bad = 0;
  const bool ok = discover(o, kCmdListIdentity, error, [&](plat::Ipv4Endpoint from, const Bytes* data) {
    if (!data) return void(++bad);
    auto ids = decode_list_identity(*data);
    if (!ids || ids->empty()) return void(++bad);
    for (const Identity& id : *ids) out.push_back({from, id});
  });
  if (invalid) *invalid = bad;
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<Answer<std::vector<ServiceInfo>>>> list_services(const DiscoveryOptions& o,
                                                                           std::string* error) {
  std::vector<Answer<std::vector<ServiceInfo>>> out;
  const bool ok = discover(o, kCmdListServices, error, [&](plat::Ipv4Endpoint from, const Bytes* data) {
    // Invalid answers are dropped without being counted.
    if (!data) return;
    if (auto s = decode_list_services(*data)) out.push_back({from, *s});
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<Answer<std::vector<CpfItem>>>> list_interfaces(const DiscoveryOptions& o,
                                                                         std::string* error) {
  std::vector<Answer<std::vector<CpfItem>>> out;
  const bool ok = discover(o, kCmdListInterfaces, error, [&](plat::Ipv4Endpoint from, const Bytes* data) {
    if (!data) return;
    if (auto s = decode_list_interfaces(*data)) out.push_back({from, *s});
  });
  if (!ok) return std::nullopt;
  return out;
}

// Sends arbitrary bytes and returns the raw datagrams without decoding them. It stops after
// max_answers datagrams or when the window ends, and receive errors add nothing.
std::optional<std::vector<Bytes>> udp_raw(plat::Ipv4Endpoint to, std::span<const uint8_t> bytes, milliseconds window,
                                          std::string* error, size_t max_answers) {
  plat::UdpOptions uo;
  uo.broadcast = true;
  int err = 0;
  auto s = plat::UdpSocket::open(uo, &err);
  if (!s) {
    set_error(error, std::string("cannot open a UDP socket: ") + std::strerror(err));
    return std::nullopt;
  }
  const plat::IoResult sent = s->send_to(bytes, to);
  if (!sent.ok()) {
    set_error(error, "cannot send to " + endpoint_text(to) + ": " + std::strerror(sent.error));
    return std::nullopt;
  }
  std::vector<Bytes> out;
  const uint64_t end = ns_after(window);
  Bytes buffer(kMaxEncapFrame);
  while (out.size() < max_answers && wait_fd(s->fd(), POLLIN, end)) {
    const plat::IoResult r = s->receive(buffer);
    if (r.ok()) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
  }
  return out;
}

// ---- session -------------------------------------------------------------------

std::optional<Session> Session::open(plat::Ipv4Endpoint target, milliseconds timeout, std::string* error,
                                     bool register_session) {
  // The socket is non-blocking, so connect normally returns EINPROGRESS. The wait for writability
  // is bounded by timeout, and SO_ERROR then gives the real result.
  plat::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    set_error(error, std::string("cannot open a TCP socket: ") + std::strerror(errno));
    return std::nullopt;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(target.port);
  sa.sin_addr.s_addr = htonl(target.address);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      set_error(error, "cannot connect to " + endpoint_text(target) + ": " + std::strerror(errno));
      return std::nullopt;
    }
    if (!wait_fd(fd.get(), POLLOUT, ns_after(timeout))) {
      set_error(error, "no connection to " + endpoint_text(target) + " within " + std::to_string(timeout.count()) +
                           " ms");
      return std::nullopt;
    }
    int so = 0;
    socklen_t len = sizeof so;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
    if (so != 0) {
      set_error(error, "cannot connect to " + endpoint_text(target) + ": " + std::strerror(so));
      return std::nullopt;
    }
  }
  // Disables Nagle's algorithm, so each small request frame goes out at once instead of waiting
  // behind an unacknowledged one.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Session s(plat::TcpStream(std::move(fd)), target, timeout);
  // Handle 0 in the reply counts as failure, because close() treats handle 0 as "not registered".
  if (register_session) {
    auto reply = s.command(kCmdRegisterSession, register_session_data(), error);
    if (!reply) return std::nullopt;
    if (reply->header.session == 0) {
      set_error(error, "RegisterSession: the target returned session handle 0");
      return std::nullopt;
    }
    s.handle_ = reply->header.session;
  }
  return s;
}

Session::~Session() { close(); }

// UnRegisterSession is sent only while registered and usable, and its write result is ignored.
// Replacing the stream with an empty one makes any later close() return at once.
void Session::close() {
  if (!stream_.valid()) return;
  if (handle_ != 0 && usable_) {
    const Bytes frame = encode_encap(kCmdUnRegisterSession, handle_, {});
    (void)stream_.write(frame);
  }
  handle_ = 0;
  stream_ = plat::TcpStream(plat::Fd());
}

// pending_ keeps bytes past the frame returned, for the next call. More is read while
// encap_frame_size gives 0 or more than is buffered. A frame that fails to decode is still removed
// from pending_. The deadline covers the whole frame.
std::optional<EncapFrame> Session::read_frame(uint64_t deadline_ns, std::string* error) {
  uint8_t buffer[4096];
  for (;;) {
    const size_t need = encap_frame_size(pending_);
    if (need != 0 && pending_.size() >= need) {
      auto f = decode_encap(std::span<const uint8_t>(pending_.data(), need));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
      if (!f) {
        set_error(error, f.error);
        return std::nullopt;
      }
      return std::move(*f.value);
    }
    if (!wait_fd(stream_.fd(), POLLIN, deadline_ns)) {
      set_error(error, "no reply from " + endpoint_text(target_) + " within " + std::to_string(timeout_.count()) +
                           " ms");
      return std::nullopt;
    }
    const plat::IoResult r = stream_.read(buffer);
    if (r.status == plat::IoStatus::kClosed) {
      set_error(error, "the target closed the connection");
      return std::nullopt;
    }
    if (r.status == plat::IoStatus::kError) {
      set_error(error, std::string("receive failed: ") + std::strerror(r.error));
      return std::nullopt;
    }
    pending_.insert(pending_.end(), buffer, buffer + r.bytes);
  }
}

// Each command uses the next value of context_ as its sender context. A failed send, a failed read
// or a reply with the wrong command or context marks the session unusable, because the stream may
// be out of step. A nonzero encapsulation status fails only this call.
std::optional<EncapFrame> Session::command(uint16_t cmd, std::span<const uint8_t> data, std::string* error) {
  if (!stream_.valid() || !usable_) {
    set_error(error, "the session is closed");
    return std::nullopt;
  }
  const uint64_t context = context_++;
  const Bytes frame = encode_encap(cmd, handle_, data, context_bytes(context));
  if (!send_raw(frame, error)) {
    usable_ = false;
    return std::nullopt;
  }
  auto reply = read_frame(ns_after(timeout_), error);
  if (!reply) {
    usable_ = false;
    return std::nullopt;
  }
  if (reply->header.command != cmd) {
    usable_ = false;
    set_error(error, "reply of command " + std::to_string(reply->header.command) + " to a request of command " +
                         std::to_string(cmd));
    return std::nullopt;
  }
  if (reply->header.context != context_bytes(context)) {
    usable_ = false;
    set_error(error, "reply with another sender context");
    return std::nullopt;
  }
  if (reply->header.status != 0) {
    set_error(error, "encapsulation status " + std::to_string(reply->header.status));
    return std::nullopt;
  }
  return reply;
}

std::optional<std::vector<Identity>> Session::list_identity(std::string* error) {
  auto reply = command(kCmdListIdentity, {}, error);
  if (!reply) return std::nullopt;
  auto ids = decode_list_identity(reply->data);
  if (!ids) {
    set_error(error, ids.error);
    return std::nullopt;
  }
  return *ids;
}

// Wraps mr in SendRRData. extra adds CPF items, such as the sockaddr item from IoConnection::open.
std::optional<RrReply> Session::send_rr(std::span<const uint8_t> mr, std::string* error,
                                        const std::vector<CpfItem>& extra) {
  auto reply = command(kCmdSendRRData, encode_send_rr_data(mr, 0, extra), error);
  if (!reply) return std::nullopt;
  auto rr = decode_send_rr_data(reply->data);
  if (!rr) {
    set_error(error, rr.error);
    return std::nullopt;
  }
  return std::move(*rr.value);
}

// A non-empty route wraps the request in Unconnected_Send. CIP status codes come back in the
// CipResult and do not fail the call.
std::optional<CipResult> Session::request(uint8_t service, std::span<const uint8_t> path,
                                          std::span<const uint8_t> data, std::string* error,
                                          std::span<const uint8_t> route) {
  Bytes mr = encode_mr_request(service, path, data);
  if (!route.empty()) mr = encode_unconnected_send(mr, route);
  auto rr = send_rr(mr, error);
  if (!rr) return std::nullopt;
  // A routed request is answered by the embedded service, or by
  // Unconnected_Send itself when the routing failed.
  if ((rr->reply.service & 0x7F) != service && (rr->reply.service & 0x7F) != kSvcUnconnectedSend) {
    set_error(error, "reply to another service");
    return std::nullopt;
  }
  CipResult r;
  r.general_status = rr->reply.general_status;
  r.additional_status = rr->reply.additional_status;
  r.data = rr->reply.data;
  return r;
}

std::optional<CipResult> Session::get_attribute_single(uint32_t cls, uint32_t inst, uint32_t attr,
                                                       std::string* error) {
  return request(kSvcGetAttributeSingle, make_path(cls, inst, attr), {}, error);
}

std::optional<CipResult> Session::set_attribute_single(uint32_t cls, uint32_t inst, uint32_t attr,
                                                       std::span<const uint8_t> value, std::string* error) {
  return request(kSvcSetAttributeSingle, make_path(cls, inst, attr), value, error);
}

std::optional<CipResult> Session::get_attributes_all(uint32_t cls, uint32_t inst, std::string* error) {
  return request(kSvcGetAttributesAll, make_path(cls, inst), {}, error);
}

// Always targets instance 1 of the Identity class, with type as the single data byte.
std::optional<CipResult> Session::reset(uint8_t type, std::string* error) {
  const uint8_t data[] = {type};
  return request(kSvcReset, make_path(kClassIdentity, 1), data, error);
}

// A Forward_Close reply that does not decode sets error and returns nullopt. A refusal is returned
// in the reply for the caller to check.
std::optional<ForwardCloseReply> Session::forward_close(const ForwardCloseRequest& r, std::string* error) {
  auto rr = send_rr(encode_forward_close(r), error);
  if (!rr) return std::nullopt;
  auto fc = decode_forward_close_reply(rr->reply);
  if (!fc) {
    set_error(error, fc.error);
    return std::nullopt;
  }
  return *fc;
}

// Loops over partial writes. When the socket would block it waits for writability, with one
// deadline for the whole frame.
bool Session::send_raw(std::span<const uint8_t> bytes, std::string* error) {
  const uint64_t deadline = ns_after(timeout_);
  size_t done = 0;
  while (done < bytes.size()) {
    const plat::IoResult r = stream_.write(bytes.subspan(done));
    if (r.ok()) {
      done += r.bytes;
      continue;
    }
    if (r.status == plat::IoStatus::kWouldBlock && wait_fd(stream_.fd(), POLLOUT, deadline)) continue;
    set_error(error, r.status == plat::IoStatus::kWouldBlock ? std::string("send timed out")
                                                             : std::string("send failed: ") + std::strerror(r.error));
    return false;
  }
  return true;
}

// Starts from the bytes already in pending_. It reads until a complete frame is buffered,
// kMaxEncapFrame is reached, the deadline passes, or the stream closes or fails. Everything
// gathered is returned, which may be part of a frame or more than one frame.
Bytes Session::receive_raw(milliseconds wait, bool* closed) {
  if (closed) *closed = false;
  const uint64_t deadline = ns_after(wait);
  Bytes out = std::move(pending_);
  // A moved-from vector is valid but unspecified, so clear() makes pending_ empty for certain.
  pending_.clear();
  uint8_t buffer[4096];
  while (out.size() < kMaxEncapFrame) {
    const size_t need = encap_frame_size(out);
    if (need != 0 && out.size() >= need) break;
    if (!wait_fd(stream_.fd(), POLLIN, deadline)) break;
    const plat::IoResult r = stream_.read(buffer);
    if (r.status == plat::IoStatus::kClosed || r.status == plat::IoStatus::kError) {
      if (closed) *closed = true;
      break;
    }
    if (r.ok()) out.insert(out.end(), buffer, buffer + r.bytes);
  }
  return out;
}

// ---- class-1 I/O -----------------------------------------------------------------

namespace {

// Takes a copy and sorts it, then picks the index p × (n − 1) rounded to nearest. With 100 values,
// p = 0.99 gives index 98 and p = 0.5 gives index 50.
uint32_t percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// An explicit o2t_run_idle_header option wins. Otherwise only an exclusive owner sends the
// run/idle header.
bool o2t_header(const IoOptions& o) {
  return o.o2t_run_idle_header.value_or(o.kind == IoKind::kExclusiveOwner);
}

// Input-only and listen-only connections send no output data, only the header fields.
uint16_t o2t_data_size(const IoOptions& o) { return o.kind == IoKind::kExclusiveOwner ? o.o2t_size : 0; }

// Joins or leaves the group on any interface. The callers ignore the result.
bool join_any(int fd, uint32_t group, bool join) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}

}  // namespace

// Example with a 10 ms period and arrivals at 0, 10.2, 20.1 and 30.3 ms. The phases sort to 0,
// 0.1, 0.2 and 0.3 ms, and with h = 1 the first shortest arc starts at j = 0. That gives lateness
// 0, 200, 100 and 300 µs in slots 1 to 4, so no slot is empty.
GridLateness grid_lateness(std::span<const uint64_t> arrivals_ns, uint64_t period_ns) {
  constexpr size_t kMinForEdge = 64;
  GridLateness g;
  // No arrivals or a zero period gives an empty result with no lateness values.
  if (arrivals_ns.empty() || period_ns == 0) return g;
  const uint64_t t0 = arrivals_ns.front();
  // The phase of each arrival on the grid of the first one.
  std::vector<uint64_t> phases;
  phases.reserve(arrivals_ns.size());
  for (uint64_t t : arrivals_ns) phases.push_back((t - t0) % period_ns);
  // With the grid moved to phase s[j] (sorted, j the first of equal
  // phases), the arrivals ordered by lateness are s[j], s[j+1], ..., then
  // the ones before j one period later: the median lateness is the arc from
  // s[j] to s[j + h] (wrapping). The grid goes where that arc is shortest:
  // the start of the densest half of the productions. A mean would move the
  // grid just before an outlier late by almost a period.
  std::vector<uint64_t> sorted = phases;
  std::sort(sorted.begin(), sorted.end());
  const size_t m = sorted.size();
  // h is the offset of the median: m = 4 gives 1 and m = 5 gives 2.
  const size_t h = (m - 1) / 2;
  size_t best = 0;
  uint64_t best_median = UINT64_MAX;
  for (size_t j = 0; j < m; ++j) {
    if (j > 0 && sorted[j] == sorted[j - 1]) continue;
    const size_t k = j + h;
    // When j + h passes the end, the arc wraps through the next period.
    const uint64_t median = k < m ? sorted[k] - sorted[j] : sorted[k - m] + period_ns - sorted[j];
    if (median < best_median) {
      best_median = median;
      best = j;
    }
  }
  // Then back to the leading edge of that cluster: the productions that came
  // earliest belong to it as long as their phases lie closer together than
  // twice an even spread (2 x period / n); past the first wider gap they are
  // late ones from the period before. Only with enough productions to judge
  // a spread.
  size_t at = best;
  if (m >= kMinForEdge) {
    // With a 10 ms period and 100 productions, close is 200 µs. The walk back also stops before
    // covering half a period.
    const uint64_t close = 2 * period_ns / m;
    uint64_t back = 0;
    for (size_t steps = 0; steps + 1 < m; ++steps) {
      const size_t before = at == 0 ? m - 1 : at - 1;
      const uint64_t gap = at == 0 ? sorted[0] + period_ns - sorted[before] : sorted[at] - sorted[before];
      if (gap > close || back + gap >= period_ns / 2) break;
      back += gap;
      at = before;
    }
  }
  const uint64_t phase = sorted[at];
  g.lateness_us.reserve(arrivals_ns.size());
  uint64_t first_slot = 0, last_slot = 0, slots_used = 0;
  for (size_t i = 0; i < arrivals_ns.size(); ++i) {
    // Offsets from the grid time just before t0 (t0 + phase - period).
    const uint64_t from_grid = arrivals_ns[i] - t0 + period_ns - phase;
    const uint64_t slot = from_grid / period_ns;
    // Lateness is in microseconds, capped at UINT32_MAX.
    g.lateness_us.push_back(static_cast<uint32_t>(std::min<uint64_t>((from_grid % period_ns) / 1000, UINT32_MAX)));
    // slots_used counts changes of slot, so the arrivals are taken in time order.
    if (i == 0) {
      first_slot = slot;
      slots_used = 1;
    } else if (slot != last_slot) {
      ++slots_used;
    }
    last_slot = slot;
  }
  // Slots spanned minus slots that had a production. Slots 1, 2 and 4 give 4 − 1 + 1 − 3 = 1 empty
  // slot.
  g.empty_slots = last_slot - first_slot + 1 - slots_used;
  return g;
}

// All three read lateness_us, which exchange fills from grid_lateness. Each returns 0 when there
// were no productions.
uint32_t IoStats::median_lateness_us() const { return percentile(lateness_us, 0.5); }
uint32_t IoStats::p99_lateness_us() const { return percentile(lateness_us, 0.99); }
uint32_t IoStats::max_lateness_us() const {
  return lateness_us.empty() ? 0 : *std::max_element(lateness_us.begin(), lateness_us.end());
}

// The UDP socket is bound before Forward_Open, so the real local port is known even when
// local_port is 0. Failures set error and return nullopt.
std::optional<IoConnection> IoConnection::open(Session& session, const IoOptions& o, ForwardOpenReply* reply,
                                               std::string* error) {
  plat::UdpOptions uo;
  uo.local = {o.local_address, o.local_port};
  uo.reuse_address = true;
  int err = 0;
  auto s = plat::UdpSocket::open(uo, &err);
  if (!s) {
    set_error(error, "cannot bind UDP port " + std::to_string(o.local_port) + ": " + std::strerror(err));
    return std::nullopt;
  }
  IoConnection c(std::move(*s));
  c.options_ = o;
  const uint16_t local_port = c.socket_.local().port;

  ForwardOpenRequest fo;
  fo.large = o.large;
  // The Forward_Open asks with O->T id 0. Datagrams are later sent with the id from the reply.
  fo.o2t_id = 0;
  const uint64_t seed = now_ns();
  // Taken from the clock with the low bit forced on, so the id is never zero.
  fo.t2o_id = static_cast<uint32_t>(seed ^ (seed >> 32)) | 1u;
  // The serial is kept in options_ below, because close() names the connection with it.
  fo.serial = o.connection_serial ? o.connection_serial : static_cast<uint16_t>((seed >> 10) | 1u);
  fo.vendor_id = o.vendor_id;
  fo.originator_serial = o.originator_serial;
  fo.timeout_multiplier = o.timeout_multiplier;
  fo.o2t_rpi_us = o.o2t_rpi_us;
  fo.t2o_rpi_us = o.t2o_rpi_us;
  // Size is 2, plus 4 for the run/idle header, plus the data. An exclusive owner with 8 output
  // bytes gives 2 + 4 + 8 = 14.
  fo.o2t = {ConnType::kPointToPoint, o.priority, false, false,
            static_cast<uint16_t>(2 + (o2t_header(o) ? 4 : 0) + o2t_data_size(o))};
  fo.t2o = {o.t2o_multicast ? ConnType::kMulticast : ConnType::kPointToPoint, o.priority, false, false,
            static_cast<uint16_t>(2 + (o.t2o_run_idle_header ? 4 : 0) + o.t2o_size)};
  fo.transport = 0x01;
  c.options_.connection_serial = fo.serial;
  fo.path = encode_connection_path(o.path);
  std::vector<CpfItem> extra;
  // Added only when our port is not kIoPort and T->O is not multicast, to carry our actual local
  // port.
  if (local_port != kIoPort && !o.t2o_multicast)
    extra.push_back({kItemSockaddrT2O, encode_sockaddr({2, local_port, 0})});

  auto rr = session.send_rr(encode_forward_open(fo), error, extra);
  if (!rr) return std::nullopt;
  auto r = decode_forward_open_reply(rr->reply);
  if (!r) {
    set_error(error, r.error);
    return std::nullopt;
  }
  if (reply) *reply = *r;
  if (!r->ok) {
    char ext[8];
    std::snprintf(ext, sizeof ext, "0x%04X", r->extended_status);
    set_error(error, "Forward_Open refused: " + general_status_text(r->general_status) + ", extended status " + ext);
    return std::nullopt;
  }
  c.reply_ = *r;
  c.o2t_to_ = {session.peer().address, o.target_io_port};
  if (const CpfItem* i = rr->find(kItemSockaddrO2T)) {
    if (auto sa = decode_sockaddr(i->data)) {
      if (sa->port != 0) c.o2t_to_.port = sa->port;
      if (sa->address != 0 && (sa->address >> 28) != 0xE) c.o2t_to_.address = sa->address;
    }
  }
  // The group is joined only when the reply names a multicast address. A failed join is ignored.
  if (o.t2o_multicast) {
    if (const CpfItem* i = rr->find(kItemSockaddrT2O)) {
      if (auto sa = decode_sockaddr(i->data); sa && (sa->address >> 28) == 0xE) {
        c.multicast_group_ = sa->address;
        join_any(c.socket_.fd(), sa->address, true);
      }
    }
  }
  // Seeds the shared control with the run mode and the output data that exchange reads on every
  // send.
  c.control_->set_run(o.run);
  c.control_->set_outputs(o.o2t_data);
  // Fresh ids for the new connection (the consumer takes the first one as is).
  c.encap_sequence_ = 0;
  c.cip_sequence_ = 0;
  return c;
}

// Runs until the duration ends, control_ is stopped, or the target stays silent when
// end_on_silence is set. Statistics are returned in every case.
IoStats IoConnection::exchange(milliseconds duration, const std::function<void(const Production&)>& on_production) {
  IoStats st;
  const uint64_t start = now_ns();
  const uint64_t end = start + static_cast<uint64_t>(std::max<int64_t>(0, duration.count())) * 1'000'000ull;
  // Periods come from the API in the reply, or from the requested RPI when it is 0, with at least
  // 1 µs, converted to nanoseconds.
  const uint64_t o2t_period =
      uint64_t{reply_.o2t_api_us ? reply_.o2t_api_us : std::max<uint32_t>(options_.o2t_rpi_us, 1)} * 1000;
  const uint64_t t2o_period =
      uint64_t{reply_.t2o_api_us ? reply_.t2o_api_us : std::max<uint32_t>(options_.t2o_rpi_us, 1)} * 1000;
  // The timeout is the T->O period × (4 << multiplier). A 10 ms period with multiplier 3 gives 10
  // × 32 = 320 ms.
  const uint64_t timeout_ns = t2o_period * (4ull << std::min<uint8_t>(options_.timeout_multiplier, 7));
  const bool header = o2t_header(options_);
  const uint16_t out_size = o2t_data_size(options_);

  // Provisional lateness for the callback: on the grid of the first
  // production (grid_lateness gives the final figures at the end).
  bool have_first = false;
  uint32_t last_seq = 0;
  uint64_t first_arrival = 0, last_arrival = 0;

  uint64_t next_send = start;
  uint64_t last_send = 0;
  Bytes buffer(kDatagramBuffer);
  while (!control_->stopped()) {
    uint64_t now = now_ns();
    if (now >= end) break;
    // Silence counts from the start until the first production and from the last production after
    // that, and ends the run once it exceeds twice the timeout.
    if (options_.end_on_silence && now - (have_first ? last_arrival : start) > 2 * timeout_ns) {
      st.target_silent = true;
      break;
    }
    if (now >= next_send) {
      IoDatagram d;
      d.connection_id = reply_.o2t_id;
      // Both counters are incremented before use, so the first datagram after open carries 1.
      d.encap_sequence = ++encap_sequence_;
      d.cip_sequence = ++cip_sequence_;
      if (header) d.run_idle = control_->run() ? 1u : 0u;
      d.data = control_->outputs();
      // The output data is padded with zeros or cut to the size declared in Forward_Open.
      d.data.resize(out_size, 0);
      const plat::IoResult r = socket_.send_to(encode_io(d), o2t_to_);
      if (r.ok()) ++st.sent; else ++st.send_errors;
      if (last_send != 0) st.o2t_max_gap_us = std::max(st.o2t_max_gap_us, (now - last_send) / 1000);
      last_send = now;
      next_send += o2t_period;
      // With a 10 ms period, next_send at 100 ms and now at 135 ms, next_send becomes 110. Since
      // 120 < 135, 3 sends are counted as skipped and the next one goes at 145 ms.
      if (next_send + o2t_period < now) {  // fell far behind: skip, do not burst
        st.o2t_skipped += (now - next_send) / o2t_period + 1;
        next_send = now + o2t_period;
      }
      // Loops back to check the stop, end and send times again before waiting.
      continue;
    }
    // Waits no later than the next send or the end. A timeout just loops.
    if (!wait_fd(socket_.fd(), POLLIN, std::min(next_send, end))) continue;
    for (int n = 0; n < kDrainPerWake; ++n) {
      plat::DatagramInfo info;
      const plat::IoResult r = socket_.receive(buffer, &info);
      // A failed receive ends this drain.
      if (!r.ok()) break;
      now = now_ns();
      auto io = decode_io(std::span<const uint8_t>(buffer.data(), r.bytes), options_.t2o_run_idle_header);
      if (!io || info.truncated || io->connection_id != reply_.t2o_id) {
        ++st.invalid;
        continue;
      }
      if (have_first) {
        // Unsigned subtraction handles wraparound: last 0xFFFFFFFF and new 1 give diff 2, so one
        // production is counted as missed.
        const uint32_t diff = io->encap_sequence - last_seq;
        if (diff == 0) {
          ++st.duplicates;
          continue;
        }
        if (diff >= 0x80000000u) {  // older than the last one: reordered
          ++st.duplicates;
          continue;
        }
        st.missed += diff - 1;
        const uint64_t interval = now - last_arrival;
        st.intervals_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(interval / 1000, UINT32_MAX)));
        if (interval > timeout_ns) ++st.timeouts;
      } else {
        have_first = true;
        first_arrival = now;
      }
      last_seq = io->encap_sequence;
      last_arrival = now;
      st.arrivals_ns.push_back(now);
      ++st.received;
      st.last_input = io->data;
      if (io->run_idle) st.last_run_idle = *io->run_idle;
      if (on_production) {
        Production p;
        p.arrival_ns = now;
        // Phase relative to the first production. With a 10 ms period, an arrival 25.3 ms after
        // the first gives 5300 µs.
        p.lateness_us =
            static_cast<uint32_t>(std::min<uint64_t>((now - first_arrival) % t2o_period / 1000, UINT32_MAX));
        p.datagram = std::move(*io.value);
        on_production(p);
      }
    }
  }
  // grid_lateness replaces the provisional figures with lateness on the fitted grid and the count
  // of empty slots.
  GridLateness grid = grid_lateness(st.arrivals_ns, t2o_period);
  st.lateness_us = std::move(grid.lateness_us);
  st.empty_slots = grid.empty_slots;
  return st;
}

// Leaves any multicast group first, then names the connection by the serial that open() stored in
// options_.
std::optional<ForwardCloseReply> IoConnection::close(Session& session, std::string* error) {
  if (multicast_group_ != 0) {
    join_any(socket_.fd(), multicast_group_, false);
    multicast_group_ = 0;
  }
  ForwardCloseRequest fc;
  fc.serial = options_.connection_serial;
  fc.vendor_id = options_.vendor_id;
  fc.originator_serial = options_.originator_serial;
  // The connection is named by its serial, vendor and originator serial;
  // the path is the one it was opened with, without configuration data.
  ConnectionPath path = options_.path;
  path.config_data.clear();
  fc.path = encode_connection_path(path);
  return session.forward_close(fc, error);
}

}  // namespace vexa::eips
