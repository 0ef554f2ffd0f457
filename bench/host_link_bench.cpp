// bench_host_link: what the host link costs, each figure set against a
// baseline or a target, measured in one run.
//
//  1. Round trips per second of vx_core_ping through vexa::host::Client
//     against the core's host link running inside this program (vx::HostLink,
//     the connection loop vexa-core runs, on a TCP transport), over 127.0.0.1.
//     This is the figure set against the baseline: both run in one process,
//     at normal priority, on the same CPUs. The real core's core_server runs
//     SCHED_FIFO where permitted, which the baseline cannot match; its ping
//     rate is printed in phase 4 for information.
//  2. The baseline: a raw loopback TCP ping-pong between two threads of this
//     program with the same frame sizes (16 bytes each way), TCP_NODELAY,
//     blocking sockets, one read()/write() per frame. The two are measured in
//     short rounds in rotating order so that drift and bursts of load on the
//     machine hit both alike; the ratio given is the median of the rounds'
//     ratios. A third figure in the same rounds, a bare host that reads its
//     own replies with the link's framing against a second such stack,
//     separates the server stack's cost from the host client's.
//  3. Notification delay: a thread on the server's side raises an event the
//     host enabled; the time from just before the raise until the host
//     client's notification handler runs. The host clears the events with
//     get_events before the next raise.
//  4. Idle cost of the real vexa-core process with no host connected
//     (wake-ups and CPU time), then its ping rate with a host, its idle cost
//     once that host has left, and its exit status after SIGTERM.
//
// Every figure is printed once for people and once as a line
// "RESULT name=value unit". The exit status is non-zero only when a phase
// could not run (no listener, a wrong or missing reply, a lost
// notification, a core that did not exit with 0), never because of a figure.
//
// Usage: bench_host_link [--quick] [--core PATH]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/in_process_core.h"
#include "core/vx_core.h"
#include "host/client.h"
#include "platform/plat.h"
#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "rpc/codec.h"
#include "app/core_service.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"
#include "rpc/socket_stream.h"
#include "rpc/tcp_transport.h"

#ifndef VEXA_CORE_BINARY
#define VEXA_CORE_BINARY "vexa-core"
#endif

