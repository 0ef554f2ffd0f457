// CC-Link adapter of the real vexa-core across a veth pair, and what the
// adapter costs while no master talks to it.
//
//   scripts/netns-run --peer bench_cclink_veth [--quick]
//
// 1. Request -> response delay: the core runs in the device namespace on
//    vxdev0 with a CC-Link device of two stations; a forked child enters the
//    peer namespace and plays the master with the vexa_cclink_master library
//    at a 1 ms and a 10 ms cycle. Baseline in the same run: a tiny echo
//    server in this process on vxdev0 (time-critical thread like the
//    adapter's), answering every request at once with a response of the same
//    size that carries the request's sequence number, measured by the very
//    same master code, half of its time before the core's run and half
//    after. Full run 60 s at 1 ms and 10 s at 10 ms; --quick 1 s each.
//    The master, the echo thread and the core's clink are pinned alike, in
//    two placements measured one after the other: all on CPU 0, and the
//    master on CPU 0 with both slaves on CPU 1 (left out on one CPU).
// 2. Idle cost: CPU time and wake-ups per second of the whole core process
//    with the device active and no master (from /proc/<pid>/task/*), against
//    a bare 1 kHz absolute-deadline timer loop (timer slack 1 ns) in a child
//    process, measured the same way. 5 s each, --quick 1 s.
//
// Prints RESULT lines; fails only when a phase cannot run (the core does not
// start or configure, the master cannot run), never because of a figure.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/proc_cost.h"
#include "ccm_client.h"
#include "ccm_frames.h"
#include "host/client.h"
#include "host/types.h"
#include "model/vx_model.h"
#include "platform/plat_priority.h"
#include "tests/support/model_records.h"
#include "tests/support/threads.h"

#ifndef VEXA_CORE_BINARY
#error "VEXA_CORE_BINARY must name the vexa-core binary"
#endif

namespace {

using namespace std::chrono_literals;
using vexa::bench::CoreProcess;
using vexa::bench::fail;
using vexa::bench::result;
using Bytes = std::vector<uint8_t>;

constexpr const char* kDeviceIf = "vxdev0";
constexpr const char* kPeerIf = "vxpeer0";
constexpr uint32_t kDeviceIp = 0xC000020A;  // 192.0.2.10
constexpr uint16_t kStations = 2;
constexpr uint16_t kEchoPort = 61460;

struct Settings {
  bool quick = false;
  std::string core_path = VEXA_CORE_BINARY;
  std::chrono::milliseconds fast_run{60000};  // at the 1 ms cycle
  std::chrono::milliseconds slow_run{10000};  // at the 10 ms cycle
  std::chrono::milliseconds idle_window{5000};
};

// ---------------------------------------------------------------------------
// The core's CC-Link device: two slots of one station each.

std::string bring_up(vexa::host::Client& client) {
  using vexa::test::signal;
  if (client.add_device(vexa::test::device_cfg(2, "ccl-bench")) != 0) return "add_device failed";
  if (client.add_slot(0, vexa::test::slot_cfg(8, 8, 1, 1, 0, "bits")) != 0) return "add_slot 0 failed";
  if (client.add_slot(1, vexa::test::slot_cfg(16, 16, 1, 1, 0, "words")) != 0) return "add_slot 1 failed";
  if (client.add_input_signal(0, 0, signal("in8", VX_DTYPE_UINT8, 8, 0)) != 0 ||
      client.add_output_signal(0, 0, signal("out8", VX_DTYPE_UINT8, 8, 0)) != 0 ||
      client.add_input_signal(1, 0, signal("in16", VX_DTYPE_UINT16, 16, 1)) != 0 ||
      client.add_output_signal(1, 0, signal("out16", VX_DTYPE_UINT16, 16, 1)) != 0)
    return "adding a signal failed";
  // RX byte 0 and RY byte 2 in the first station, RWr word 4 and RWw word 1 in the second.
  const vx_busconf_t bus = vexa::test::cclink_busconf(
      {vexa::test::cclink_map({{0, true}}, {{2, true}}), vexa::test::cclink_map({{4, false}}, {{1, false}})}, {0, 1});
  if (client.add_bus_config(bus) != 0) return "add_bus_config failed";
  if (!client.activate_config()) return "activate_config failed";
  const bool configured = vexa::test::poll_until(5000ms, [&] {
    auto s = client.get_status();
    return s && (s->status & vexa::host::kStatusConfigured) != 0;
  });
  if (!configured) return "the CC-Link device did not become active";
  const Bytes inputs{0x81, 0x5A, 0xA5, 1, 1};
  if (!client.set_inputs(inputs)) return "set_inputs failed";
  return {};
}

// ---------------------------------------------------------------------------
// The baseline's echo server: every datagram that decodes as far as its
// sequence number is answered at once with a prepared response of the size
// the core sends, carrying that sequence number.

// Where a frame carries its sequence number: the bytes that differ between
// two encodings with different numbers (two adjacent ones, else nullopt).
template <typename Encode>
std::optional<size_t> sequence_offset(Encode encode) {
  const Bytes a = encode(uint16_t{0x0000});
  const Bytes b = encode(uint16_t{0xA55A});
  if (a.size() != b.size()) return std::nullopt;
  std::vector<size_t> diff;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) diff.push_back(i);
  if (diff.size() != 2 || diff[1] != diff[0] + 1) return std::nullopt;
  return diff[0];
}

