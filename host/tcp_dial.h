// Opening the TCP connection to the core with a bound on the time spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexa::host {

// Connects to host:port (IPv4; a name or a dotted address) and returns the
// connected socket with TCP_NODELAY set, or -1. A refused or failed attempt
// is retried until `timeout` has passed, so a core that is still starting
// (or restarting) is found once it listens.
int tcp_dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vexa::host
