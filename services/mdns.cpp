// The responder's shell: the process-wide instance behind mdns_start and
// mdns_stop, and the thread "mdns" with its two sockets.
#include "services/mdns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_net.h"

#include "services/mdns_addr.h"
#include "services/mdns_responder.h"
#include "services/mdns_server.h"

namespace vexa::mdns {
namespace {

constexpr uint32_t kPriority = 5;
constexpr size_t kStackSize = 4096;
// These tokens are the values the Waiter reports for a ready socket; Sockets::receive uses them to
// decide which socket to read.
constexpr uint32_t kTokenV4 = 1;
constexpr uint32_t kTokenV6 = 2;
constexpr int kDatagramsPerWake = 16;  // then the other socket gets its turn
// Limits how long stop waits for the thread to end; after that, stop returns even if the thread is
// still running.
constexpr uint32_t kStopWaitMs = 5000;

uint32_t ipv4_host_order(const std::array<uint8_t, 16>& address) {
  return static_cast<uint32_t>(address[0]) << 24 | static_cast<uint32_t>(address[1]) << 16 |
         static_cast<uint32_t>(address[2]) << 8 | address[3];
}

bool set_option(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// The interface's index, 0 when there is no interface of that name.
uint32_t index_of(const std::string& ifname) { return ifname.empty() ? 0 : ::if_nametoindex(ifname.c_str()); }

// The two sockets; either may be missing.
class Sockets {
 public:
  // The interface index is resolved once. The name goes to the IPv4 socket only if it resolves, so
  // an unknown name behaves like no name at all.
  explicit Sockets(const std::string& ifname) : ifindex_(index_of(ifname)) {
    open_v4(ifindex_ != 0 ? ifname : std::string());
    open_v6();
  }

  // True when neither socket could be opened, in which case run ends without announcing anything.
  bool empty() const { return !v4_ && !v6_.valid(); }
  void watch(plat::Waiter& waiter) {
    if (v4_) waiter.add(v4_->fd(), kTokenV4);
    if (v6_.valid()) waiter.add(v6_.get(), kTokenV6);
  }

  // Sends `bytes` to the group on every socket.
  void multicast(const std::vector<uint8_t>& bytes) {
    // An empty message, which is what the responder returns when a message cannot be built, sends
    // nothing.
    if (bytes.empty()) return;
    if (v4_) send(Packet{Endpoint::group(false), bytes});
    if (v6_.valid()) send(Packet{Endpoint::group(true), bytes});
  }

  // The packet is routed by family. If the socket for that family is missing, the packet is
  // dropped silently.
  void send(const Packet& packet) {
    if (!packet.to.ipv6) {
      if (v4_) v4_->send_to(packet.bytes, {ipv4_host_order(packet.to.address), packet.to.port});
      return;
    }
    if (!v6_.valid()) return;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(packet.to.port);
    std::memcpy(&to.sin6_addr, packet.to.address.data(), 16);
    to.sin6_scope_id = packet.to.scope_id;
    // A packet to the IPv6 group is sent on the chosen interface, or with scope 0 when there is
    // none. Replies to other addresses keep the scope id they arrived with, so a link-local
    // querier is answered on its own link.
    if (packet.to == Endpoint::group(true)) to.sin6_scope_id = ifindex_;
    ssize_t n;
    do {
      // MSG_DONTWAIT drops a datagram when the send buffer is full, instead of blocking the thread
      // that also waits for the stop. MSG_NOSIGNAL prevents SIGPIPE.
      n = ::sendto(v6_.get(), packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);  // other send errors are ignored
  }

  // One datagram from the socket of `token`; false when none is queued.
  bool receive(uint32_t token, std::span<uint8_t> buffer, size_t& length, Endpoint& source) {
    if (token == kTokenV4 && v4_) {
      plat::DatagramInfo info;
      const plat::IoResult result = v4_->receive(buffer, &info);
      if (!result.ok()) return false;
      length = result.bytes;
      // The platform reports the source as a host-order integer, so it is split with the high byte
      // first to match Endpoint::v4.
      const uint32_t a = info.source.address;
      source = Endpoint::v4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                             static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)},
                            info.source.port);
      return true;
    }
    if (token == kTokenV6 && v6_.valid()) {
      sockaddr_in6 from{};
      socklen_t from_length = sizeof from;
      ssize_t n;
      do {
        n = ::recvfrom(v6_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &from_length);
      } while (n < 0 && errno == EINTR);
      // On a non-blocking socket, an empty queue fails here and returns false, which ends the
      // per-wake loop in run.
      if (n < 0 || from.sin6_family != AF_INET6) return false;
      length = static_cast<size_t>(n);
      std::array<uint8_t, 16> address{};
      std::memcpy(address.data(), &from.sin6_addr, 16);
      // The scope id is kept so that send can route a unicast reply back through the interface the
      // query came from.
      source = Endpoint::v6(address, ntohs(from.sin6_port), from.sin6_scope_id);
      return true;
    }
    return false;
  }