namespace {

using namespace vexa::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 16;  // a ping request or reply frame: 4 + 8 + 4
constexpr uint32_t kBenchEvent = VX_EVENT_PARAM_WRITTEN;  // nothing else raises it here

struct Settings {
  bool quick = false;
  milliseconds warmup{200};
  milliseconds round{250};
  int rounds = 8;
  int notifications = 2000;
  milliseconds settle{300};
  milliseconds idle{3000};
  milliseconds idle_after_host{1000};
  milliseconds real_ping{1000};
  std::string core_path = VEXA_CORE_BINARY;
};

int64_t now_ns() { return duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The in-process core logs status changes; the report stays readable without.
void quiet_log(uint8_t, const char*, ...) {}

// ---------------------------------------------------------------------------
// Baseline: raw loopback ping-pong between two threads.

bool read_frame(int fd, uint8_t* buf, uint64_t& short_reads) {
  size_t got = 0;
  while (got < kFrameBytes) {
    const ssize_t r = ::read(fd, buf + got, kFrameBytes - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    if (got == 0 && static_cast<size_t>(r) < kFrameBytes) ++short_reads;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_frame(int fd, const uint8_t* buf) {
  for (;;) {
    const ssize_t w = ::write(fd, buf, kFrameBytes);
    if (w == static_cast<ssize_t>(kFrameBytes)) return true;
    if (w < 0 && errno == EINTR) continue;
    return false;  // a short write of 16 bytes on a blocking socket: broken
  }
}

class RawPingPong {
 public:
  ~RawPingPong() { stop(); }

  bool start() {
    if (!vexa::bench::loopback_pair(&client_fd_, &server_fd_)) return false;
    echo_ = std::thread([this] { echo_loop(); });
    return true;
  }

  // Round trips completed within `duration` after `warmup`; nullopt when the
  // exchange broke or a reply did not echo the request.
  std::optional<uint64_t> run(milliseconds warmup, milliseconds duration, Clock::duration* elapsed) {
    uint8_t out[kFrameBytes]{};
    uint8_t in[kFrameBytes]{};
    auto exchange = [&](uint32_t seq) {
      std::memcpy(out, &seq, sizeof(seq));
      return write_frame(client_fd_, out) && read_frame(client_fd_, in, client_short_reads_) &&
             std::memcmp(in, out, kFrameBytes) == 0;
    };
    const auto warm_end = Clock::now() + warmup;
    while (Clock::now() < warm_end) {
      if (!exchange(seq_++)) return std::nullopt;
    }
    uint64_t count = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    auto now = start;
    while (now < end) {
      if (!exchange(seq_++)) return std::nullopt;
      ++count;
      now = Clock::now();
    }
    *elapsed = now - start;
    return count;
  }

  void stop() {
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_WR);  // the echo thread reads the end
    if (echo_.joinable()) echo_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    if (server_fd_ >= 0) ::close(server_fd_);
    client_fd_ = server_fd_ = -1;
  }

  uint64_t short_reads() const { return client_short_reads_ + echo_short_reads_.load(); }

 private:
  void echo_loop() {
    uint8_t buf[kFrameBytes];
    uint64_t short_reads = 0;
    // Ends when the client shuts its side, or after 5 s of silence (the sockets' limit).
    while (read_frame(server_fd_, buf, short_reads) && write_frame(server_fd_, buf)) {
    }
    echo_short_reads_.store(short_reads);
  }

  int client_fd_ = -1;
  int server_fd_ = -1;
  uint32_t seq_ = 1;
  uint64_t client_short_reads_ = 0;
  std::atomic<uint64_t> echo_short_reads_{0};
  std::thread echo_;
};

// ---------------------------------------------------------------------------
// The core's host link inside this program: bench/support/in_process_core.h.

using vexa::bench::InProcessCore;

// A bare host that writes a ping request and reads its reply on its own
// thread with the link's framing: the server stack without the host
// client's reader thread, to tell the two costs apart.
class DirectPinger {
 public:
  explicit DirectPinger(uint16_t port) : fd_(vexa::bench::loopback_connect(port)) {
    if (fd_ >= 0) stream_ = std::make_unique<vx::rpc::SocketStream>(fd_);
  }
  bool connected() const { return stream_ != nullptr; }

  bool ping(uint32_t value) {
    vx::rpc::BasicCodec out(&buffer_);
    out.write_header({vx::rpc::MessageType::kInvocation, vx::rpc::kCoreServiceId, vx::rpc::kCorePing, ++sequence_});
    out.write_u32(value);
    if (!out.ok() || vx::rpc::framed_send(*stream_, buffer_.bytes()) != vx::rpc::kSuccess) return false;
    if (vx::rpc::framed_receive(*stream_, buffer_) != vx::rpc::kSuccess) return false;
    vx::rpc::BasicCodec in(&buffer_);
    vx::rpc::MessageHeader header;
    uint32_t echoed = 0;
    in.read_header(header);
    in.read_u32(echoed);
    return in.ok() && header.type == vx::rpc::MessageType::kReply && header.sequence == sequence_ && echoed == value;
  }

 private:
  int fd_;
  std::unique_ptr<vx::rpc::SocketStream> stream_;
  vx::rpc::MessageBuffer buffer_;
  uint32_t sequence_ = 0;
};

// Calls `ping(value)` back to back for `duration` after `warmup`; nullopt
// when a call failed or did not echo its value.
template <typename Ping>
std::optional<uint64_t> pings_for(Ping ping, milliseconds warmup, milliseconds duration, Clock::duration* elapsed) {
  static uint32_t value = 0x5eed0000;
  auto one = [&] { return ping(value++); };
  const auto warm_end = Clock::now() + warmup;
  while (Clock::now() < warm_end) {
    if (!one()) return std::nullopt;
  }
  uint64_t count = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  auto now = start;
  while (now < end) {
    if (!one()) return std::nullopt;
    ++count;
    now = Clock::now();
  }
  *elapsed = now - start;
  return count;
}

std::optional<uint64_t> ping_for(vexa::host::Client& client, milliseconds warmup, milliseconds duration,
                                 Clock::duration* elapsed) {
  return pings_for(
      [&](uint32_t sent) {
        const auto echoed = client.ping(sent);
        return echoed && *echoed == sent;
      },
      warmup, duration, elapsed);
}

// ---------------------------------------------------------------------------
// Phase 1 and 2: round trips, host link against raw.

// Back-to-back exchanges of one kind, summed over the rounds.
struct Contender {
  const char* name;
  std::function<std::optional<uint64_t>(milliseconds, milliseconds, Clock::duration*)> run;
  uint64_t count = 0;
  Clock::duration time{};
  double last_rate = 0;
  double rate() const { return count / seconds(time); }
};

void round_trip_phase(const Settings& s, vexa::host::Client& client, DirectPinger& direct) {
  std::printf("\n== Round trips: host link vs. raw loopback TCP (%d rounds of %lld ms each, rotating order) ==\n",
              s.rounds, static_cast<long long>(s.round.count()));
  RawPingPong raw;
  if (!raw.start()) {
    fail("raw loopback ping-pong could not be set up");
    return;
  }
  // 0: the baseline, 1: the figure, 2: the breakdown.
  Contender contenders[] = {
      {"raw TCP ping-pong", [&](auto w, auto d, auto* e) { return raw.run(w, d, e); }},
      {"host link (Client::ping)", [&](auto w, auto d, auto* e) { return ping_for(client, w, d, e); }},
      {"server stack, caller reads", [&](auto w, auto d, auto* e) {
         return pings_for([&](uint32_t v) { return direct.ping(v); }, w, d, e);
       }},
  };
  constexpr int kCount = 3;
  Clock::duration unused{};
  for (auto& c : contenders) {
    if (!c.run(s.warmup, 0ms, &unused)) {
      fail(std::string("warm-up failed: ") + c.name);
      return;
    }
  }

  std::vector<double> link_ratios;
  std::vector<double> direct_ratios;
  for (int round = 0; round < s.rounds; ++round) {
    // The order rotates, so that none always follows another.
    for (int k = 0; k < kCount; ++k) {
      Contender& c = contenders[(round + k) % kCount];
      Clock::duration elapsed{};
      const auto n = c.run(0ms, s.round, &elapsed);
      if (!n) {
        fail(std::string(c.name) + ": an exchange failed or did not echo its value");
        return;
      }
      c.count += *n;
      c.time += elapsed;
      c.last_rate = *n / seconds(elapsed);
    }
    link_ratios.push_back(contenders[1].last_rate / contenders[0].last_rate);
    direct_ratios.push_back(contenders[2].last_rate / contenders[0].last_rate);
    std::printf("  round %d: raw %7.0f /s, host link %7.0f /s (%.3f), caller reads %7.0f /s (%.3f)\n", round + 1,
                contenders[0].last_rate, contenders[1].last_rate, link_ratios.back(), contenders[2].last_rate,
                direct_ratios.back());
  }
  raw.stop();

  for (const auto& c : contenders) {
    std::printf("%-28s: %8.0f /s  (%5.1f us each, %" PRIu64 " in %.2f s)\n", c.name, c.rate(), 1e6 / c.rate(), c.count,
                seconds(c.time));
  }
  const double ratio = median(link_ratios);
  const double direct_ratio = median(direct_ratios);
  std::printf("ratio host link / raw       : %.3f median of the rounds (%.3f of the totals, rounds %.3f..%.3f)"
              "  (target >= 0.8: %s)\n",
              ratio, contenders[1].rate() / contenders[0].rate(), *std::min_element(link_ratios.begin(), link_ratios.end()),
              *std::max_element(link_ratios.begin(), link_ratios.end()), ratio >= 0.8 ? "met" : "NOT met");
  std::printf("ratio caller reads / raw    : %.3f (the server stack and framing alone, without the host\n"
              "                              client's reader thread handing each reply to the caller)\n",
              direct_ratio);
  if (raw.short_reads() != 0) std::printf("note: %" PRIu64 " short reads in the raw exchange\n", raw.short_reads());
  result("raw_pingpong_rate", contenders[0].rate(), "round_trips/s", 0);
  result("host_link_ping_rate", contenders[1].rate(), "calls/s", 0);
  result("host_link_ratio", ratio, "ratio", 3);
  result("server_stack_direct_rate", contenders[2].rate(), "calls/s", 0);
  result("server_stack_direct_ratio", direct_ratio, "ratio", 3);
}

// ---------------------------------------------------------------------------
// Phase 3: notification delay.

void notification_phase(const Settings& s, vexa::host::Client& client) {
  const int n = s.notifications;
  std::printf("\n== Notification delay: raise on the server side -> host handler (%d events) ==\n", n);

  std::vector<int64_t> raised(static_cast<size_t>(n), 0);
  std::vector<int64_t> received(static_cast<size_t>(n), 0);
  std::atomic<int> handled{0};
  // Only the reader thread runs the handler, one notification at a time.
  client.set_notification_handler([&](uint32_t) {
    const int64_t t = now_ns();
    const int i = handled.load(std::memory_order_relaxed);
    if (i < n) received[static_cast<size_t>(i)] = t;
    handled.store(i + 1, std::memory_order_release);
  });

  const auto mask_rc = client.set_event_mask(kBenchEvent);
  const auto cleared = client.get_events();
  if (!mask_rc || *mask_rc != 0 || !cleared) {
    fail("set_event_mask / get_events failed");
    client.set_notification_handler(nullptr);
    return;
  }

  std::mutex mutex;
  std::condition_variable cv;
  int go = -1;  // index the raiser may raise
  bool abort = false;
  std::atomic<int> raised_count{0};

  // The server side: waits for the host's go, lets the host's reader settle
  // into its blocking read, timestamps and raises.
  std::thread raiser([&] {
    for (int i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 2s, [&] { return go >= i || abort; }) || abort) return;
      }
      std::this_thread::sleep_for(microseconds(50 + (i * 37) % 100));
      raised[static_cast<size_t>(i)] = now_ns();
      vx::core().raise_event(kBenchEvent);
      raised_count.store(i + 1);
    }
  });

  const uint64_t base = client.notification_count();
  const uint64_t errors_before = InProcessCore::notify_errors();
  int done = 0;
  std::string problem;
  const auto phase_start = Clock::now();
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard lock(mutex);
      go = i;
    }
    cv.notify_one();
    if (!client.wait_notifications(base + static_cast<uint64_t>(i) + 1, 1000ms)) {
      problem = "notification " + std::to_string(i + 1) + " did not arrive within 1 s";
      break;
    }
    const auto events = client.get_events();
    if (!events || (events->events & kBenchEvent) == 0) {
      problem = "get_events after notification " + std::to_string(i + 1) + " did not report the event";
      break;
    }
    ++done;
  }
  const auto phase_time = Clock::now() - phase_start;
  {
    std::lock_guard lock(mutex);
    abort = true;
  }
  cv.notify_one();
  raiser.join();
  client.set_notification_handler(nullptr);
  client.set_event_mask(0);
  client.get_events();
  if (!problem.empty()) fail(problem);

  const int got = std::min(done, handled.load(std::memory_order_acquire));
  std::vector<double> delays_us;
  delays_us.reserve(static_cast<size_t>(got));
  for (int i = 0; i < got; ++i) {
    delays_us.push_back(static_cast<double>(received[static_cast<size_t>(i)] - raised[static_cast<size_t>(i)]) / 1e3);
  }
  std::sort(delays_us.begin(), delays_us.end());
  if (delays_us.empty()) return;
  const double median = percentile(delays_us, 0.5);
  std::printf("notifications         : %d received of %d raised, %" PRIu64 " send errors, %.2f s\n", got,
              raised_count.load(), InProcessCore::notify_errors() - errors_before, seconds(phase_time));
  std::printf("delay median / p90 / p99 / max : %.1f / %.1f / %.1f / %.1f us  (target median < 100 us: %s)\n",
              median, percentile(delays_us, 0.9), percentile(delays_us, 0.99), delays_us.back(),
              median < 100 ? "met" : "NOT met");
  std::printf("delay min             : %.1f us\n", delays_us.front());
  result("notify_delay_median", median, "us");
  result("notify_delay_p90", percentile(delays_us, 0.9), "us");
  result("notify_delay_p99", percentile(delays_us, 0.99), "us");
  result("notify_delay_max", delays_us.back(), "us");
}

