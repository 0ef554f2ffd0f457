// The EtherNet/IP peers that the device's tests drive it with, run the way
// those tests will run them: the scripts of tools/enip-peers (st-ethernet-ip's
// Browser and IO.Scanner) and nmap from the peer namespace of a veth pair
// (192.0.2.20); the device side (192.0.2.10) is this program, which stays
// silent, answers ListIdentity, or plays a minimal I/O target, each encoded
// here from the encapsulation, Common Packet Format and Connection Manager
// frame layouts. Covers: the scripts end on their time limit (or a signal)
// with one JSON report, also when nothing answers; browse.js reports the
// identity fields of an answer; io.js opens a class-1 connection with the
// assemblies and RPI asked for, sends the --write bytes and reports the
// inputs and productions; bad command lines are refused; nmap has enip-info
// and reads the identity with the documented commands (UDP and TCP); tshark
// runs and has the ENIP, CIP and CIP I/O dissectors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/json_lines.h"
#include "core_process.h"

#ifndef VEXA_ENIP_PEERS_DIR
#error "VEXA_ENIP_PEERS_DIR must name tools/enip-peers"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

const char* const kDeviceIp = "192.0.2.10";
constexpr uint16_t kEnipPort = 44818;
// Slack for starting node (or nmap) on a loaded machine, beyond a run's own time.
constexpr auto kStartSlack = 15s;

std::string peers_dir() { return VEXA_ENIP_PEERS_DIR; }

std::string peer_namespace() {
  const char* ns = std::getenv("NETNS_PEER");
  return ns ? ns : "";
}

struct PeerRun {
  std::optional<int> status;
  std::chrono::milliseconds elapsed{};
  std::string output;  // standard output and error together
  Json report;         // the last line that parses as a JSON object; null if none
};

using vexa::test::last_json_line;

