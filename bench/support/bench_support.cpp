/*
 * Shared benchmark helpers: CPU pinning through sched_setaffinity, loopback TCP sockets with short
 * write latency and bounded blocking, failure and RESULT lines on standard output, and order
 * statistics over samples. One file-scope flag records whether any failure line was printed, and
 * failed() reports it at the benchmark's end. stats_of sorts once and reads every percentile
 * through percentile, which needs ascending input. stop_and_report_exit turns the way the core
 * process ended into an output line, a RESULT value and, unless it exited with 0, a failure.
 */
#include "bench/support/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa::bench {
namespace {
// Set by fail() and never cleared, so one failure anywhere marks the whole run as failed.
bool g_failed = false;
}  // namespace

bool pin_thread(int tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Any negative cpu fills the set with every CPU number up to CPU_SETSIZE, which lets the thread
  // run on any CPU again.
  if (cpu < 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

bool pin_process(int pid, int cpu) {
  std::error_code ec;
  bool any = false;
  // Errors opening the directory go into ec instead of throwing, so an unknown pid gives no
  // entries and false. Each entry name is a thread id. The loop stops at the first thread that
  // cannot be pinned, and the threads pinned before it stay pinned.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (!pin_thread(std::stoi(task.path().filename().string()), cpu)) return false;
    any = true;
  }
  return any;
}

namespace {
// The result of setsockopt is ignored; a socket without the option still works.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}
}  // namespace

// On a failed connect the socket is closed before returning -1, so no descriptor leaks.
int loopback_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

bool loopback_pair(int* client_fd, int* server_fd) {
  *client_fd = *server_fd = -1;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into addr.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof(addr);
  // The && chain stops at the first failing call, so getsockname runs only on a listening socket.
  const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                         ::listen(listener, 1) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // The connect completes into the listen queue (backlog 1) before accept4 runs, so connecting
  // first in the same thread does not block.
  if (listening) *client_fd = loopback_connect(ntohs(addr.sin_port));
  if (*client_fd >= 0) *server_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // The listener is already closed on every path; only the client socket can still need closing
  // here.
  if (*server_fd < 0) {
    if (*client_fd >= 0) ::close(*client_fd);
    *client_fd = -1;
    return false;
  }
  // The client socket already got TCP_NODELAY in loopback_connect.
  no_delay(*server_fd);
  timeval limit{};
  limit.tv_sec = 5;  // bounds every blocking read and write
  for (int fd : {*client_fd, *server_fd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  return true;
}

void fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  g_failed = true;
}

bool failed() { return g_failed; }

void result(const std::string& name, double value, const char* unit, int decimals) {
  std::printf("RESULT %s=%.*f %s\n", name.c_str(), decimals, value, unit);
}

// Nearest rank: with 10 values, p 0.5 gives rank 5 (sorted[4]) and p 0.99 gives ceil(9.9) = 10
// (sorted[9]); p 0 gives rank 0, clamped to 1, so the smallest value.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Takes v by value, so sorting leaves the caller's vector untouched. Example: {4, 1, 3, 2} sorts
// to 1 2 3 4, m is 4, and the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size();
  if (m == 0) return 0;
  return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
}

// The median here comes from percentile(0.5), the lower middle value on even counts: {1, 2, 3, 4}
// gives 2, whereas median() gives 2.5. n is set before the empty check, so empty input gives n 0
// and all fields 0.
Stats stats_of(std::vector<double> v) {
  Stats s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  if (v.empty()) return s;
  s.min = v.front();
  s.p1 = percentile(v, 0.01);
  s.median = percentile(v, 0.5);
  s.p90 = percentile(v, 0.9);
  s.p99 = percentile(v, 0.99);
  s.max = v.back();
  return s;
}

void print_stats(const char* label, const Stats& s, const char* unit) {
  std::printf("%-40s: median %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f  min %8.1f %s  (n=%zu)\n", label, s.median, s.p90,
              s.p99, s.max, s.min, unit, s.n);
}

void result_stats(const std::string& key, const Stats& s, const char* unit) {
  result(key + "_median", s.median, unit);
  result(key + "_p99", s.p99, unit);
  result(key + "_max", s.max, unit);
}

void stop_and_report_exit(CoreProcess& core) {
  const auto stop_start = std::chrono::steady_clock::now();
  // An empty status means the core did not end within the 3 s and was killed.
  const auto status = core.terminate(std::chrono::milliseconds(3000));
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start).count();
  if (!status) {
    fail("the core did not exit within 3 s of SIGTERM (killed)");
    result("core_exit_status", -1, "code", 0);
  } else if (WIFEXITED(*status)) {
    std::printf("SIGTERM: exited with status %d after %.1f ms\n", WEXITSTATUS(*status), stop_ms);
    result("core_exit_status", WEXITSTATUS(*status), "code", 0);
    if (WEXITSTATUS(*status) != 0) fail("the core exited with status " + std::to_string(WEXITSTATUS(*status)));
  } else {
    // A status that is neither an exit nor a signal gives signal 0. The reported code follows the
    // 128 + signal convention, e.g. SIGTERM (15) gives 143.
    const int sig = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    std::printf("SIGTERM: ended by signal %d (%s)\n", sig, strsignal(sig));
    result("core_exit_status", 128 + sig, "code", 0);
    fail("the core did not exit normally");
  }
}

// Arguments are read in order and a repeated option overwrites the earlier one. "--core" as the
// last argument has no path and falls to the usage branch, giving false. "--help" exits before any
// later arguments are checked.
bool parse_core_bench_args(int argc, char** argv, bool* quick, std::string* core_path, void (*usage)(FILE* out)) {
  const auto print_usage = [&](FILE* out) {
    if (usage) {
      usage(out);
    } else {
      std::fprintf(out, "usage: %s [--quick] [--core PATH]\n", argv[0]);
    }
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      *quick = true;
    } else if (std::strcmp(argv[i], "--core") == 0 && i + 1 < argc) {
      *core_path = std::filesystem::absolute(argv[++i]).string();
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_usage(stdout);
      std::exit(0);
    } else {
      print_usage(stderr);
      return false;
    }
  }
  return true;
}

const char* peer_namespace() {
  const char* peer = std::getenv("NETNS_PEER");
  // An empty NETNS_PEER counts as unset.
  if (peer != nullptr && *peer != '\0') return peer;
  fail("needs the peer namespace: run under scripts/netns-run --peer");
  return nullptr;
}

}  // namespace vexa::bench