 private:
  // If any step fails, v4_ stays empty and the partly set-up socket is discarded. A TTL of 1 keeps
  // traffic on the local link, and loopback lets other local processes see the answers.
  void open_v4(const std::string& ifname) {
    plat::UdpOptions options;
    options.local = {plat::kIpv4Any, kPort};
    options.reuse_address = true;
    auto socket = plat::UdpSocket::open(options);
    const uint32_t group = ipv4_host_order({kGroupV4[0], kGroupV4[1], kGroupV4[2], kGroupV4[3]});
    if (!socket || !socket->set_multicast_ttl(1) || !socket->set_multicast_loop(true) ||
        !socket->join_group(group, ifname) || (!ifname.empty() && !socket->set_multicast_interface(ifname))) {
      return;
    }
    v4_ = std::move(socket);
  }

  void open_v6() {
    plat::Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(kPort);
    local.sin6_addr = in6addr_any;
    ipv6_mreq membership{};
    std::memcpy(&membership.ipv6mr_multiaddr, kGroupV6.data(), 16);
    membership.ipv6mr_interface = ifindex_;
    // IPV6_V6ONLY keeps this socket from receiving IPv4 datagrams on kPort, which the IPv4 socket
    // handles. SO_REUSEADDR lets both sockets bind the same port.
    if (!set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1) || !set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        !set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1) ||
        !set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) ||
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0 ||
        (ifindex_ != 0 && !set_option(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ifindex_)))) {
      return;
    }
    v6_ = std::move(fd);
  }

  // The value is 0 when no interface is named or the name is unknown. It is used for the IPv6
  // group join and as the scope of IPv6 group sends.
  uint32_t ifindex_ = 0;
  std::optional<plat::UdpSocket> v4_;
  plat::Fd v6_;
};

// A null pointer becomes an empty string, so a missing field in mdns_service_t is read as empty
// text.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Shared between Server and the thread through separate shared_ptr references, so the state stays
// alive if stop times out and the thread keeps running.
struct Server::State {
  std::string service;
  uint32_t port = 0;
  std::string ifname;
  std::vector<std::pair<std::string, std::string>> txt;
  std::optional<plat::Waiter> waiter;
  plat_sem_t done = nullptr;  // signalled when the thread ends
  std::atomic<bool> stop_requested{false};
  ~State() {
    if (done != nullptr) plat_sem_destroy(done);
  }
};