// Runs argv (in the peer namespace when `in_peer`), waiting at most `limit`.
PeerRun run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit, bool in_peer = true) {
  static int serial = 0;
  if (in_peer) argv.insert(argv.begin(), {"ip", "netns", "exec", peer_namespace()});
  const auto log = std::filesystem::temp_directory_path() /
                   ("enip-peer-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".log");
  PeerRun r;
  const auto start = std::chrono::steady_clock::now();
  {
    ChildProcess child(argv, log.string());
    r.status = child.wait_exit(limit);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.output = child.output();
  }
  std::filesystem::remove(log);
  r.report = last_json_line(r.output);
  return r;
}

std::vector<std::string> node_script(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv{"node", peers_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ---- the device side -----------------------------------------------------------

void put16le(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16be(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

struct Identity {
  uint16_t vendor_id = 0x1234;
  uint16_t device_type = 0x2B;
  uint16_t product_code = 0x0102;
  uint8_t major = 3;
  uint8_t minor = 7;
  uint16_t status = 0x0030;
  uint32_t serial = 0x12345678;
  std::string product_name = "vexa test device";
  uint8_t state = 3;
};

// The ListIdentity reply: the encapsulation header (command 0x63, the
// request's sender context) and one CIP Identity item (type 0x0C) whose
// socket address is big-endian like a sockaddr_in, everything else
// little-endian.
Bytes list_identity_reply(const Identity& id, const uint8_t sender_context[8]) {
  Bytes item;
  put16le(item, 1);  // encapsulation protocol version
  put16be(item, AF_INET);
  put16be(item, kEnipPort);
  in_addr addr{};
  ::inet_pton(AF_INET, kDeviceIp, &addr);
  const auto* a = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  item.insert(item.end(), a, a + 4);
  item.insert(item.end(), 8, 0);  // sin_zero
  put16le(item, id.vendor_id);
  put16le(item, id.device_type);
  put16le(item, id.product_code);
  item.push_back(id.major);
  item.push_back(id.minor);
  put16le(item, id.status);
  put32le(item, id.serial);
  item.push_back(static_cast<uint8_t>(id.product_name.size()));
  item.insert(item.end(), id.product_name.begin(), id.product_name.end());
  item.push_back(id.state);

  Bytes data;
  put16le(data, 1);     // item count
  put16le(data, 0x0C);  // CIP Identity
  put16le(data, static_cast<uint16_t>(item.size()));
  data.insert(data.end(), item.begin(), item.end());

  Bytes frame;
  put16le(frame, 0x63);
  put16le(frame, static_cast<uint16_t>(data.size()));
  put32le(frame, 0);  // session handle
  put32le(frame, 0);  // status
  frame.insert(frame.end(), sender_context, sender_context + 8);
  put32le(frame, 0);  // options
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// Port 44818 on all addresses of the device namespace, UDP and TCP: counts
// the ListIdentity requests that arrive and, when asked to, answers each to
// its sender (on TCP, on the connection it came on).
class ListIdentityTarget {
 public:
  explicit ListIdentityTarget(std::optional<Identity> answer) : answer_(std::move(answer)) {
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bound_ = bind_any(udp_fd_) && bind_any(tcp_fd_) && ::listen(tcp_fd_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~ListIdentityTarget() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {udp_fd_, tcp_fd_})
      if (fd >= 0) ::close(fd);
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  static bool bind_any(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kEnipPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  // The reply to one request, or nothing.
  std::optional<Bytes> answer(const uint8_t* buf, ssize_t n) {
    if (n < 24 || buf[0] != 0x63 || buf[1] != 0) return std::nullopt;
    ++requests_;
    if (!answer_) return std::nullopt;
    return list_identity_reply(*answer_, buf + 12);
  }

  void serve() {
    // Bounded: the longest test runs well under this.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      uint8_t buf[2048];
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (const auto reply = answer(buf, n))
          ::sendto(udp_fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[1].revents & POLLIN) {
        // One request per connection is all a scan sends; the connection
        // ends when the scanner closes it or after 2 s.
        const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (int i = 0; i < 4; ++i) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (const auto reply = answer(buf, n)) ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    }
  }

  std::optional<Identity> answer_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class EnipPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(peer_namespace().empty()) << "run under scripts/netns-run --peer";
    ASSERT_TRUE(std::filesystem::exists(peers_dir() + "/node_modules/st-ethernet-ip/package.json"))
        << "st-ethernet-ip is not installed in " << peers_dir() << ": run scripts/setup.sh";
  }
};

void expect_report_shape(const PeerRun& r, double seconds) {
  ASSERT_TRUE(r.report.is_object()) << r.output;
  EXPECT_EQ(r.report.value("ended", ""), "time") << r.output;
  EXPECT_EQ(r.report.value("seconds", -1.0), seconds) << r.output;
  ASSERT_TRUE(r.report.contains("errors") && r.report["errors"].is_array()) << r.output;
}

// ---- browse.js ------------------------------------------------------------------

TEST_F(EnipPeers, BrowseEndsOnTimeWithAnEmptyListWhenNoDeviceAnswers) {
  ListIdentityTarget silent(std::nullopt);
  ASSERT_TRUE(silent.bound());
  const PeerRun r = run_tool(node_script("browse.js", {"--seconds", "2", "--update-ms", "500"}), 2s + kStartSlack);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GE(r.elapsed, 2s) << "ended before its time";
  expect_report_shape(r, 2);
  ASSERT_TRUE(r.report["devices"].is_array()) << r.output;
  EXPECT_TRUE(r.report["devices"].empty()) << r.output;
  EXPECT_TRUE(r.report["errors"].empty()) << r.output;
  // The broadcasts crossed the link to the device side.
  EXPECT_GE(silent.requests(), 1);
  EXPECT_GE(r.report.value("requests", 0), 1) << r.output;
}

TEST_F(EnipPeers, BrowseReportsTheIdentityOfAnAnsweringDevice) {
  const Identity id;
  ListIdentityTarget target(id);
  ASSERT_TRUE(target.bound());
  const PeerRun r = run_tool(node_script("browse.js", {"--seconds", "2.5", "--update-ms", "500"}), 3s + kStartSlack);
  ASSERT_EQ(r.status, 0) << r.output;
  expect_report_shape(r, 2.5);
  ASSERT_TRUE(r.report["devices"].is_array()) << r.output;
  ASSERT_EQ(r.report["devices"].size(), 1u) << "one device, however often it answered: " << r.output;
  const Json& d = r.report["devices"][0];
  EXPECT_EQ(d.value("address", ""), kDeviceIp);
  EXPECT_EQ(d.value("port", 0), kEnipPort);
  EXPECT_EQ(d.value("vendorID", 0), id.vendor_id);
  EXPECT_EQ(d.value("deviceType", 0), id.device_type);
  EXPECT_EQ(d.value("productCode", 0), id.product_code);
  EXPECT_EQ(d.value("revision", ""), "3.7");
  EXPECT_EQ(d.value("status", 0), id.status);
  EXPECT_EQ(d.value("serialNumber", ""), "0x12345678");
  EXPECT_EQ(d.value("productName", ""), id.product_name);
  EXPECT_EQ(d.value("state", 0), id.state);
  EXPECT_GE(target.requests(), 1);
}

// ---- io.js ----------------------------------------------------------------------

// A run that could not do its job still reports, and says why with exit status 1.
TEST_F(EnipPeers, IoEndsOnTimeAndReportsNoConnectionWhenNothingListens) {
  const PeerRun r = run_tool(node_script("io.js", {"--ip", kDeviceIp, "--rpi-ms", "10", "--seconds", "2", "--config", "151",
                                          "--input", "100", "--input-size", "4", "--output", "150",
                                          "--output-size", "3", "--write", "0a0b"}),
                    2s + kStartSlack);
  ASSERT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("io.js: no connection to 192.0.2.10"), std::string::npos) << r.output;
  EXPECT_GE(r.elapsed, 2s) << "ended before its time";
  expect_report_shape(r, 2);
  EXPECT_EQ(r.report.value("connected", true), false) << r.output;
  EXPECT_EQ(r.report.value("connects", -1), 0) << r.output;
  EXPECT_EQ(r.report.value("productions", -1), 0) << r.output;
  // The written bytes at the start of the output data, zeros after them.
  EXPECT_EQ(r.report.value("outputs", ""), "0a0b00") << r.output;
  // Nothing ever came in: the inputs are all zero (or not there at all).
  const std::string inputs = r.report.value("inputs", "?");
  EXPECT_EQ(inputs.find_first_not_of('0'), std::string::npos) << r.output;
}

// ---- an I/O target ----------------------------------------------------------------

uint16_t get16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Just enough of a CIP target for one class-1 connection, from the
// encapsulation, Common Packet Format and Connection Manager layouts:
// RegisterSession, Forward_Open (0x54) and Forward_Close (0x4E) in SendRRData
// on TCP 44818; then, every 10 ms, the input data on UDP from port 2222 to
// the originator's port 2222 (sequenced address item with the T->O
// connection id, connected data item with a 16-bit sequence count), and the
// originator's O->T datagrams kept as they arrive.
class IoTarget {
 public:
  static constexpr uint32_t kOtConnectionId = 0x0A0B0C0D;
  static constexpr uint16_t kIoPort = 2222;

  explicit IoTarget(Bytes inputs) : inputs_(std::move(inputs)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(udp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bound_ = bind_any(listen_fd_, kEnipPort) && ::listen(listen_fd_, 4) == 0 && bind_any(udp_fd_, kIoPort);
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~IoTarget() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, udp_fd_, conn_fd_})
      if (fd >= 0) ::close(fd);
  }
  bool bound() const { return bound_; }

  struct Seen {
    int forward_opens = 0;
    int forward_closes = 0;
    std::vector<uint16_t> path;  // class, instance and connection points of the Forward_Open's connection path
    uint32_t rpi_us = 0;
    int produced = 0;
    int consumed = 0;             // O->T datagrams with our connection id
    uint32_t run_idle = 0;        // the 32-bit header of the last one
    Bytes outputs;                // and its data
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static bool bind_any(int fd, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  void serve() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto next_production = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p[3] = {{listen_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
      ::poll(p, conn_fd_ >= 0 ? 3 : 2, 2);
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (conn_fd_ >= 0) ::close(conn_fd_);
          conn_fd_ = fd;
          stream_.clear();
          originator_ = from;
          originator_.sin_port = htons(kIoPort);
        }
      }
      if (p[1].revents & POLLIN) consume();
      if (conn_fd_ >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) read_stream();
      if (producing_ && std::chrono::steady_clock::now() >= next_production) {
        produce();
        next_production += 10ms;
      }
    }
  }

  void read_stream() {
    uint8_t buf[2048];
    const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(conn_fd_);
      conn_fd_ = -1;
      producing_ = false;
      return;
    }
    stream_.insert(stream_.end(), buf, buf + n);
    while (stream_.size() >= 24 && stream_.size() >= 24u + get16le(&stream_[2])) {
      const size_t size = 24u + get16le(&stream_[2]);
      const Bytes frame(stream_.begin(), stream_.begin() + static_cast<long>(size));
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(size));
      answer(frame);
    }
  }

  void answer(Bytes frame) {
    const uint16_t command = get16le(&frame[0]);
    if (command == 0x65) {  // RegisterSession: the same frame with our session handle
      frame[4] = 0x44, frame[5] = 0x33, frame[6] = 0x22, frame[7] = 0x11;
      send_all(frame);
      return;
    }
    if (command != 0x6F || frame.size() < 24 + 8) return;  // SendRRData only
    // CPF: interface handle, time-out, item count, then the items.
    size_t at = 24 + 6;
    const uint16_t items = get16le(&frame[at]);
    at += 2;
    Bytes request;
    for (uint16_t i = 0; i < items && at + 4 <= frame.size(); ++i) {
      const uint16_t type = get16le(&frame[at]);
      const uint16_t len = get16le(&frame[at + 2]);
      if (at + 4 + len > frame.size()) return;
      if (type == 0xB2) request.assign(frame.begin() + static_cast<long>(at + 4), frame.begin() + static_cast<long>(at + 4 + len));
      at += 4 + len;
    }
    if (request.size() < 2) return;
    const uint8_t service = request[0];
    const size_t args = 2 + 2 * size_t{request[1]};
    Bytes reply{static_cast<uint8_t>(service | 0x80), 0, 0, 0};
    // Forward_Open after its request path: priority and tick, time-out
    // ticks, O->T and T->O connection ids, connection serial, vendor,
    // originator serial, time-out multiplier and 3 reserved bytes, O->T RPI
    // and parameters, T->O RPI and parameters, transport, connection path
    // size in words, connection path.
    if (service == 0x54 && request.size() >= args + 36 && request.size() >= args + 36 + 2 * size_t{request[args + 35]}) {
      const uint8_t* f = &request[args];
      const uint32_t to_id = get32le(f + 6);
      const uint32_t rpi_ot = get32le(f + 22);
      const uint32_t rpi_to = get32le(f + 28);
      put32le(reply, kOtConnectionId);
      put32le(reply, to_id);
      reply.insert(reply.end(), f + 10, f + 18);  // connection serial, vendor, originator serial
      put32le(reply, rpi_ot);
      put32le(reply, rpi_to);
      reply.push_back(0);  // application reply size
      reply.push_back(0);
      {
        std::lock_guard lock(mutex_);
        ++seen_.forward_opens;
        seen_.rpi_us = rpi_to;
        seen_.path.clear();
        const size_t path_end = 36 + 2 * size_t{f[35]};
        for (size_t k = 36; k + 1 < path_end; k += 2) {
          if (f[k] == 0x20 || f[k] == 0x24 || f[k] == 0x2C) seen_.path.push_back(f[k + 1]);
          if (f[k] == 0x34) k += 8;  // electronic key: 10 bytes in all
        }
      }
      to_connection_id_ = to_id;
      producing_ = true;
    } else if (service == 0x4E && request.size() >= args + 10) {
      const uint8_t* f = &request[args];
      reply.insert(reply.end(), f + 2, f + 10);
      reply.push_back(0);
      reply.push_back(0);
      std::lock_guard lock(mutex_);
      ++seen_.forward_closes;
      producing_ = false;
    } else {
      reply[2] = 0x08;  // service not supported
    }
    Bytes data;
    put32le(data, 0);  // interface handle
    put16le(data, 0);  // time-out
    put16le(data, 2);  // items: null address, unconnected data
    put16le(data, 0);
    put16le(data, 0);
    put16le(data, 0xB2);
    put16le(data, static_cast<uint16_t>(reply.size()));
    data.insert(data.end(), reply.begin(), reply.end());
    Bytes out(frame.begin(), frame.begin() + 24);
    out[2] = static_cast<uint8_t>(data.size());
    out[3] = static_cast<uint8_t>(data.size() >> 8);
    out.insert(out.end(), data.begin(), data.end());
    send_all(out);
  }

  void send_all(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(conn_fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void produce() {
    ++sequence_;
    Bytes d;
    put16le(d, 2);
    put16le(d, 0x8002);  // sequenced address
    put16le(d, 8);
    put32le(d, to_connection_id_);
    put32le(d, sequence_);
    put16le(d, 0x00B1);  // connected data
    put16le(d, static_cast<uint16_t>(2 + inputs_.size()));
    put16le(d, static_cast<uint16_t>(sequence_));
    d.insert(d.end(), inputs_.begin(), inputs_.end());
    if (::sendto(udp_fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&originator_), sizeof originator_) > 0) {
      std::lock_guard lock(mutex_);
      ++seen_.produced;
    }
  }

  void consume() {
    uint8_t buf[2048];
    const ssize_t n = ::recv(udp_fd_, buf, sizeof buf, 0);
    // Two items: the sequenced address (connection id, sequence) and the
    // connected data (16-bit sequence count, 32-bit run/idle header, data).
    if (n < 2 + 12 + 4 + 6 || get16le(buf) != 2 || get16le(buf + 2) != 0x8002 || get16le(buf + 14) != 0x00B1) return;
    const uint16_t len = get16le(buf + 16);
    if (len < 6 || 18 + size_t{len} > static_cast<size_t>(n) || get32le(buf + 6) != kOtConnectionId) return;
    std::lock_guard lock(mutex_);
    ++seen_.consumed;
    seen_.run_idle = get32le(buf + 20);
    seen_.outputs.assign(buf + 24, buf + 18 + len);
  }

  Bytes inputs_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int conn_fd_ = -1;
  bool bound_ = false;
  Bytes stream_;
  sockaddr_in originator_{};
  uint32_t to_connection_id_ = 0;
  uint32_t sequence_ = 0;
  bool producing_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Seen seen_;
  std::thread thread_;
};

TEST_F(EnipPeers, IoOpensTheConnectionWritesTheOutputsAndCountsTheProductions) {
  IoTarget target({0x01, 0x02, 0x03, 0x04});
  ASSERT_TRUE(target.bound());
  const PeerRun r = run_tool(node_script("io.js", {"--ip", kDeviceIp, "--rpi-ms", "10", "--seconds", "2", "--config", "151",
                                                    "--input", "100", "--input-size", "4", "--output", "150",
                                                    "--output-size", "3", "--write", "0a0b"}),
                             2s + kStartSlack);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GE(r.elapsed, 2s) << "ended before its time";
  expect_report_shape(r, 2);
  const IoTarget::Seen seen = target.seen();
  ASSERT_EQ(seen.forward_opens, 1) << r.output;
  // The Assembly class, the configuration instance, then the consumed and
  // the produced connection points.
  EXPECT_EQ(seen.path, (std::vector<uint16_t>{0x04, 151, 150, 100}));
  EXPECT_EQ(seen.rpi_us, 10000u);
  EXPECT_EQ(r.report.value("connected", false), true) << r.output;
  EXPECT_GE(r.report.value("connects", 0), 1) << r.output;
  EXPECT_EQ(r.report.value("inputs", ""), "01020304") << r.output;
  const int productions = r.report.value("productions", -1);
  EXPECT_GE(productions, 1) << r.output;
  EXPECT_LE(productions, seen.produced) << r.output;
  // The originator's own datagrams carry the written bytes, zeros after them.
  ASSERT_GE(seen.consumed, 1) << r.output;
  EXPECT_EQ(seen.outputs, (Bytes{0x0a, 0x0b, 0x00})) << r.output;
  EXPECT_TRUE(r.report["errors"].empty()) << r.output;
}

TEST_F(EnipPeers, ScriptsStoppedBySignalStillReport) {
  const std::vector<std::vector<std::string>> runs = {
      node_script("browse.js", {"--seconds", "60"}),
      node_script("io.js", {"--ip", kDeviceIp, "--rpi-ms", "10", "--seconds", "60", "--config", "151", "--input",
                            "100", "--input-size", "4", "--output", "150", "--output-size", "2"}),
  };
  for (auto argv : runs) {
    SCOPED_TRACE(argv[1]);
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_namespace()});
    const auto log = std::filesystem::temp_directory_path() / ("enip-peer-signal-" + std::to_string(::getpid()) + ".log");
    ChildProcess child(argv, log.string());
    std::this_thread::sleep_for(1500ms);  // node up and the peer started
    child.signal(SIGTERM);
    // io.js had no device to connect to: it says so with exit status 1.
    EXPECT_EQ(child.wait_exit(kStartSlack), argv[5].ends_with("io.js") ? 1 : 0) << child.output();
    const std::string out = child.output();
    std::filesystem::remove(log);
    const Json report = last_json_line(out);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report.value("ended", ""), "signal") << out;
  }
}

// ---- command lines --------------------------------------------------------------

struct BadLine {
  const char* script;
  std::vector<std::string> args;
  const char* complaint;  // part of the message on standard error
};

TEST_F(EnipPeers, BadCommandLinesAreRefusedWithStatus2) {
  const std::vector<std::string> io_base{"--ip", kDeviceIp, "--rpi-ms", "10", "--seconds", "1", "--config", "151",
                                         "--input", "100", "--input-size", "4", "--output", "150"};
  auto io = [&](std::vector<std::string> more) {
    std::vector<std::string> a = io_base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<BadLine> cases = {
      {"browse.js", {}, "--seconds is required"},
      {"browse.js", {"--seconds", "abc"}, "is not a number"},
      {"browse.js", {"--seconds", "0"}, "out of range"},
      {"browse.js", {"--seconds", "1", "--interface-address", "192.0.2"}, "not a dotted IPv4 address"},
      {"browse.js", {"--seconds", "1", "--colour", "red"}, "unknown option --colour"},
      {"browse.js", {"--seconds"}, "needs a value"},
      {"io.js", io({}), "--output-size is required"},
      {"io.js", io({"--output-size", "2", "--write", "0a0"}), "even number of hex digits"},
      {"io.js", io({"--output-size", "2", "--write", "zz"}), "even number of hex digits"},
      {"io.js", io({"--output-size", "2", "--write", "010203"}), "more than --output-size"},
      {"io.js", io({"--output-size", "70000"}), "out of range"},
      {"io.js", io({"--output-size", "2", "--rpi-ms", "2.5"}), "whole numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + testing::PrintToString(c.args));
    const PeerRun r = run_tool(node_script(c.script, c.args), kStartSlack, false);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.complaint), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usage:"), std::string::npos) << r.output;
    EXPECT_TRUE(r.report.is_null()) << "no report for a refused command line: " << r.output;
  }
}

// ---- nmap and tshark ------------------------------------------------------------

TEST_F(EnipPeers, NmapHasEnipInfoAndReadsTheIdentityOverUdpAndTcp) {
  const PeerRun help = run_tool({"nmap", "--script-help", "enip-info"}, kStartSlack, false);
  ASSERT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("enip-info"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("44818"), std::string::npos) << help.output;

  const Identity id;
  ListIdentityTarget target(id);
  ASSERT_TRUE(target.bound());
  // The documented commands (with -n -Pn: no name look-up, no host discovery).
  for (const auto& [scan_type, port_line] : {std::pair{"-sU", "44818/udp open"}, std::pair{"-sT", "44818/tcp open"}}) {
    SCOPED_TRACE(scan_type);
    const int before = target.requests();
    const PeerRun scan =
        run_tool({"nmap", "-n", "-Pn", scan_type, "-p", "44818", "--script", "enip-info", kDeviceIp}, 60s);
    ASSERT_EQ(scan.status, 0) << scan.output;
    EXPECT_NE(scan.output.find(port_line), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("productName: vexa test device"), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("serialNumber: 0x12345678"), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("revision: 3.7"), std::string::npos) << scan.output;
    EXPECT_GT(target.requests(), before);
  }
}

TEST_F(EnipPeers, TsharkRunsAndHasTheEnipDissectors) {
  const PeerRun version = run_tool({"tshark", "-v"}, kStartSlack, false);
  ASSERT_EQ(version.status, 0) << version.output;
  EXPECT_NE(version.output.find("TShark"), std::string::npos) << version.output;
  // The dissectors the captures are decoded with.
  const PeerRun protocols = run_tool({"tshark", "-G", "protocols"}, kStartSlack, false);
  ASSERT_EQ(protocols.status, 0);
  for (const char* filter : {"\tenip\n", "\tcip\n", "\tcipio\n"}) {
    EXPECT_NE(protocols.output.find(filter), std::string::npos) << "no dissector " << filter;
  }
}

}  // namespace
}  // namespace vexa::test