class EchoServer {
 public:
  bool start() {
    using namespace vexa::ccm;
    auto response = [](uint16_t seq) {
      CyclicResponse r;
      r.slave_ip = kDeviceIp;
      r.group = 1;
      r.sequence = seq;
      r.stations = kStations;
      return encode_cyclic_response(r);
    };
    auto request = [](uint16_t seq) {
      CyclicRequest q;
      q.sequence = seq;
      q.stations.assign(kStations, kStationContinued);
      q.stations[0] = kDeviceIp;
      return encode_cyclic_request(q);
    };
    const auto rq = sequence_offset(request);
    const auto rs = sequence_offset(response);
    if (!rq || !rs) return false;
    request_seq_ = *rq;
    response_seq_ = *rs;
    template_ = response(0);
    if (template_.size() != cyclic_response_size(kStations)) return false;

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    a.sin_addr.s_addr = htonl(kDeviceIp);
    timeval tv{0, 100'000};  // the stop flag is looked at every 100 ms
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return false;
    thread_ = std::thread([this] { serve(); });
    while (tid_.load() == 0) std::this_thread::yield();  // set first thing by the thread
    return true;
  }
  ~EchoServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t answered() const { return answered_.load(); }
  pid_t thread_id() const { return tid_.load(); }

 private:
  void serve() {
    tid_.store(static_cast<pid_t>(::gettid()));
    vexa::plat::apply_priority(15);  // as the adapter's own thread
    uint8_t in[2048];
    Bytes out = template_;
    while (!stop_.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(request_seq_ + 2)) continue;
      out[response_seq_] = in[request_seq_];
      out[response_seq_ + 1] = in[request_seq_ + 1];
      if (::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0) ++answered_;
    }
  }

  int fd_ = -1;
  size_t request_seq_ = 0, response_seq_ = 0;
  Bytes template_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Where the master and the slave run. Left to the scheduler, the echo
// thread and the core's clink land wherever they happen to, and on some
// machines waking a thread on the other, idle CPU costs hundreds of
// microseconds (a virtual CPU brought back from idle) while a wake-up on the
// same CPU costs a context switch; the comparison would then measure the
// placement. So the master, the echo thread and clink are pinned alike:
// all on CPU 0, and the master on CPU 0 with the slaves on CPU 1.

struct Placement {
  const char* name;  // RESULT names
  const char* label;
  int master_cpu;
  int slave_cpu;
};

bool pin_slaves(pid_t core_pid, const EchoServer& echo, int cpu) {
  // The thread names itself once it runs: give it a moment.
  std::vector<int> clink;
  vexa::test::eventually([&] {
    clink = vexa::test::thread_ids_named("clink", core_pid);
    return !clink.empty();
  });
  bool ok = !clink.empty() && echo.thread_id() != 0 && vexa::bench::pin_thread(echo.thread_id(), cpu);
  for (int tid : clink) ok = vexa::bench::pin_thread(tid, cpu) && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// The master: a forked child in the peer namespace runs the cyclic exchange
// and hands its counters and delays back through a pipe.

struct MasterRun {
  bool ok = false;
  std::string error;
  uint64_t sent = 0, answered = 0, missed = 0, late = 0, refused = 0, invalid = 0;
  std::vector<double> delays_us;
};

bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

[[noreturn]] void master_child(int out, const std::string& peer_ns, uint16_t port, std::chrono::microseconds period,
                               std::chrono::milliseconds duration, int cpu) {
  auto give_up = [&](const std::string& why) {
    const uint64_t tag = 0;
    const uint64_t n = why.size();
    write_all(out, &tag, sizeof tag);
    write_all(out, &n, sizeof n);
    write_all(out, why.data(), why.size());
    ::_exit(1);
  };
  const std::string path = "/var/run/netns/" + peer_ns;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) give_up("cannot enter " + path + ": " + std::strerror(errno));
  if (!vexa::bench::pin_thread(0, cpu)) give_up("cannot pin the master to CPU " + std::to_string(cpu));
  ::close(ns);
  std::string error;
  auto iface = vexa::ccm::find_interface(kPeerIf, &error);
  if (!iface) give_up(error);
  vexa::ccm::CyclicOptions o;
  o.target = kDeviceIp;
  o.port = port;
  o.stations = kStations;
  o.period = period;
  o.duration = duration;
  o.ry.assign(vexa::ccm::kRyBytes * kStations, 0);
  o.rww.assign(vexa::ccm::kRwwBytes * kStations, 0);
  auto stats = vexa::ccm::run_cyclic(*iface, o, nullptr, &error);
  if (!stats) give_up(error);
  const uint64_t head[7] = {1,
                            stats->sent,
                            stats->answered,
                            stats->missed,
                            stats->late,
                            stats->refused,
                            stats->invalid};
  const uint64_t n = stats->delays_us.size();
  const bool ok = write_all(out, head, sizeof head) && write_all(out, &n, sizeof n) &&
                  write_all(out, stats->delays_us.data(), n * sizeof(uint32_t));
  ::_exit(ok ? 0 : 1);
}

MasterRun run_master(const std::string& peer_ns, uint16_t port, std::chrono::microseconds period,
                     std::chrono::milliseconds duration, int cpu) {
  MasterRun run;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    run.error = "pipe failed";
    return run;
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    run.error = "fork failed";
    return run;
  }
  if (pid == 0) {
    ::close(p[0]);
    master_child(p[1], peer_ns, port, period, duration, cpu);
  }
  ::close(p[1]);
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t r = ::read(p[0], chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.insert(data.end(), chunk, chunk + r);
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    if (at + sizeof v <= data.size()) std::memcpy(&v, data.data() + at, sizeof v);
    return v;
  };
  if (data.size() >= 16 && u64(0) == 0) {
    run.error.assign(data.begin() + 16, data.begin() + 16 + std::min<uint64_t>(u64(8), data.size() - 16));
    return run;
  }
  if (data.size() < 64 || u64(0) != 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = "the master child ended without its figures";
    return run;
  }
  run.sent = u64(8);
  run.answered = u64(16);
  run.missed = u64(24);
  run.late = u64(32);
  run.refused = u64(40);
  run.invalid = u64(48);
  const uint64_t n = u64(56);
  if (data.size() != 64 + n * sizeof(uint32_t)) {
    run.error = "the master child's figures are cut short";
    return run;
  }
  run.delays_us.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t d;
    std::memcpy(&d, data.data() + 64 + i * sizeof d, sizeof d);
    run.delays_us.push_back(d);
  }
  run.ok = true;
  return run;
}

// One cycle: the core, then the echo baseline, with the same master.
void delay_phase(const std::string& peer_ns, std::chrono::microseconds period, std::chrono::milliseconds duration,
                 const char* cycle, const Placement& at) {
  const double ms = static_cast<double>(period.count()) / 1000.0;
  std::printf("\n-- request -> response at a %.0f ms cycle for %.0f s (veth, master in the peer namespace), %s\n", ms,
              static_cast<double>(duration.count()) / 1000.0, at.label);
  // The core gets one unbroken run; the baseline gets the same time split
  // into halves before and after it, so that a change of load on the machine
  // during the phase weighs on both sides alike.
  const auto first_half = duration / 2;
  MasterRun echo = run_master(peer_ns, kEchoPort, period, first_half, at.master_cpu);
  if (!echo.ok) {
    fail(std::string("the master against the echo server cannot run: ") + echo.error);
    return;
  }
  MasterRun core = run_master(peer_ns, vexa::ccm::kCyclicPort, period, duration, at.master_cpu);
  if (!core.ok) {
    fail(std::string("the master against the core cannot run: ") + core.error);
    return;
  }
  MasterRun after = run_master(peer_ns, kEchoPort, period, duration - first_half, at.master_cpu);
  if (!after.ok) {
    fail(std::string("the master against the echo server cannot run: ") + after.error);
    return;
  }
  echo.sent += after.sent;
  echo.answered += after.answered;
  echo.missed += after.missed;
  echo.late += after.late;
  echo.refused += after.refused;
  echo.invalid += after.invalid;
  echo.delays_us.insert(echo.delays_us.end(), after.delays_us.begin(), after.delays_us.end());
  if (core.delays_us.empty() || echo.delays_us.empty()) {
    fail("no response at all (core " + std::to_string(core.answered) + ", echo " + std::to_string(echo.answered) +
         ")");
    return;
  }
  const vexa::bench::Stats c = vexa::bench::stats_of(core.delays_us);
  const vexa::bench::Stats e = vexa::bench::stats_of(echo.delays_us);
  vexa::bench::print_stats("baseline: UDP echo on vxdev0", e);
  std::printf("   sent %llu, answered %llu, missed %llu, late %llu\n", static_cast<unsigned long long>(echo.sent),
              static_cast<unsigned long long>(echo.answered), static_cast<unsigned long long>(echo.missed),
              static_cast<unsigned long long>(echo.late));
  vexa::bench::print_stats("vexa-core CC-Link slave", c);
  std::printf("   sent %llu, answered %llu, missed %llu, late %llu, refused %llu, invalid %llu\n",
              static_cast<unsigned long long>(core.sent), static_cast<unsigned long long>(core.answered),
              static_cast<unsigned long long>(core.missed), static_cast<unsigned long long>(core.late),
              static_cast<unsigned long long>(core.refused), static_cast<unsigned long long>(core.invalid));
  const std::string k = std::string(cycle) + "_" + at.name;
  vexa::bench::result_stats("cclink_veth_" + k + "_echo_delay", e);
  result("cclink_veth_" + k + "_echo_missed", static_cast<double>(echo.missed), "responses", 0);
  vexa::bench::result_stats("cclink_veth_" + k + "_core_delay", c);
  result("cclink_veth_" + k + "_core_missed", static_cast<double>(core.missed), "responses", 0);
  result("cclink_veth_" + k + "_core_sent", static_cast<double>(core.sent), "requests", 0);
  result("cclink_veth_" + k + "_median_ratio", e.median > 0 ? c.median / e.median : 0, "x", 2);
}