// ---------------------------------------------------------------------------
// Phase 4: the real process.

struct ThreadSample {
  std::string name;
  uint64_t switches = 0;
  uint64_t run_ns = 0;
};

struct ProcSample {
  Clock::time_point when;
  uint64_t switches = 0;  // voluntary + nonvoluntary, all threads
  uint64_t cpu_ticks = 0; // utime + stime of the process
  uint64_t run_ns = 0;    // sum of the threads' schedstat run times
  bool have_run_ns = true;
  std::map<int, ThreadSample> threads;
};

std::optional<ProcSample> sample_process(pid_t pid) {
  ProcSample sample;
  sample.when = Clock::now();
  const std::string base = "/proc/" + std::to_string(pid);
  const auto stat = read_file(base + "/stat");
  if (!stat) return std::nullopt;
  // Fields after the command name: state is field 3, utime 14, stime 15.
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(paren + 1));
  std::vector<std::string> f;
  for (std::string token; fields >> token && f.size() < 13;) f.push_back(token);
  if (f.size() < 13) return std::nullopt;
  sample.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);

  DIR* dir = ::opendir((base + "/task").c_str());
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int tid = std::atoi(entry->d_name);
    const std::string task = base + "/task/" + entry->d_name;
    const auto status = read_file(task + "/status");
    if (!status) continue;  // the thread just ended
    ThreadSample t;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.switches += std::stoull(line.substr(line.find(':') + 1));
      } else if (line.rfind("Name:", 0) == 0) {
        t.name = line.substr(line.find_first_not_of(" \t", 5));
      }
    }
    if (const auto schedstat = read_file(task + "/schedstat")) {
      t.run_ns = std::strtoull(schedstat->c_str(), nullptr, 10);
    } else {
      sample.have_run_ns = false;
    }
    sample.switches += t.switches;
    sample.run_ns += t.run_ns;
    sample.threads[tid] = t;
  }
  ::closedir(dir);
  return sample;
}

