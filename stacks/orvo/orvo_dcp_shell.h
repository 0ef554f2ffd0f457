// DCP on the wire: a thread ("pn_dcp") with a raw socket for EtherType
// 0x8892 on one interface. Every frame that arrives goes through the DCP
// engine (orvo_dcp.h) with the interface's MAC address; replies go out at
// once, Identify responses after the delay the request asked for (kept as
// deadlines, so other frames are answered meanwhile).
#pragma once

#include <memory>
#include <string>

#include "stacks/orvo/orvo.h"

namespace orvo {

struct DcpShellOptions {
  // Announce the device with a Hello at start when it has a station name
  // and an IP address (Config::send_hello).
  bool send_hello = true;
};

class DcpShell {
 public:
  // nullptr (logged) when the interface has no MAC address or the raw
  // socket cannot be opened (no such interface: ERROR; no CAP_NET_RAW: one
  // WARN per process that tells what to do).
  static std::unique_ptr<DcpShell> start(Stack& stack, const std::string& netif_name);
  static std::unique_ptr<DcpShell> start(Stack& stack, const std::string& netif_name, const DcpShellOptions& options);
  ~DcpShell();
  DcpShell(const DcpShell&) = delete;
  DcpShell& operator=(const DcpShell&) = delete;

  struct Impl;

 private:
  explicit DcpShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo
