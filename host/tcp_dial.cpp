/*
 * Dials the core over TCP within one deadline shared by all attempts. On each round tcp_dial
 * resolves the name to IPv4 stream addresses and tries them in order through try_connect.
 * try_connect makes a non-blocking connect, polls it until the deadline, and returns a blocking
 * socket. After a failed round it pauses and resolves again, so a core that starts listening later
 * is still reached.
 */
#include "host/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vexa::host {
namespace {

using Clock = std::chrono::steady_clock;
// The pause between rounds is cut short near the deadline, so it never waits past it.
constexpr std::chrono::milliseconds kRetryPause{50};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 because a negative poll timeout would wait without limit. A deadline that has
  // passed gives 0, and poll then returns at once.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// One non-blocking connect, waited for until the deadline.
int try_connect(const addrinfo& ai, Clock::time_point deadline) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  bool ok = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
  // EINPROGRESS is the normal answer for a non-blocking connect. Any other error fails this
  // address at once.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    // After EINTR the wait is recomputed from the deadline, so retries never extend it.
    do {
      r = ::poll(&p, 1, remaining_ms(deadline));
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof(error);
    // A result of 0 is a timeout and fails. Writability alone does not mean the connect worked, so
    // SO_ERROR decides.
    ok = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  if (ok) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking is turned back on so the caller's reads and writes block as usual.
    ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

int tcp_dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  for (;;) {
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
      int fd = -1;
      // Stops at the first address that connects; the rest of the list is not tried.
      for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = try_connect(*ai, deadline);
      ::freeaddrinfo(list);
      if (fd >= 0) return fd;
    }
    const auto now = Clock::now();
    if (now >= deadline) return -1;
    // With 20 ms left, it sleeps 20 ms instead of 50, then finds the deadline passed and returns
    // -1.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }
}

}  // namespace vexa::host
