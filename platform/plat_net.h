// Sockets and waiting for the I/O threads of the adapters and the host link:
// non-blocking UDP (arrival interface and destination of every datagram,
// sending from a chosen interface or address, broadcast, multicast), TCP
// listeners and connected streams, raw Ethernet frames on one interface, and
// one wait for socket readiness, an absolute deadline or a wake-up from
// another thread.
//
// Every socket is an owning object (closed on destruction, movable, not
// copyable). Nothing throws: opening returns std::nullopt (and the system's
// error number through `error` when given); reads and writes return an
// IoResult. IPv4 addresses are in host byte order (127.0.0.1 == 0x7F000001),
// as in plat_netif_info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/plat_clock.h"

namespace vexa::plat {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

constexpr uint32_t kIpv4Any = 0;                 // 0.0.0.0
constexpr uint32_t kIpv4Loopback = 0x7F000001;   // 127.0.0.1
constexpr uint32_t kIpv4Broadcast = 0xFFFFFFFF;  // 255.255.255.255

// "a.b.c.d" → address; nullopt for anything else.
std::optional<uint32_t> ipv4_parse(std::string_view text);
std::string ipv4_text(uint32_t address);

struct Ipv4Endpoint {
  uint32_t address = kIpv4Any;
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

enum class IoStatus : uint8_t {
  kOk,          // `bytes` were transferred
  kWouldBlock,  // nothing to read, or no room to write, right now
  kClosed,      // the peer ended the stream (TCP only)
  kError,       // `error` holds the system's error number
};

struct IoResult {
  IoStatus status = IoStatus::kError;
  size_t bytes = 0;
  int error = 0;
  bool ok() const { return status == IoStatus::kOk; }
};

// ---- UDP ---------------------------------------------------------------------

struct UdpOptions {
  Ipv4Endpoint local;          // address and port to bind (port 0: any free one)
  bool reuse_address = false;  // SO_REUSEADDR
  std::string device;          // SO_BINDTODEVICE when not empty
  bool broadcast = false;      // SO_BROADCAST
};

// How a datagram arrived.
struct DatagramInfo {
  Ipv4Endpoint source;
  uint32_t destination = 0;  // the address it was sent to (unicast, broadcast or group)
  uint32_t ifindex = 0;      // the interface it arrived on
  bool truncated = false;    // longer than the buffer; the rest is lost
};

class UdpSocket {
 public:
  static std::optional<UdpSocket> open(const UdpOptions& options, int* error = nullptr);

  int fd() const { return fd_.get(); }
  // The bound address and port (the port the system chose for port 0).
  Ipv4Endpoint local() const;

  // One datagram; kWouldBlock when none is queued.
  IoResult receive(std::span<uint8_t> buffer, DatagramInfo* info = nullptr);
  IoResult send_to(std::span<const uint8_t> data, Ipv4Endpoint to);
  // Sends out of interface `ifindex` (0: by the routing table) with source
  // address `source` (0: the interface's address).
  IoResult send_from(std::span<const uint8_t> data, Ipv4Endpoint to, uint32_t ifindex, uint32_t source);

  bool set_broadcast(bool on);
  // Group membership on the named interface.
  bool join_group(uint32_t group, const std::string& interface_name);
  bool leave_group(uint32_t group, const std::string& interface_name);
  // Interface for multicast sent by this socket.
  bool set_multicast_interface(const std::string& interface_name);
  bool set_multicast_ttl(uint8_t ttl);
  bool set_multicast_loop(bool on);

 private:
  explicit UdpSocket(Fd fd) : fd_(std::move(fd)) {}
  bool membership(int option, uint32_t group, const std::string& interface_name);
  Fd fd_;
};

// ---- TCP ---------------------------------------------------------------------

class TcpStream {
 public:
  // Takes over a connected socket.
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}
  // A blocking connect; the stream is then made non-blocking. With TCP_NODELAY.
  static std::optional<TcpStream> connect(Ipv4Endpoint to, int* error = nullptr);

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Gives up ownership of the socket, for code that wraps the descriptor.
  Fd release() { return std::move(fd_); }

