// Shared driver of the EtherNet/IP engine fuzz targets: the input read as a
// script of steps on a started enip::Stack, with checks on everything the
// stack returns. Each step is one byte `op` and its operands:
//   op & 7 = 0..2  a TCP segment (chunk) on connection (op >> 3) % 3, opened
//                  first if it is not (the peer: 192.168.0.10 when op & 0x40
//                  is set, else 192.168.0.11)
//          = 3     a UDP datagram (chunk) on 44818 from that peer, port 50000
//          = 4     a class-1 datagram (chunk) on 2222 from that peer
//          = 5     advance the time by byte << (byte & 15) ns
//          = 6     close TCP connection (op >> 3) % 3
//          = 7     the application's close-all of the I/O connections
// A chunk is a length byte shifted left by (byte & 3), then that many bytes
// (fewer at the end of the input). After each step the stack's service()
// runs at the current time. The same input always gives the same run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stacks/enip/enip_stack.h"

namespace enip_fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr uint32_t kDeviceIp = 0xC0A80005;  // 192.168.0.5/24
constexpr uint32_t kDeviceNetmask = 0xFFFFFF00;

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::span<const uint8_t> chunk() {
    const size_t n = std::min<size_t>(size_t{byte()} << (byte() & 3), size - at);
    std::span<const uint8_t> s(data + at, n);
    at += n;
    return s;
  }
};

// Runs the steps of `script` on `stack` (init() done), starting at time 0.
// Sends must stay within the stack's frames and name open connections;
// sessions and I/O connections stay within the given limits. `after_step`
// runs after each step's service().
template <typename AfterStep>
void run_steps(enip::Stack& stack, Script& s, size_t max_sessions, size_t max_connections, AfterStep&& after_step) {
  std::array<bool, 3> open{};
  uint64_t now = 0;
  auto take = [&](const enip::StackOutput& out) {
    for (const enip::TcpSend& t : out.tcp) {
      check(t.link < open.size() && open[t.link]);
      check(!t.data.empty() && t.data.size() <= enip::kEncapMaxFrame);
    }
    for (uint32_t link : out.close) {
      check(link < open.size());
      if (open[link]) stack.tcp_closed(link);
      open[link] = false;
    }
    for (const enip::UdpSend& u : out.udp) check(!u.data.empty() && u.data.size() <= enip::kEncapMaxFrame);
    check(stack.session_count() <= max_sessions);
    check(stack.connection_count() <= max_connections);
  };
  while (s.more()) {
    const uint8_t op = s.byte();
    const uint32_t link = (op >> 3) % 3;
    const uint32_t sender = (op & 0x40) ? 0xC0A8000A : 0xC0A8000B;
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
        if (!open[link]) {
          open[link] = true;
          take(stack.tcp_opened(link, sender, now));
        }
        if (open[link]) take(stack.tcp_received(link, s.chunk(), now));
        break;
      case 3:
        take(stack.udp_received(44818, s.chunk(), sender, 50000, now));
        break;
      case 4:
        take(stack.udp_received(2222, s.chunk(), sender, 2222, now));
        break;
      case 5:
        now += uint64_t{s.byte()} << (s.byte() & 15);
        break;
      case 6:
        if (open[link]) stack.tcp_closed(link);
        open[link] = false;
        break;
      default:
        stack.close_all_connections();
        break;
    }
    take(stack.service(now));
    after_step();
  }
}

}  // namespace enip_fuzz
