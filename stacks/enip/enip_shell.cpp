#include "stacks/enip/enip_shell.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace enip {

using vexa::plat::IoResult;
using vexa::plat::IoStatus;
using vexa::plat::mono_ns;

namespace {

constexpr uint32_t kListenerToken = 0;
constexpr uint32_t kEncapUdpToken = 1;
constexpr uint32_t kIoUdpToken = 2;
constexpr uint32_t kFirstLinkToken = 16;
constexpr size_t kReadsPerTurn = 16;          // per socket, before the others get their turn
constexpr size_t kMaxPending = 64 * 1024;      // unsent replies a slow reader may leave behind
constexpr size_t kBufferSize = 64 * 1024;
constexpr int kListenBacklog = 8;

void set_tos(int fd, uint8_t dscp) {
  const int tos = (dscp & 0x3F) << 2;
  ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

}  // namespace

std::unique_ptr<Shell> Shell::open(Stack& stack, const ShellOptions& options, std::string* error) {
  auto fail = [&](const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return nullptr;
  };
  int err = 0;
  std::optional<vexa::plat::Waiter> waiter = vexa::plat::Waiter::create(&err);
  if (!waiter) return fail("cannot create the wait set", err);
  std::unique_ptr<Shell> shell(new Shell(stack, std::move(*waiter), options.clock));
  shell->buffer_.resize(kBufferSize);

  shell->listener_ = vexa::plat::TcpListener::open({options.address, options.encap_port}, kListenBacklog, &err);
  if (!shell->listener_) return fail("cannot listen on TCP port " + std::to_string(options.encap_port), err);
  vexa::plat::UdpOptions udp;
  udp.local = {options.address, shell->listener_->local().port};  // the same number (port 0 picks one)
  udp.reuse_address = true;
  udp.broadcast = true;
  shell->encap_udp_ = vexa::plat::UdpSocket::open(udp, &err);
  if (!shell->encap_udp_) return fail("cannot open UDP port " + std::to_string(options.encap_port), err);
  udp.local.port = options.io_port;
  udp.broadcast = false;
  shell->io_udp_ = vexa::plat::UdpSocket::open(udp, &err);
  if (!shell->io_udp_) return fail("cannot open UDP port " + std::to_string(options.io_port), err);
  if (!options.interface_name.empty()) shell->io_udp_->set_multicast_interface(options.interface_name);
  shell->io_udp_->set_multicast_ttl(1);

  if (!shell->waiter_.add(shell->listener_->fd(), kListenerToken) ||
      !shell->waiter_.add(shell->encap_udp_->fd(), kEncapUdpToken) ||
      !shell->waiter_.add(shell->io_udp_->fd(), kIoUdpToken)) {
    return fail("cannot wait on the sockets", errno);
  }
  return shell;
}

Shell::~Shell() = default;

uint16_t Shell::encap_port() const { return listener_->local().port; }
uint16_t Shell::io_port() const { return io_udp_->local().port; }

void Shell::wake() { waiter_.wake(); }

void Shell::set_dscp(uint8_t explicit_dscp, uint8_t io_dscp) {
  explicit_dscp_ = explicit_dscp;
  set_tos(encap_udp_->fd(), explicit_dscp);
  set_tos(listener_->fd(), explicit_dscp);
  for (const auto& l : links_) set_tos(l->stream.fd(), explicit_dscp);
  set_tos(io_udp_->fd(), io_dscp);
}

Shell::Link* Shell::find(uint32_t id) {
  for (const auto& l : links_) {
    if (l->id == id) return l.get();
  }
  return nullptr;
}

uint64_t Shell::now() const { return clock_ != nullptr ? clock_->now_ns() : mono_ns(); }

bool Shell::pass(uint64_t until_ns) {
  vexa::plat::Waiter::Ready ready[8];
  uint64_t wait_until = std::min(until_ns, deadline_ns_);
  if (clock_ != nullptr && wait_until != vexa::plat::kNoDeadline) {
    // The waiter keeps CLOCK_MONOTONIC: as long on it as is left on ours.
    const uint64_t t = clock_->now_ns();
    wait_until = wait_until <= t ? 0 : mono_ns() + (wait_until - t);
  }
  const vexa::plat::Waiter::Result result = waiter_.wait_until(wait_until, ready);
  // The thread may run late anywhere in here (it is not alone on its CPU):
  // what is read is stamped with the time it was read, never with a time
  // taken before a read that may come much later.
  for (size_t i = 0; i < result.count; ++i) {
    const uint32_t token = ready[i].token;
    if (token == kListenerToken) {
      accept(now());
    } else if (token == kEncapUdpToken) {
      receive(*encap_udp_, kEncapPort);
    } else if (token == kIoUdpToken) {
      receive(*io_udp_, IoSend::kIoPortDefault);
    } else if (Link* link = find(token - kFirstLinkToken)) {
      if (ready[i].writable) flush(*link);
      if (find(token - kFirstLinkToken) != nullptr && (ready[i].readable || ready[i].hangup)) read_link(*link, now());
    }
  }
  const uint64_t now = this->now();
  const bool reached = now >= until_ns;
  if (reached || now >= deadline_ns_) {
    // Class-1 data that came in since the sockets were looked at counts
    // before the time-outs are checked.
    receive(*io_udp_, IoSend::kIoPortDefault);
    take(stack_.service(this->now()));
  }
  return reached;
}

void Shell::accept(uint64_t now_ns) {
  for (size_t n = 0; n < kReadsPerTurn; ++n) {
    int err = 0;
    std::optional<vexa::plat::TcpStream> stream = listener_->accept(true, &err);
    if (!stream) return;
    auto link = std::make_unique<Link>(next_link_++, std::move(*stream));
    set_tos(link->stream.fd(), explicit_dscp_);
    const uint32_t peer = link->stream.peer().address;
    if (!waiter_.add(link->stream.fd(), kFirstLinkToken + link->id)) continue;  // dropped: closes the socket
    const uint32_t id = link->id;
    links_.push_back(std::move(link));
    take(stack_.tcp_opened(id, peer, now_ns));
  }
}

void Shell::read_link(Link& link, uint64_t now_ns) {
  const uint32_t id = link.id;
  for (size_t n = 0; n < kReadsPerTurn; ++n) {
    Link* l = find(id);
    if (l == nullptr) return;
    const IoResult io = l->stream.read(buffer_);
    if (io.status == IoStatus::kWouldBlock) return;
    if (!io.ok()) {
      drop(id, true);
      return;
    }
    take(stack_.tcp_received(id, std::span<const uint8_t>(buffer_.data(), io.bytes), now_ns));
  }
}

void Shell::flush(Link& link) {
  if (!link.pending.empty()) {
    const IoResult io = link.stream.write(link.pending);
    if (io.ok()) {
      link.pending.erase(link.pending.begin(), link.pending.begin() + static_cast<std::ptrdiff_t>(io.bytes));
    } else if (io.status != IoStatus::kWouldBlock) {
      drop(link.id, true);
      return;
    }
  }
  waiter_.modify(link.stream.fd(), kFirstLinkToken + link.id, true, !link.pending.empty());
}

void Shell::receive(vexa::plat::UdpSocket& socket, uint16_t port) {
  for (size_t n = 0; n < kReadsPerTurn; ++n) {
    vexa::plat::DatagramInfo info;
    const IoResult io = socket.receive(buffer_, &info);
    if (!io.ok()) return;
    if (info.truncated) continue;
    take(stack_.udp_received(port, std::span<const uint8_t>(buffer_.data(), io.bytes), info.source.address,
                             info.source.port, now()));
  }
}

void Shell::take(const StackOutput& out) {
  for (const TcpSend& s : out.tcp) {
    Link* link = find(s.link);
    if (link == nullptr) continue;
    if (link->pending.empty()) {
      const IoResult io = link->stream.write(s.data);
      if (io.ok() && io.bytes == s.data.size()) continue;
      if (!io.ok() && io.status != IoStatus::kWouldBlock) {
        drop(s.link, true);
        continue;
      }
      const size_t sent = io.ok() ? io.bytes : 0;
      link->pending.insert(link->pending.end(), s.data.begin() + static_cast<std::ptrdiff_t>(sent), s.data.end());
    } else {
      link->pending.insert(link->pending.end(), s.data.begin(), s.data.end());
    }
    if (link->pending.size() > kMaxPending) {
      drop(s.link, true);  // a peer that does not read its replies
      continue;
    }
    waiter_.modify(link->stream.fd(), kFirstLinkToken + link->id, true, true);
  }
  for (uint32_t id : out.close) drop(id, false);
  for (const UdpSend& u : out.udp) {
    vexa::plat::UdpSocket& socket = u.from_port == IoSend::kIoPortDefault ? *io_udp_ : *encap_udp_;
    socket.send_to(u.data, {u.ip, u.port});
  }
  deadline_ns_ = out.next_deadline_ns;
}

void Shell::drop(uint32_t id, bool tell_stack) {
  const auto it = std::find_if(links_.begin(), links_.end(), [id](const auto& l) { return l->id == id; });
  if (it == links_.end()) return;
  waiter_.remove((*it)->stream.fd());
  links_.erase(it);
  if (tell_stack) stack_.tcp_closed(id);
}

}  // namespace enip
