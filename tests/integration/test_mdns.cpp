// The mDNS responder on a veth pair: the responder runs in this namespace on
// vxdev0; a raw socket of the test, dig, python-zeroconf and avahi look for
// it from the peer namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/mdns.h"
#include "services/mdns_responder.h"
#include "services/mdns_server.h"
#include "tests/unit/services/mdns_dns.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
namespace dns = vexa::test::dns;
using vexa::test::in_netns;

constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;
constexpr uint16_t kModbusPort = 1502;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string computer_name() {
  char name[256] = {};
  // The buffer starts zeroed and gethostname may use at most 255 bytes, so the name stays
  // NUL-terminated even when it is cut short. host_label then turns it into the label the
  // responder uses.
  gethostname(name, sizeof name - 1);
  return vexa::mdns::host_label(name);
}

// status stays -1 when popen fails or the command does not exit normally.
struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command (bounded by `timeout`), collecting stdout and stderr.
Output run(const std::string& command) {
  // A failed popen returns this Output as it is: status -1 and no text.
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.text.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A command killed by a signal reports -1. One stopped by `timeout` exits normally with
  // timeout's own status, so it shows up as nonzero.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A UDP socket on port 5353 in the peer namespace, in the mDNS group on the
// peer's end of the veth pair: sees what the responder multicasts and
// receives its unicast replies.
class PeerSocket {
 public:
  // The socket is made inside the peer namespace and stays there. Any failing step (socket, reuse,
  // bind, join) closes it and leaves fd_ at -1, so callers must check valid() before use.
  explicit PeerSocket(const std::string& peer_namespace) {
    in_netns(peer_namespace, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(5353);
      ip_mreqn group{};
      group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
      // If the peer interface name is unknown, if_nametoindex gives 0 and the kernel picks the
      // interface for the group join.
      group.imr_ifindex = static_cast<int>(::if_nametoindex(env("NETNS_PEER_IF").c_str()));
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      fd_ = fd;
    });
  }
  ~PeerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }

  // Returns true only when the whole datagram was sent in one call.
  bool send(const std::vector<uint8_t>& bytes, const char* address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = inet_addr(address);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next response from `from` that `accept` takes, within `timeout`.
  std::optional<dns::Message> next_response(const std::string& from, std::chrono::milliseconds timeout,
                                            const std::function<bool(const dns::Message&)>& accept) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline bounds the total wait. The cap of 1000 datagrams also ends the loop if
    // non-matching packets keep arriving.
    for (int i = 0; i < 1000; ++i) {
      // The time left is recomputed on every pass. With a 5s timeout and 2s already spent on
      // rejected packets, poll waits at most 3s more.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends the search with nullopt.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<uint8_t, 9000> buffer;
      sockaddr_in source{};
      socklen_t length = sizeof source;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n <= 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
      // Only packets from the expected source count. This also drops the test's own multicast
      // queries when they loop back to this socket.
      if (from != text) continue;
      auto message = dns::decode(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      // 0x8000 is the DNS QR bit, so queries are skipped and only responses reach `accept`.
      if (message && (message->flags & 0x8000) != 0 && accept(*message)) return message;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Returns the first record of the given type, or nullptr when none is present.
const dns::Record* find(const std::vector<dns::Record>& records, uint16_t type) {
  for (const auto& r : records) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

class Mdns : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = env("NETNS_PEER");
    // Without the peer namespace variables that scripts/netns-run sets, every test here is
    // skipped.
    if (peer_.empty()) GTEST_SKIP() << "needs scripts/netns-run --peer";
    device_if_ = env("NETNS_DEV_IF");
    device_ip_ = env("NETNS_DEV_IP");
    peer_if_ = env("NETNS_PEER_IF");
    peer_ip_ = env("NETNS_PEER_IP");
    host_ = computer_name();
    instance_ = host_ + "._modbus._tcp.local.";
    // ifname points into device_if_'s buffer. device_if_ must therefore not change while service_
    // is in use. The last four strings are the two TXT key and value pairs.
    service_ = {"_modbus._tcp.local.", kModbusPort, device_if_.c_str(), "model-port", "8080", "model-path",
                "/model.json"};
  }

  std::string in_peer(const std::string& command) const { return "ip netns exec " + peer_ + " " + command; }

  // The service records of a response, as announced for this device.
  void expect_service_records(const dns::Message& m, uint32_t ttl) {
    // The PTR is expected in the answers, and the SRV, A and TXT records in the additional
    // section.
    const dns::Record* ptr = find(m.answers, kPtr);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(ptr->name, "_modbus._tcp.local.");
    EXPECT_EQ(ptr->target, instance_);
    const dns::Record* srv = find(m.additional, kSrv);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->port, kModbusPort);
    EXPECT_EQ(srv->target, host_ + ".local.");
    const dns::Record* a = find(m.additional, kA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rdata, (std::vector<uint8_t>{192, 0, 2, 10}));
    const dns::Record* txt = find(m.additional, kTxt);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->strings, (std::vector<std::string>{"model-port=8080", "model-path=/model.json"}));
    for (const auto* section : {&m.answers, &m.additional}) {
      // Every record in both sections must carry the same TTL: 60 in announcements, 10 in unicast
      // replies, 0 in goodbyes.
      for (const auto& r : *section) EXPECT_EQ(r.ttl, ttl) << r.type;
    }
  }

  std::string peer_, device_if_, device_ip_, peer_if_, peer_ip_, host_, instance_;
  mdns_service_t service_{};
};

