// The stack's sockets: the TCP listener and connections on 44818, the UDP
// sockets on 44818 (discovery, broadcasts included) and 2222 (class-1 I/O),
// and the one wait of the thread that drives the stack. Everything that
// arrives goes to the Stack with the time; everything it returns is sent
// here. The thread itself is the caller's: it calls pass() in a loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_net.h"
#include "stacks/enip/enip_stack.h"

namespace enip {

struct ShellOptions {
  uint32_t address = 0;          // to bind to (host order); 0: every interface
  uint16_t encap_port = kEncapPort;
  uint16_t io_port = IoSend::kIoPortDefault;
  std::string interface_name;    // multicast productions leave through it (empty: the default route)
  // The time the stack is handed and the deadlines are on (nullptr:
  // CLOCK_MONOTONIC). Waits last as long on CLOCK_MONOTONIC as is left on
  // this clock. Outlives the shell.
  const vexa::plat::Clock* clock = nullptr;
};

class Shell {
 public:
  // The sockets, or nullptr with `error` saying which could not be opened.
  static std::unique_ptr<Shell> open(Stack& stack, const ShellOptions& options, std::string* error);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Waits for a socket, the stack's next deadline or `until_ns` (absolute,
  // on the shell's clock), whichever comes first, and hands what arrived to
  // the stack. Runs the stack's service() whenever its deadline has come and
  // once more when `until_ns` is reached. Everything read is stamped with
  // the time it was read, and class-1 datagrams waiting on the I/O port are
  // handed over before service() checks the time-outs, so that a pass that
  // ran late does not time out a connection whose data has come. True when
  // `until_ns` was reached.
  bool pass(uint64_t until_ns);
  // Ends a wait of pass() from another thread.
  void wake();
  // The DSCP values (0..63) of explicit messages and of class-1 I/O.
  void set_dscp(uint8_t explicit_dscp, uint8_t io_dscp);

  uint16_t encap_port() const;
  uint16_t io_port() const;
  size_t link_count() const { return links_.size(); }

 private:
  struct Link {
    Link(uint32_t link_id, vexa::plat::TcpStream s) : id(link_id), stream(std::move(s)) {}
    uint32_t id = 0;
    vexa::plat::TcpStream stream;
    std::vector<uint8_t> pending;  // sends the socket had no room for
  };
  Shell(Stack& stack, vexa::plat::Waiter waiter, const vexa::plat::Clock* clock)
      : stack_(stack), waiter_(std::move(waiter)), clock_(clock) {}
  uint64_t now() const;
  void accept(uint64_t now_ns);
  void read_link(Link& link, uint64_t now_ns);
  void flush(Link& link);
  // Up to kReadsPerTurn datagrams, each stamped with the time it was read.
  void receive(vexa::plat::UdpSocket& socket, uint16_t port);
  void take(const StackOutput& out);
  void drop(uint32_t id, bool tell_stack);
  Link* find(uint32_t id);

  Stack& stack_;
  vexa::plat::Waiter waiter_;
  const vexa::plat::Clock* clock_ = nullptr;
  std::optional<vexa::plat::TcpListener> listener_;
  std::optional<vexa::plat::UdpSocket> encap_udp_;
  std::optional<vexa::plat::UdpSocket> io_udp_;
  std::vector<std::unique_ptr<Link>> links_;
  uint32_t next_link_ = 0;
  uint64_t deadline_ns_ = UINT64_MAX;  // the stack's
  uint8_t explicit_dscp_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace enip