// Wake-ups and CPU time of the process between two samples.
void print_idle(const char* label, const char* key, const ProcSample& a, const ProcSample& b, bool main_figure) {
  const double secs = seconds(b.when - a.when);
  const double wakeups = static_cast<double>(b.switches - a.switches) / secs;
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpu_ms = static_cast<double>(b.cpu_ticks - a.cpu_ticks) * tick_ms;
  std::printf("%s: %.2f s, %" PRIu64 " wake-ups = %.2f /s", label, secs, b.switches - a.switches, wakeups);
  if (main_figure) std::printf("  (target <= 10/s: %s)", wakeups <= 10 ? "met" : "NOT met");
  std::printf("\n  CPU utime+stime: %.0f ms (%.0f ms ticks)", cpu_ms, tick_ms);
  const bool precise = a.have_run_ns && b.have_run_ns;
  if (precise) {
    const double run_us = static_cast<double>(b.run_ns - a.run_ns) / 1e3;
    std::printf("; scheduler run time: %.0f us = %.1f us/s (%.4f %% of a CPU)", run_us, run_us / secs,
                run_us / secs / 1e4);
  }
  std::printf("\n  per thread:");
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const uint64_t sw = before == a.threads.end() ? t.switches : t.switches - before->second.switches;
    std::printf(" %s(%d)=%" PRIu64, t.name.c_str(), tid, sw);
  }
  std::printf("\n");
  const std::string k = key;
  result((k + "_wakeups").c_str(), wakeups, "per_s", 2);
  result((k + "_cpu_time").c_str(), cpu_ms, "ms", 0);
  result((k + "_cpu_ratio").c_str(), cpu_ms / (secs * 1000.0), "cpu", 6);
  if (precise) result((k + "_run_time").c_str(), static_cast<double>(b.run_ns - a.run_ns) / 1e3 / secs, "us/s", 1);
}