// Copies every string from the record. A TXT pair is kept only when its key is non-null; a null
// value becomes empty. Returns null when the waiter, the semaphore or the thread cannot be
// created.
std::unique_ptr<Server> Server::start(const mdns_service_t& service) {
  auto state = std::make_shared<State>();
  state->service = text_or_empty(service.service);
  state->port = service.port;
  state->ifname = text_or_empty(service.ifname);
  if (service.txt_key1 != nullptr) state->txt.emplace_back(service.txt_key1, text_or_empty(service.txt_value1));
  if (service.txt_key2 != nullptr) state->txt.emplace_back(service.txt_key2, text_or_empty(service.txt_value2));
  state->waiter = plat::Waiter::create();
  state->done = plat_sem_create(0);
  if (!state->waiter || state->done == nullptr) return nullptr;
  // The thread gets its own heap-allocated reference; thread_entry takes ownership of it. If the
  // thread cannot be created, it is freed here instead.
  auto* arg = new std::shared_ptr<State>(state);
  if (plat_thread_create("mdns", kPriority, kStackSize, &Server::thread_entry, arg) == nullptr) {
    delete arg;
    return nullptr;
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { stop(); }

// Idempotent through stopped_. The flag is set before the wake, so the thread sees it when its
// wait returns. The wait is bounded by kStopWaitMs.
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  state_->stop_requested.store(true);
  state_->waiter->wake();
  plat_sem_wait(state_->done, kStopWaitMs);
}

// done is signalled while the thread still holds its reference. The reference is dropped when the
// unique_ptr is destroyed on return.
void Server::thread_entry(void* arg) {
  const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(arg));
  run(**state);
  plat_sem_signal((*state)->done);
}

// Interface addresses are read once, when the thread starts. The early returns (invalid responder,
// no sockets, stop already requested) end the thread without sending a goodbye.
void Server::run(State& state) {
  ServiceConfig config;
  config.service = state.service;
  config.host = plat_hostname();
  config.port = static_cast<uint16_t>(state.port);
  config.ipv4 = interface_ipv4(state.ifname);
  config.ipv6 = interface_ipv6(state.ifname);
  config.txt = state.txt;
  const Responder responder(config);
  if (!responder.valid()) {
    vx_log(LOG_TYPE_ERROR, "mDNS: service %s cannot be announced\n", state.service.c_str());
    return;
  }
  Sockets sockets(state.ifname);
  if (sockets.empty()) return;
  sockets.watch(*state.waiter);
  // If stop was requested before the sockets were watched, the thread ends here without sending
  // the announcement.
  if (state.stop_requested.load()) return;
  sockets.multicast(responder.announcement());

  std::array<uint8_t, kReceiveBufferSize> buffer;
  std::array<plat::Waiter::Ready, 2> ready;
  for (;;) {
    // There is no deadline, so only a ready socket or a wake from stop ends the wait.
    const plat::Waiter::Result result = state.waiter->wait_until(plat::kNoDeadline, ready);
    if (state.stop_requested.load()) break;
    // A wait that reports no ready sockets and no wake has failed; leaving the loop still sends
    // the goodbye.
    if (result.count == 0 && !result.woken) break;  // the wait failed
    for (size_t i = 0; i < result.count; ++i) {
      size_t length = 0;
      Endpoint source;
      // Each ready socket is read at most kDatagramsPerWake times per wake. Every reply is sent as
      // soon as it is built; datagrams not read stay queued on the socket.
      for (int n = 0; n < kDatagramsPerWake && sockets.receive(ready[i].token, buffer, length, source); ++n) {
        for (const Packet& packet : responder.answer(std::span(buffer.data(), length), source)) sockets.send(packet);
      }
    }
  }
  // Sent on every exit from the loop, whether it ended through stop or through a failed wait.
  sockets.multicast(responder.goodbye());
}

}  // namespace vexa::mdns

namespace {

// Protects the three globals against concurrent start and stop calls.
std::mutex g_mutex;
// Released from its unique_ptr and never deleted.
vexa::mdns::Server* g_server = nullptr;  // lives until the process ends
// Stays true even when Server::start failed and g_server is null, and mdns_stop never clears it,
// so the responder starts at most once per process.
bool g_started = false;

}  // namespace

void mdns_start(const mdns_service_t* service) {
  const std::lock_guard lock(g_mutex);
  if (g_started || service == nullptr) return;
  g_started = true;
  g_server = vexa::mdns::Server::start(*service).release();
}

// Holds g_mutex for as long as stop waits, up to kStopWaitMs. Later calls return at once because
// Server::stop does nothing after its first call.
void mdns_stop() {
  const std::lock_guard lock(g_mutex);
  if (g_server != nullptr) g_server->stop();
}