// ---------------------------------------------------------------------------
// Idle cost (bench/support/proc_cost.h).

void idle_phase(CoreProcess& core, std::chrono::milliseconds window) {
  std::printf("\n-- idle cost over %.1f s: core with the CC-Link device active and no master\n",
              static_cast<double>(window.count()) / 1000.0);
  // The last master's link has timed out by now (it stopped at least 1.5 s ago
  // in the full run); give a quick run the same chance.
  std::this_thread::sleep_for(2000ms);
  vexa::bench::compare_idle(core.pid(), window, 1'000'000, "cclink_idle", "1 kHz timer loop", "vexa-core, CC-Link idle");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!vexa::bench::parse_core_bench_args(argc, argv, &s.quick, &s.core_path)) return 2;
  if (s.quick) {
    s.fast_run = 1000ms;
    s.slow_run = 1000ms;
    s.idle_window = 1000ms;
  }
  const char* peer = vexa::bench::peer_namespace();
  if (peer == nullptr) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("CC-Link slave of vexa-core over a veth pair%s\n", s.quick ? " (quick)" : "");

  const uint16_t rpc_port = vexa::bench::free_port();
  CoreProcess core({.args = {kDeviceIf},
                    .env = {{"VEXA_RPC_PORT", std::to_string(rpc_port)}, {"VEXA_RPC_ADDRESS", "127.0.0.1"}},
                    .binary = s.core_path,
                    .clear_vexa_env = true,
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_cclink_veth."});
  if (rpc_port == 0 || !core.started() || !core.wait_listening_unprobed(5000ms)) {
    fail("cannot start the core");
    return 1;
  }
  {
    vexa::host::Client client;
    const std::string problem =
        client.connect("127.0.0.1", rpc_port, 2000ms) ? bring_up(client) : "cannot connect to the core";
    if (!problem.empty()) {
      fail("cannot configure the core: " + problem + "\n" + core.log());
      vexa::bench::stop_and_report_exit(core);
      return 1;
    }
    EchoServer echo;
    if (!echo.start()) {
      fail("cannot start the echo server on 192.0.2.10");
    } else {
      std::vector<Placement> placements = {{"one_cpu", "master and slave on CPU 0", 0, 0}};
      if (::sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        placements.push_back({"two_cpus", "master on CPU 0, slave on CPU 1", 0, 1});
      } else {
        std::printf("one CPU online: the two-CPU placement is left out\n");
      }
      for (const Placement& at : placements) {
        if (vexa::bench::failed()) break;
        if (!pin_slaves(core.pid(), echo, at.slave_cpu)) {
          fail(std::string("cannot pin clink and the echo thread: ") + at.label);
          break;
        }
        delay_phase(peer, 1000us, s.fast_run, "1ms", at);
        if (!vexa::bench::failed()) delay_phase(peer, 10000us, s.slow_run, "10ms", at);
      }
      pin_slaves(core.pid(), echo, -1);
    }
    if (!vexa::bench::failed()) idle_phase(core, s.idle_window);
    std::printf("\n");
    vexa::bench::stop_and_report_exit(core);
  }
  return vexa::bench::failed() ? 1 : 0;
}