void real_process_phase(const Settings& s) {
  std::printf("\n== Real process: %s ==\n", s.core_path.c_str());
  if (::access(s.core_path.c_str(), X_OK) != 0) {
    fail("core binary not found: " + s.core_path);
    return;
  }
  const uint16_t port = free_port();
  CoreProcess core({.env = {{"VEXA_RPC_PORT", std::to_string(port)}},
                    .binary = s.core_path,
                    .log_path = "/dev/null",
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_host_link."});
  if (port == 0 || !core.started()) {
    fail("cannot start the core");
    return;
  }
  const auto spawned = Clock::now();
  if (!core.wait_listening_unprobed(5000ms)) {
    fail("the core did not listen on port " + std::to_string(port) + " within 5 s");
    return;
  }
  std::printf("pid %d listening on port %u after %.1f ms\n", static_cast<int>(core.pid()), port,
              seconds(Clock::now() - spawned) * 1e3);

  // Idle, no host ever connected.
  std::this_thread::sleep_for(s.settle);
  const auto before = sample_process(core.pid());
  std::this_thread::sleep_for(s.idle);
  const auto after = sample_process(core.pid());
  if (!before || !after) {
    fail("cannot read /proc of the core");
  } else {
    print_idle("idle, no host", "core_idle", *before, *after, true);
  }

  // A host connects and pings, then leaves.
  {
    vexa::host::Client client;
    if (!client.connect("127.0.0.1", port, 2000ms)) {
      fail("cannot connect to the core");
    } else {
      Clock::duration elapsed{};
      const auto n = ping_for(client, s.warmup, s.real_ping, &elapsed);
      if (!n) {
        fail("vx_core_ping against the core failed");
      } else {
        const double rate = *n / seconds(elapsed);
        std::printf("host link ping against the process: %.0f calls/s (%.1f us each; for information: the\n"
                    "  core's core_server runs SCHED_FIFO where permitted, unlike the baseline's threads)\n",
                    rate, 1e6 / rate);
        result("core_process_ping_rate", rate, "calls/s", 0);
      }
      client.disconnect();
    }
  }

  // Idle again after the host left.
  std::this_thread::sleep_for(s.settle);
  const auto before2 = sample_process(core.pid());
  std::this_thread::sleep_for(s.idle_after_host);
  const auto after2 = sample_process(core.pid());
  if (before2 && after2) print_idle("idle, host gone", "core_idle_after_host", *before2, *after2, false);

  stop_and_report_exit(core);
}

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: bench_host_link [--quick] [--core PATH]\n"
               "  --quick      shorten every phase (smoke run)\n"
               "  --core PATH  vexa-core binary for the real-process phase (default %s)\n",
               VEXA_CORE_BINARY);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!vexa::bench::parse_core_bench_args(argc, argv, &s.quick, &s.core_path, usage)) return 2;
  if (s.quick) {
    s.warmup = 20ms;
    s.round = 50ms;
    s.rounds = 4;
    s.notifications = 200;
    s.settle = 100ms;
    s.idle = 500ms;
    s.idle_after_host = 200ms;
    s.real_ping = 100ms;
  }
  signal(SIGPIPE, SIG_IGN);
  vx_log = quiet_log;

  const auto start = Clock::now();
  const auto load = read_file("/proc/loadavg");
  std::printf("bench_host_link%s: %u CPUs, load average %s", s.quick ? " (quick)" : "",
              std::thread::hardware_concurrency(), load ? load->c_str() : "unknown\n");

  {
    // Two stacks: the host client's, which also carries the notifications,
    // and a second one for the bare host of the breakdown figure (a new
    // connection would replace the client's on a shared transport).
    InProcessCore core;
    InProcessCore core_for_direct;
    vexa::host::Client client;
    if (!core.start(vx::rpc::wake_host_link) || !core_for_direct.start(nullptr)) {
      fail("the in-process server stack did not listen");
    } else if (!client.connect("127.0.0.1", core.port(), 2000ms)) {
      fail("cannot connect to the in-process server stack");
    } else {
      DirectPinger direct(core_for_direct.port());
      if (!direct.connected()) {
        fail("cannot connect the bare host to the in-process server stack");
      } else {
        round_trip_phase(s, client, direct);
      }
      notification_phase(s, client);
    }
    client.disconnect();
    core.stop();
    core_for_direct.stop();
  }

  real_process_phase(s);

  std::printf("\ntotal %.1f s%s\n", seconds(Clock::now() - start), failed() ? ", with FAILURES" : "");
  return failed() ? 1 : 0;
}