  IoResult read(std::span<uint8_t> buffer);
  IoResult write(std::span<const uint8_t> data);  // never raises SIGPIPE
  // On a blocking stream (set_nonblocking(false)): waits until bytes come,
  // the peer ends (kClosed) or the receive time-out passes (kWouldBlock); one
  // system call where read() needs a wait before it. A shutdown() of the
  // socket from another thread ends the wait.
  IoResult read_blocking(std::span<uint8_t> buffer);
  // The receive time-out of read_blocking; 0 waits without limit.
  bool set_receive_timeout(uint64_t ns);
  bool set_nodelay(bool on);
  bool set_nonblocking(bool on);
  Ipv4Endpoint local() const;
  Ipv4Endpoint peer() const;

 private:
  Fd fd_;
};

class TcpListener {
 public:
  // SO_REUSEADDR, bind, listen. The listener itself never blocks.
  static std::optional<TcpListener> open(Ipv4Endpoint local, int backlog, int* error = nullptr);

  int fd() const { return fd_.get(); }
  Ipv4Endpoint local() const;

  // A pending connection, with TCP_NODELAY; non-blocking unless asked
  // otherwise. nullopt when none is pending (error EAGAIN) or on failure.
  std::optional<TcpStream> accept(bool nonblocking = true, int* error = nullptr);

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// ---- raw Ethernet --------------------------------------------------------------

// Whole Ethernet frames (destination, source, EtherType, payload) of one
// EtherType on one interface. Non-blocking.
class RawSocket {
 public:
  static std::optional<RawSocket> open(const std::string& interface_name, uint16_t ethertype,
                                       int* error = nullptr);

  int fd() const { return fd_.get(); }
  uint32_t ifindex() const { return ifindex_; }
  uint16_t ethertype() const { return ethertype_; }

  IoResult receive(std::span<uint8_t> frame);
  IoResult send(std::span<const uint8_t> frame);

 private:
  RawSocket(Fd fd, uint32_t ifindex, uint16_t ethertype) : fd_(std::move(fd)), ifindex_(ifindex), ethertype_(ethertype) {}
  Fd fd_;
  uint32_t ifindex_ = 0;
  uint16_t ethertype_ = 0;
};

// ---- waiting -------------------------------------------------------------------

constexpr uint64_t kNoDeadline = UINT64_MAX;

// The one blocking point of an I/O thread: waits until a registered socket
// is ready, an absolute CLOCK_MONOTONIC deadline (mono_ns) passes, or another thread
// calls wake(). The thread that waits gets a timer slack of 1 ns. One thread
// waits at a time; wake() may be called from any thread.
class Waiter {
 public:
  static std::optional<Waiter> create(int* error = nullptr);

  struct Ready {
    uint32_t token = 0;  // as given to add()
    bool readable = false;
    bool writable = false;
    bool hangup = false;  // error or hang-up on the socket
  };

  // Registers `fd` (level-triggered) under `token`.
  bool add(int fd, uint32_t token, bool readable = true, bool writable = false);
  bool modify(int fd, uint32_t token, bool readable, bool writable);
  bool remove(int fd);

  struct Result {
    size_t count = 0;             // entries filled in `ready`
    bool deadline_passed = false;  // the clock has reached the deadline
    bool woken = false;            // wake() was called since the last wait
  };
  // Returns as soon as at least one of the three holds; a deadline already
  // past returns at once with whatever is ready. kNoDeadline: no deadline.
  // `ready` needs room for one entry at least: sockets beyond its size stay
  // ready (level-triggered) and are reported by the next wait.
  Result wait_until(uint64_t deadline_ns, std::span<Ready> ready);
  // The same with a deadline on `clock` (kNoDeadline: none): waits as long
  // on CLOCK_MONOTONIC as is left on that clock.
  Result wait_until(const Clock& clock, uint64_t deadline_ns, std::span<Ready> ready);

  void wake();

 private:
  Waiter(Fd epoll, Fd event, Fd timer) : epoll_(std::move(epoll)), event_(std::move(event)), timer_(std::move(timer)) {}
  bool arm(uint64_t deadline_ns);

  Fd epoll_;
  Fd event_;
  Fd timer_;
  uint64_t armed_ns_ = kNoDeadline;
};

}  // namespace vexa::plat