bool has_answer(const dns::Message& m) { return !m.answers.empty(); }

TEST_F(Mdns, AnnouncesAnswersAndSaysGoodbye) {
  PeerSocket peer(peer_);
  ASSERT_TRUE(peer.valid());
  auto server = vexa::mdns::Server::start(service_);
  ASSERT_NE(server, nullptr);

  // The first response with an answer after start is taken as the unsolicited announcement.
  const auto hello = peer.next_response(device_ip_, 5s, has_answer);
  ASSERT_TRUE(hello.has_value()) << "no announcement";
  expect_service_records(*hello, 60);
  // vxdev0 has a link-local IPv6 address at most: no AAAA.
  EXPECT_EQ(find(hello->additional, kAaaa), nullptr);
  // The SRV class has the top bit set on top of class IN (1).
  EXPECT_EQ(find(hello->additional, kSrv)->klass, 0x8001);

  // A query to the group asking for a unicast reply.
  ASSERT_TRUE(peer.send(dns::query(0x4242, 0, {{"_modbus._tcp.local.", kPtr, 0x8001}}), "224.0.0.251"));
  const auto unicast = peer.next_response(device_ip_, 5s, [](const auto& m) { return m.id == 0x4242; });
  ASSERT_TRUE(unicast.has_value()) << "no unicast reply";
  ASSERT_EQ(unicast->questions.size(), 1u);
  EXPECT_EQ(unicast->questions[0].klass, 0x8001);
  // The unicast reply echoes the question, keeping its class, and uses the short TTL of 10.
  expect_service_records(*unicast, 10);

  // A plain query to the group: answered to the group.
  ASSERT_TRUE(peer.send(dns::query(0, 0, {{instance_, kSrv, 1}}), "224.0.0.251"));
  const auto multicast =
      peer.next_response(device_ip_, 5s, [](const auto& m) { return !m.answers.empty() && m.answers[0].type == kSrv; });
  ASSERT_TRUE(multicast.has_value()) << "no multicast answer";
  EXPECT_TRUE(multicast->questions.empty());
  EXPECT_EQ(multicast->answers[0].ttl, 60u);
  EXPECT_EQ(multicast->answers[0].port, kModbusPort);

  server->stop();
  // A goodbye is recognised by its PTR answer with TTL 0.
  const auto bye = peer.next_response(device_ip_, 5s, [](const auto& m) {
    return !m.answers.empty() && m.answers[0].type == kPtr && m.answers[0].ttl == 0;
  });
  ASSERT_TRUE(bye.has_value()) << "no goodbye";
  expect_service_records(*bye, 0);

  // Stopped: queries go unanswered.
  ASSERT_TRUE(peer.send(dns::query(0x4343, 0, {{"_modbus._tcp.local.", kPtr, 0x8001}}), device_ip_.c_str()));
  EXPECT_FALSE(peer.next_response(device_ip_, 1s, [](const auto& m) { return m.id == 0x4343; }).has_value());
}

TEST_F(Mdns, WithoutAnInterfaceOnlyTheServiceRecordsAreAnnounced) {
  // With no interface, no address records can be built. The announcement carries one PTR answer
  // and only SRV then TXT as additional records.
  service_.ifname = nullptr;
  PeerSocket peer(peer_);
  ASSERT_TRUE(peer.valid());
  auto server = vexa::mdns::Server::start(service_);
  ASSERT_NE(server, nullptr);
  const auto hello = peer.next_response(device_ip_, 5s, has_answer);
  ASSERT_TRUE(hello.has_value()) << "no announcement";
  EXPECT_EQ(hello->answers.size(), 1u);
  std::vector<uint16_t> types;
  for (const auto& r : hello->additional) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{kSrv, kTxt}));
}

TEST_F(Mdns, AnnouncesThePreferredIPv6AddressOfTheInterface) {
  // A deprecated address and a preferred one (no duplicate detection, so it
  // is preferred at once); only the preferred one is announced.
  struct Addresses {
    // The destructor flushes the global IPv6 addresses even when an ASSERT returns early, so later
    // tests see the interface without them.
    std::string dev;
    ~Addresses() { std::system(("ip -6 addr flush dev " + dev + " scope global").c_str()); }
  } addresses{device_if_};
  // preferred_lft 0 makes 2001:db8::9 deprecated from the start.
  ASSERT_EQ(std::system(("ip addr add 2001:db8::9/64 dev " + device_if_ + " nodad preferred_lft 0").c_str()), 0);
  ASSERT_EQ(std::system(("ip addr add 2001:db8::10/64 dev " + device_if_ + " nodad").c_str()), 0);
  PeerSocket peer(peer_);
  ASSERT_TRUE(peer.valid());
  auto server = vexa::mdns::Server::start(service_);
  ASSERT_NE(server, nullptr);
  const auto hello = peer.next_response(device_ip_, 5s, has_answer);
  ASSERT_TRUE(hello.has_value());
  const dns::Record* aaaa = find(hello->additional, kAaaa);
  ASSERT_NE(aaaa, nullptr);
  // These bytes spell 2001:db8::10, the preferred address, not the deprecated ::9.
  const std::vector<uint8_t> expected = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(aaaa->rdata, expected);
  EXPECT_EQ(aaaa->name, host_ + ".local.");
}

TEST_F(Mdns, OneShotQueryFromDigIsAnsweredByUnicast) {
  // The process-wide responder, as the Modbus adapter starts it.
  mdns_start(&service_);
  // dig retries up to five times at 2s each, and `timeout 30` stops it if it hangs. +noedns keeps
  // the query plain.
  const std::string dig = "timeout 30 " + in_peer("dig -p 5353 @" + device_ip_ +
                                                 " +noedns +time=2 +tries=5 _modbus._tcp.local PTR");
  const Output out = run(dig);
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_TRUE(contains(out.text, "status: NOERROR")) << out.text;
  EXPECT_TRUE(contains(out.text, "_modbus._tcp.local.\t10\tIN\tPTR\t" + instance_)) << out.text;
  // Either of two spacings of the SRV line is accepted.
  EXPECT_TRUE(contains(out.text, instance_ + " 10 IN SRV 0 0 1502 " + host_ + ".local.") ||
              contains(out.text, "SRV\t0 0 1502 " + host_ + ".local."))
      << out.text;
  EXPECT_TRUE(contains(out.text, "TXT\t\"model-port=8080\" \"model-path=/model.json\"")) << out.text;
  EXPECT_TRUE(contains(out.text, "A\t" + device_ip_)) << out.text;

  mdns_stop();
  const Output after = run("timeout 20 " + in_peer("dig -p 5353 @" + device_ip_ +
                                                  " +noedns +time=1 +tries=1 _modbus._tcp.local PTR"));
  // With the responder stopped, dig gets no reply and exits nonzero.
  EXPECT_NE(after.status, 0) << after.text;
  EXPECT_FALSE(contains(after.text, "IN\tPTR\t" + instance_)) << after.text;
  // Because the restart does nothing, the next dig must still find no PTR.
  mdns_start(&service_);  // started once: a second start does nothing
  const Output again = run("timeout 20 " + in_peer("dig -p 5353 @" + device_ip_ +
                                                  " +noedns +time=1 +tries=1 _modbus._tcp.local PTR"));
  EXPECT_FALSE(contains(again.text, "IN\tPTR\t" + instance_)) << again.text;
}

TEST_F(Mdns, PythonZeroconfFindsTheServiceWithItsTxtEntries) {
  auto server = vexa::mdns::Server::start(service_);
  ASSERT_NE(server, nullptr);
  // No PeerSocket is needed here: the Python script queries from the peer namespace itself, and
  // its exit status and printed line are checked.
  const Output out = run("timeout 60 " + in_peer("/usr/bin/python3 " MDNS_SCRIPTS_DIR
                                                 "/mdns_zeroconf_resolve.py _modbus._tcp.local. " +
                                                 peer_ip_ + " 20"));
  EXPECT_EQ(out.status, 0) << out.text;
  // The script must print one line naming the instance, its target host, port 1502 and the device
  // address.
  EXPECT_TRUE(contains(out.text, "name=" + instance_ + " server=" + host_ + ".local. port=1502 address=" + device_ip_))
      << out.text;
  EXPECT_TRUE(contains(out.text, " txt=model-port=8080,model-path=/model.json\n")) << out.text;
}

TEST_F(Mdns, AvahiBrowseFindsTheServiceWithItsTxtEntries) {
  auto server = vexa::mdns::Server::start(service_);
  ASSERT_NE(server, nullptr);
  const Output out = run("timeout 90 " + in_peer("bash " MDNS_SCRIPTS_DIR "/mdns_avahi_browse.sh " + peer_if_ +
                                                 " _modbus._tcp 40"));
  EXPECT_EQ(out.status, 0) << out.text;
  // Expected is avahi-browse's semicolon-separated resolved line for the peer interface over IPv4.
  // It lists the TXT entries in the order model-path, then model-port.
  EXPECT_TRUE(contains(out.text, "=;" + peer_if_ + ";IPv4;" + host_ + ";_modbus._tcp;local;" + host_ +
                                     ".local;" + device_ip_ + ";1502;\"model-path=/model.json\" \"model-port=8080\""))
      << out.text;
}

}  // namespace
