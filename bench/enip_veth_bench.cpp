// EtherNet/IP adapter of the real vexa-core across a veth pair, and what the
// adapter costs while no scanner talks to it.
//
//   scripts/netns-run --peer bench_enip_veth [--quick]
//
// 1. Class-1 productions: the core runs in the device namespace on vxdev0
//    with an EtherNet/IP device (input, output and configuration assemblies);
//    a forked child enters the peer namespace and opens an exclusive-owner
//    connection with our scanner library (vexa_enip_scanner) at RPI 10 ms and
//    at RPI 2 ms, exchanging for 60 s each (--quick 1 s); the scanner runs
//    SCHED_FIFO where permitted, as a PLC would. From the scanner's
//    side: the lateness of the T->O productions against the RPI grid of
//    their arrival times (median, p99, max), RPI slots without a production,
//    productions missed in the sequence numbering and gaps longer than the
//    connection's time-out. When the device times the connection out, the
//    scanner opens a new one, as a PLC does, and counts it. On the device
//    side: O->T
//    datagrams the device namespace did not take (UDP counters of the
//    namespace and the drops of the core's socket on port 2222) and
//    "Connection TIMED OUT event" lines in the core's log.
//    Baseline in the same run, at the same time: a cyclictest-style thread in
//    this process (absolute-deadline clock_nanosleep at the same period,
//    SCHED_FIFO where permitted, timer slack 1 ns) measuring its own wake-up
//    lateness on the CPU of the core's "ethernet_ip" thread, whose timers the
//    productions depend on.
// 2. Explicit messages: Get_Attribute_Single of the Identity's product name
//    back to back over one session for 10 s (--quick 1 s), against a raw TCP
//    echo server in this process on vxdev0 answering every request at once
//    with a reply of the size the core sends (the core's own reply, with the
//    request's session handle and sender context), measured by the very same
//    client code, half of its time before the core's run and half after.
//    The scanner, the core's ethernet_ip thread, the echo thread and the
//    timer thread are pinned alike, in two placements measured one after the
//    other: all on CPU 0, and the scanner on CPU 0 with the device side on
//    CPU 1 (left out on one CPU).
// 3. Idle cost: CPU time and wake-ups per second of the whole core process
//    with the device active and no connection (from /proc/<pid>/task/*),
//    against a bare 100 Hz absolute-deadline timer loop (the stack passes
//    every 10 ms) in a child process, measured the same way. 5 s each,
//    --quick 1 s.
//
// With --busy-host-against OTHER_CORE, only the RPI 2 ms productions run,
// with a busy host beside them: on every notification it fetches the events
// and answers them with set_inputs and get_outputs, as an application that
// follows every cycle does. This build's core and OTHER_CORE take turns,
// twice each (--core names this build's), each against the timer baseline of
// its own run.
//
// Prints RESULT lines; fails only when a phase cannot run (the core does not
// start or configure, the scanner cannot connect or exchange), never because
// of a figure.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/proc_cost.h"
#include "eips_client.h"
#include "eips_frames.h"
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
namespace eips = vexa::eips;

constexpr const char* kDeviceIf = "vxdev0";
constexpr uint32_t kDeviceIp = 0xC000020A;  // 192.0.2.10
constexpr uint16_t kEchoPort = 44819;
constexpr const char* kProductName = "enip-bench";
// Assembly instances as configured (all below 256, as the adapter uses them).
constexpr uint16_t kInputAssembly = 100;
constexpr uint16_t kOutputAssembly = 150;
constexpr uint16_t kConfigAssembly = 151;
constexpr uint16_t kInputOnlyAssembly = 152;
constexpr uint16_t kListenOnlyAssembly = 153;
constexpr int kTimerFifoPriority = 80;
constexpr int kScannerFifoPriority = 70;

struct Settings {
  bool quick = false;
  std::string core_path = VEXA_CORE_BINARY;
  std::chrono::milliseconds io_run{60000};        // per RPI and placement
  std::chrono::milliseconds explicit_run{10000};  // per placement, the echo as long again
  std::chrono::milliseconds idle_window{5000};
  std::string busy_against;  // the other core of the busy-host comparison
};

uint64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// ---------------------------------------------------------------------------
// The core's EtherNet/IP device: one slot of 32 input and 32 output bytes.

Bytes input_data() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

std::string bring_up(vexa::host::Client& client) {
  using vexa::test::signal;
  vx_device_cfg_t dev = vexa::test::device_cfg(1, kProductName);
  dev.serial_number = "4711";
  if (client.add_device(dev) != 0) return "add_device failed";
  if (client.add_slot(0, vexa::test::slot_cfg(256, 256, 1, 1, 0, "io")) != 0) return "add_slot failed";
  if (client.add_input_signal(0, 0, signal("in0", VX_DTYPE_UINT8, 8, 0)) != 0 ||
      client.add_output_signal(0, 0, signal("out0", VX_DTYPE_UINT8, 8, 0)) != 0)
    return "adding a signal failed";
  vx_ethernetip_config_t c;
  c.vendor_id = 0xFFFE;
  c.device_type = 0x0C;
  c.product_code = 42;
  c.major_revision = 1;
  c.minor_revision = 1;
  c.input_assembly_id = kInputAssembly;
  c.output_assembly_id = kOutputAssembly;
  c.config_assembly_id = kConfigAssembly;
  c.input_only_assembly_id = kInputOnlyAssembly;
  c.listen_only_assembly_id = kListenOnlyAssembly;
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_ETHERNETIP;
  bus.member = c;
  if (client.add_bus_config(bus) != 0) return "add_bus_config failed";
  if (!client.activate_config()) return "activate_config failed";
  const bool configured = vexa::test::poll_until(5000ms, [&] {
    auto s = client.get_status();
    return s && (s->status & vexa::host::kStatusConfigured) != 0;
  });
  if (!configured) return "the EtherNet/IP device did not become active";
  // The input frame: the 32 data bytes, then the status of the one signal.
  Bytes inputs = input_data();
  inputs.push_back(1);
  if (!client.set_inputs(inputs)) return "set_inputs failed";
  return {};
}

// What the core's stack answers on 44818, asked from this namespace: the
// sizes of the input and output assemblies and the whole reply frame to a
// Get_Attribute_Single of the Identity's product name (the echo's template).
struct DeviceFacts {
  uint16_t input_size = 0;
  uint16_t output_size = 0;
  std::string product_name;
  Bytes name_reply;  // one encapsulation frame
};

std::optional<DeviceFacts> ask_device(std::string* error) {
  // The stack opens its sockets on its thread once the device is active.
  std::optional<eips::Session> s;
  const uint64_t give_up = now_ns() + 5'000'000'000ull;
  while (!s && now_ns() < give_up) {
    s = eips::Session::open({kDeviceIp, eips::kEncapPort}, 1000ms, error);
    if (!s) std::this_thread::sleep_for(50ms);
  }
  if (!s) return std::nullopt;
  error->clear();
  DeviceFacts f;
  for (auto [inst, size] : {std::pair{kInputAssembly, &f.input_size}, std::pair{kOutputAssembly, &f.output_size}}) {
    auto r = s->get_attribute_single(eips::kClassAssembly, inst, 3, error);
    if (!r) {
      *error = "assembly " + std::to_string(inst) + ": no answer: " + *error;
      return std::nullopt;
    }
    if (!r->ok()) {
      *error = "assembly " + std::to_string(inst) + ": " + eips::general_status_text(r->general_status);
      return std::nullopt;
    }
    *size = static_cast<uint16_t>(r->data.size());
  }
  auto name = s->get_attribute_single(eips::kClassIdentity, 1, 7, error);
  if (!name) return std::nullopt;
  if (!name->ok() || name->data.empty()) {
    *error = "Identity product name: " + eips::general_status_text(name->general_status);
    return std::nullopt;
  }
  f.product_name.assign(name->data.begin() + 1, name->data.end());
  // The same request once more as raw bytes, for the whole reply frame.
  const Bytes mr = eips::encode_mr_request(eips::kSvcGetAttributeSingle,
                                           eips::make_path(eips::kClassIdentity, 1, 7), {});
  const Bytes frame = eips::encode_encap(eips::kCmdSendRRData, s->handle(), eips::encode_send_rr_data(mr),
                                         {1, 2, 3, 4, 5, 6, 7, 8});
  if (!s->send_raw(frame, error)) return std::nullopt;
  f.name_reply = s->receive_raw(2000ms);
  if (f.name_reply.size() < eips::kEncapHeaderSize ||
      eips::encap_frame_size(f.name_reply) != f.name_reply.size()) {
    *error = "no whole reply frame to a raw Get_Attribute_Single";
    return std::nullopt;
  }
  return f;
}

// ---------------------------------------------------------------------------
// The baseline of the explicit round trips: a TCP server answering every
// encapsulation frame at once. RegisterSession gets its own bytes back with a
// session handle; any other request gets the core's reply to the product
// name, with the request's session handle and sender context. The frames are
// read as the core reads them (header, then the announced data), so that
// only the work behind the answer differs.

class EchoServer {
 public:
  explicit EchoServer(Bytes reply) : reply_(std::move(reply)) {}
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    a.sin_addr.s_addr = htonl(kDeviceIp);
    timeval tv{0, 100'000};  // the stop flag is looked at every 100 ms
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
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
  // Reads exactly n bytes; false on the end of the stream, an error or stop.
  bool read_exact(int c, uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(c, p, n, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stop_.load()) return false;
        continue;
      }
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool send_all(int c, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t w = ::send(c, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  void session(int c) {
    timeval tv{0, 100'000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> in(eips::kEncapHeaderSize + 65535);
    Bytes out = reply_;
    for (;;) {
      if (!read_exact(c, in.data(), eips::kEncapHeaderSize)) return;
      const uint16_t cmd = static_cast<uint16_t>(in[0] | in[1] << 8);
      const size_t len = static_cast<size_t>(in[2] | in[3] << 8);
      if (!read_exact(c, in.data() + eips::kEncapHeaderSize, len)) return;
      if (cmd == eips::kCmdRegisterSession) {
        Bytes reg(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(eips::kEncapHeaderSize + len));
        reg[4] = 1;  // session handle 1
        if (!send_all(c, reg)) return;
      } else if (cmd == eips::kCmdUnRegisterSession) {
        return;
      } else {
        std::memcpy(out.data() + 4, in.data() + 4, 4);    // session handle
        std::memcpy(out.data() + 12, in.data() + 12, 8);  // sender context
        if (!send_all(c, out)) return;
        ++answered_;
      }
    }
  }
  void serve() {
    tid_.store(static_cast<pid_t>(::gettid()));
    vexa::plat::apply_priority(5);  // as the adapter's own thread
    while (!stop_.load()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      session(c);
      ::close(c);
    }
  }

  Bytes reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Where the scanner and the device side run. Left to the scheduler, the
// core's thread, the echo thread and the timer thread land wherever they
// happen to, and on some machines waking a thread on the other, idle CPU
// costs hundreds of microseconds (a virtual CPU brought back from idle) while
// a wake-up on the same CPU costs a context switch; the comparison would then
// measure the placement. So they are pinned alike: all on CPU 0, and the
// scanner on CPU 0 with the device side on CPU 1.

struct Placement {
  const char* name;  // RESULT names
  const char* label;
  int scanner_cpu;
  int device_cpu;
};

bool pin_device_side(pid_t core_pid, const EchoServer& echo, int cpu) {
  const std::vector<int> enip = vexa::test::thread_ids_named("ethernet_ip", core_pid);
  bool ok = !enip.empty() && echo.thread_id() != 0 && vexa::bench::pin_thread(echo.thread_id(), cpu);
  for (int tid : enip) ok = vexa::bench::pin_thread(tid, cpu) && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// The scanner: a forked child in the peer namespace, pinned, runs `body` and
// hands back its counters and samples through a pipe.

struct ChildFigures {
  std::vector<uint64_t> counts;
  std::vector<uint32_t> samples;
};
using ChildBody = std::function<std::optional<ChildFigures>(std::string* error)>;

struct ChildRun {
  bool ok = false;
  std::string error;
  ChildFigures figures;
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

[[noreturn]] void scanner_child(int out, const std::string& peer_ns, int cpu, const ChildBody& body) {
  auto give_up = [&](const std::string& why) {
    const uint64_t head[2] = {0, why.size()};
    write_all(out, head, sizeof head);
    write_all(out, why.data(), why.size());
    ::_exit(1);
  };
  const std::string path = "/var/run/netns/" + peer_ns;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) give_up("cannot enter " + path + ": " + std::strerror(errno));
  ::close(ns);
  if (!vexa::bench::pin_thread(0, cpu)) give_up("cannot pin the scanner to CPU " + std::to_string(cpu));
  // The scanner plays a PLC: its own sends must not be what falls behind
  // (the device would time the connection out for it), so it runs as the
  // baseline timer does, SCHED_FIFO where permitted with timer slack 1 ns.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param sp{};
  sp.sched_priority = kScannerFifoPriority;
  ::sched_setscheduler(0, SCHED_FIFO, &sp);
  std::string error;
  const std::optional<ChildFigures> f = body(&error);
  if (!f) give_up(error);
  const uint64_t head[3] = {1, f->counts.size(), f->samples.size()};
  const bool ok = write_all(out, head, sizeof head) &&
                  write_all(out, f->counts.data(), f->counts.size() * sizeof(uint64_t)) &&
                  write_all(out, f->samples.data(), f->samples.size() * sizeof(uint32_t));
  ::_exit(ok ? 0 : 1);
}

ChildRun run_scanner(const std::string& peer_ns, int cpu, const ChildBody& body, std::chrono::milliseconds limit) {
  ChildRun run;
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
    scanner_child(p[1], peer_ns, cpu, body);
  }
  ::close(p[1]);
  Bytes data;
  uint8_t chunk[65536];
  const uint64_t give_up = now_ns() + static_cast<uint64_t>(limit.count()) * 1'000'000ull;
  bool overdue = false;
  for (;;) {
    const uint64_t now = now_ns();
    if (now >= give_up) {
      overdue = true;
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<uint64_t>((give_up - now) / 1'000'000 + 1, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t r = ::read(p[0], chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.insert(data.end(), chunk, chunk + r);
  }
  ::close(p[0]);
  if (overdue) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (overdue) {
    run.error = "the scanner child did not finish within " + std::to_string(limit.count() / 1000) + " s";
    return run;
  }
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    if (at + sizeof v <= data.size()) std::memcpy(&v, data.data() + at, sizeof v);
    return v;
  };
  if (data.size() >= 16 && u64(0) == 0) {
    run.error.assign(data.begin() + 16, data.begin() + 16 + static_cast<std::ptrdiff_t>(
                                                               std::min<uint64_t>(u64(8), data.size() - 16)));
    return run;
  }
  if (data.size() < 24 || u64(0) != 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = "the scanner child ended without its figures";
    return run;
  }
  const uint64_t nc = u64(8), ns = u64(16);
  if (nc > 64 || data.size() != 24 + nc * 8 + ns * 4) {
    run.error = "the scanner child's figures are cut short";
    return run;
  }
  run.figures.counts.resize(nc);
  if (nc > 0) std::memcpy(run.figures.counts.data(), data.data() + 24, nc * 8);
  run.figures.samples.resize(ns);
  if (ns > 0) std::memcpy(run.figures.samples.data(), data.data() + 24 + nc * 8, ns * 4);
  run.ok = true;
  return run;
}

// ---------------------------------------------------------------------------
// The cyclictest-style baseline: absolute deadlines at `period`, wake-up
// lateness of each in nanoseconds.

struct TimerRun {
  std::vector<double> lateness_us;
  bool fifo = false;
};

void timer_thread(uint64_t period_ns, uint64_t duration_ns, int cpu, TimerRun* out) {
  vexa::bench::pin_thread(0, cpu);
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param sp{};
  sp.sched_priority = kTimerFifoPriority;
  out->fifo = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
  // No allocation here: the scanner child is forked while this thread runs,
  // and must not inherit a held allocator lock. The room is made beforehand.
  const uint64_t start = now_ns();
  uint64_t next = start + period_ns;
  while (next <= start + duration_ns && out->lateness_us.size() < out->lateness_us.capacity()) {
    timespec t{static_cast<time_t>(next / 1'000'000'000ull), static_cast<long>(next % 1'000'000'000ull)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    const uint64_t woke = now_ns();
    out->lateness_us.push_back(static_cast<double>(woke - next) / 1000.0);
    next += period_ns;
    while (next < woke) next += period_ns;  // a missed deadline is skipped, not made up
  }
}

// ---------------------------------------------------------------------------
// UDP counters of this (the device) namespace.

struct UdpCounters {
  uint64_t in_datagrams = 0, in_errors = 0, rcvbuf_errors = 0;
  uint64_t io_socket_drops = 0;  // of the socket on the I/O port
  bool ok = false;
};

UdpCounters udp_counters() {
  UdpCounters c;
  auto snmp = vexa::bench::read_file("/proc/net/snmp");
  auto udp = vexa::bench::read_file("/proc/net/udp");
  if (!snmp || !udp) return c;
  // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..." then the values.
  const size_t names = snmp->find("\nUdp: ");
  if (names == std::string::npos) return c;
  const size_t values = snmp->find("\nUdp: ", names + 1);
  if (values == std::string::npos) return c;
  std::istringstream n(snmp->substr(names + 6, snmp->find('\n', names + 1) - names - 6));
  std::istringstream v(snmp->substr(values + 6, snmp->find('\n', values + 1) - values - 6));
  std::string name;
  uint64_t value = 0;
  while (n >> name && v >> value) {
    if (name == "InDatagrams") c.in_datagrams = value;
    if (name == "InErrors") c.in_errors = value;
    if (name == "RcvbufErrors") c.rcvbuf_errors = value;
  }
  // "sl local_address rem_address st tx_queue:rx_queue ... drops": the
  // drops are the last field.
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", unsigned{eips::kIoPort});
  std::istringstream lines(*udp);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, field, last;
    if (!(f >> sl >> local) || local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
    while (f >> field) last = field;
    c.io_socket_drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  c.ok = true;
  return c;
}

size_t log_lines_with(const CoreProcess& core, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : core.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Phase 1: productions at one RPI.

// The scanner child's counters, in this order.
// The samples are the lateness of each production, then the intervals
// between productions (kIntervals of them).
enum IoCount : size_t { kSent, kSendErrors, kReceived, kInvalid, kDuplicates, kMissed, kTimeouts, kO2tApi, kT2oApi,
                        kClosed, kInputsMatch, kEmptySlots, kO2tSkipped, kO2tMaxGap, kReopened, kIntervals,
                        kIoCounts };

// One connection's figures added to those of the connections before it.
void add_segment(eips::IoStats& total, eips::IoStats&& st) {
  total.sent += st.sent;
  total.send_errors += st.send_errors;
  total.o2t_skipped += st.o2t_skipped;
  total.o2t_max_gap_us = std::max(total.o2t_max_gap_us, st.o2t_max_gap_us);
  total.received += st.received;
  total.invalid += st.invalid;
  total.duplicates += st.duplicates;
  total.missed += st.missed;
  total.timeouts += st.timeouts;
  total.empty_slots += st.empty_slots;
  total.lateness_us.insert(total.lateness_us.end(), st.lateness_us.begin(), st.lateness_us.end());
  total.intervals_us.insert(total.intervals_us.end(), st.intervals_us.begin(), st.intervals_us.end());
  if (!st.last_input.empty()) total.last_input = std::move(st.last_input);
}

// The p99 T->O lateness of the core and of the timer baseline beside it.
struct LatenessP99 {
  double core_us = 0;
  double timer_us = 0;
};

LatenessP99 production_phase(CoreProcess& core, const std::string& peer_ns, const DeviceFacts& dev, uint32_t rpi_us,
                             std::chrono::milliseconds duration, const std::string& rpi_name, const Placement& at) {
  std::printf("\n-- T->O productions at RPI %.0f ms for %.0f s (exclusive owner, %u bytes each way), %s\n",
              rpi_us / 1000.0, static_cast<double>(duration.count()) / 1000.0, unsigned{dev.input_size},
              at.label);
  const ChildBody body = [&](std::string* error) -> std::optional<ChildFigures> {
    auto session = eips::Session::open({kDeviceIp, eips::kEncapPort}, 2000ms, error);
    if (!session) return std::nullopt;
    eips::IoOptions o;
    o.kind = eips::IoKind::kExclusiveOwner;
    o.path.config = kConfigAssembly;
    o.path.consumed = kOutputAssembly;
    o.path.produced = kInputAssembly;
    o.o2t_size = dev.output_size;
    o.t2o_size = dev.input_size;
    o.o2t_rpi_us = rpi_us;
    o.t2o_rpi_us = rpi_us;
    o.end_on_silence = true;
    eips::ForwardOpenReply reply;
    std::optional<eips::IoConnection> conn = eips::IoConnection::open(*session, o, &reply, error);
    if (!conn) {
      if (error->empty())
        *error = "Forward_Open refused: " + eips::general_status_text(reply.general_status) + ", extended status " +
                 std::to_string(reply.extended_status);
      return std::nullopt;
    }
    // When the device times the connection out (after a stall longer than
    // the time-out on either side), the scanner opens a new one, as a PLC
    // does, and the run goes on to its end on that one.
    const auto end = std::chrono::steady_clock::now() + duration;
    eips::IoStats st;
    uint64_t reopened = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      eips::IoStats segment = conn->exchange(left);
      const bool silent = segment.target_silent;
      add_segment(st, std::move(segment));
      if (!silent) break;
      conn.reset();  // its socket holds the I/O port
      while (!conn && std::chrono::steady_clock::now() < end) {
        std::string open_error;
        conn = eips::IoConnection::open(*session, o, &reply, &open_error);
        if (!conn) std::this_thread::sleep_for(std::chrono::microseconds(rpi_us));
      }
      if (!conn) break;
      ++reopened;
    }
    std::string close_error;
    auto closed = conn ? conn->close(*session, &close_error) : std::nullopt;
    ChildFigures f;
    f.counts.resize(kIoCounts);
    f.counts[kSent] = st.sent;
    f.counts[kSendErrors] = st.send_errors;
    f.counts[kReceived] = st.received;
    f.counts[kInvalid] = st.invalid;
    f.counts[kDuplicates] = st.duplicates;
    f.counts[kMissed] = st.missed;
    f.counts[kTimeouts] = st.timeouts;
    f.counts[kO2tApi] = reply.o2t_api_us;
    f.counts[kT2oApi] = reply.t2o_api_us;
    f.counts[kReopened] = reopened;
    f.counts[kClosed] = closed && closed->ok ? 1 : 0;
    f.counts[kInputsMatch] = st.last_input == input_data() ? 1 : 0;
    // RPI slots between the first production and the last that passed
    // without one (on the arrival-time grid). A slot the stack woke too late
    // for is skipped without using up a sequence number, so it is not in
    // `missed`.
    f.counts[kEmptySlots] = st.empty_slots;
    f.counts[kO2tSkipped] = st.o2t_skipped;
    f.counts[kO2tMaxGap] = st.o2t_max_gap_us;
    f.counts[kIntervals] = st.intervals_us.size();
    f.samples = st.lateness_us;
    f.samples.insert(f.samples.end(), st.intervals_us.begin(), st.intervals_us.end());
    return f;
  };

  const size_t timed_out_before = log_lines_with(core, "Connection TIMED OUT event");
  const UdpCounters before = udp_counters();
  // The timer runs beside the exchange for as long, on the core thread's CPU.
  TimerRun timer;
  timer.lateness_us.reserve(static_cast<size_t>(duration.count()) * 1000 / rpi_us + 1);
  std::thread t(timer_thread, uint64_t{rpi_us} * 1000, static_cast<uint64_t>(duration.count()) * 1'000'000ull,
                at.device_cpu, &timer);
  const ChildRun run = run_scanner(peer_ns, at.scanner_cpu, body, duration + 30s);
  t.join();
  const UdpCounters after = udp_counters();
  const size_t timed_out = log_lines_with(core, "Connection TIMED OUT event") - timed_out_before;
  if (!run.ok) {
    fail("the scanner cannot run against the core: " + run.error);
    return {};
  }
  const std::vector<uint64_t>& c = run.figures.counts;
  if (c.size() != kIoCounts || c[kReceived] == 0 || c[kIntervals] >= run.figures.samples.size() ||
      timer.lateness_us.empty()) {
    fail("no production at all (productions " + std::to_string(c.size() == kIoCounts ? c[kReceived] : 0) + ")");
    return {};
  }
  const auto split = run.figures.samples.end() - static_cast<std::ptrdiff_t>(c[kIntervals]);
  const vexa::bench::Stats core_s = vexa::bench::stats_of(std::vector<double>(run.figures.samples.begin(), split));
  const vexa::bench::Stats interval_s = vexa::bench::stats_of(std::vector<double>(split, run.figures.samples.end()));
  const vexa::bench::Stats timer_s = vexa::bench::stats_of(timer.lateness_us);
  std::printf("APIs granted: O->T %llu us, T->O %llu us\n", static_cast<unsigned long long>(c[kO2tApi]),
              static_cast<unsigned long long>(c[kT2oApi]));
  vexa::bench::print_stats(timer.fifo ? "baseline: timer lateness (SCHED_FIFO)" : "baseline: timer lateness (normal)",
                           timer_s);
  vexa::bench::print_stats("vexa-core T->O lateness (at the scanner)", core_s);
  vexa::bench::print_stats("vexa-core T->O interval (at the scanner)", interval_s);
  std::printf("   scanner: O->T sent %llu (send errors %llu); T->O productions %llu, missed %llu, time-outs %llu, "
              "duplicates %llu, invalid %llu; RPI slots without a production %llu; inputs %s; Forward_Close %s\n",
              static_cast<unsigned long long>(c[kSent]), static_cast<unsigned long long>(c[kSendErrors]),
              static_cast<unsigned long long>(c[kReceived]), static_cast<unsigned long long>(c[kMissed]),
              static_cast<unsigned long long>(c[kTimeouts]), static_cast<unsigned long long>(c[kDuplicates]),
              static_cast<unsigned long long>(c[kInvalid]), static_cast<unsigned long long>(c[kEmptySlots]),
              c[kInputsMatch] ? "as set by the host" : "NOT as set by the host", c[kClosed] ? "ok" : "FAILED");
  std::printf("   scanner's own O->T: longest gap between sends %.1f ms, slots it left out %llu "
              "(a gap over the time-out of %.0f ms times the connection out rightly); connections reopened "
              "after a device time-out %llu\n",
              static_cast<double>(c[kO2tMaxGap]) / 1000.0, static_cast<unsigned long long>(c[kO2tSkipped]),
              4.0 * rpi_us / 1000.0, static_cast<unsigned long long>(c[kReopened]));
  const double expected = static_cast<double>(duration.count()) * 1000.0 / rpi_us;
  std::printf("   expected about %.0f datagrams each way\n", expected);
  double device_missed = -1, delivered = -1, drops = -1;
  if (before.ok && after.ok) {
    // Every UDP datagram the namespace took in the window; during the
    // exchange that is the scanner's O->T traffic (and its Forward_Close
    // travels on TCP).
    delivered = static_cast<double>(after.in_datagrams - before.in_datagrams);
    drops = static_cast<double>((after.io_socket_drops - before.io_socket_drops) +
                                (after.rcvbuf_errors - before.rcvbuf_errors) + (after.in_errors - before.in_errors));
    device_missed = std::max(0.0, static_cast<double>(c[kSent]) - delivered) + drops;
    std::printf("   device: UDP datagrams taken %.0f, dropped %.0f -> O->T missed %.0f; "
                "\"Connection TIMED OUT event\" lines %zu\n",
                delivered, drops, device_missed, timed_out);
  } else {
    std::printf("   device: UDP counters unreadable; \"Connection TIMED OUT event\" lines %zu\n", timed_out);
  }
  std::printf("   target: no missed consumptions%s; p99 lateness %.0f us%s\n",
              device_missed == 0 && timed_out == 0 ? " (met)" : " (NOT met)",
              core_s.p99, rpi_us == 2000 ? (core_s.p99 < 1000 ? " < 1 ms (met)" : " >= 1 ms (NOT met)") : "");

  const std::string k = "enip_veth_" + rpi_name + "_" + at.name;
  vexa::bench::result_stats(k + "_timer_lateness", timer_s);
  vexa::bench::result_stats(k + "_core_lateness", core_s);
  result(k + "_core_productions", static_cast<double>(c[kReceived]), "datagrams", 0);
  result(k + "_core_productions_expected", expected, "datagrams", 0);
  vexa::bench::result_stats(k + "_core_interval", interval_s);
  result(k + "_core_missed_productions", static_cast<double>(c[kMissed]), "datagrams", 0);
  result(k + "_core_empty_slots", static_cast<double>(c[kEmptySlots]), "slots", 0);
  result(k + "_core_scanner_timeouts", static_cast<double>(c[kTimeouts]), "gaps", 0);
  result(k + "_scanner_reopened", static_cast<double>(c[kReopened]), "connections", 0);
  result(k + "_o2t_sent", static_cast<double>(c[kSent]), "datagrams", 0);
  result(k + "_o2t_scanner_max_gap", static_cast<double>(c[kO2tMaxGap]) / 1000.0, "ms", 1);
  result(k + "_o2t_scanner_skipped", static_cast<double>(c[kO2tSkipped]), "slots", 0);
  result(k + "_device_missed_consumptions", device_missed, "datagrams", 0);
  result(k + "_device_udp_drops", drops, "datagrams", 0);
  result(k + "_device_timed_out_events", static_cast<double>(timed_out), "lines", 0);
  result(k + "_p99_ratio", timer_s.p99 > 0 ? core_s.p99 / timer_s.p99 : 0, "x", 1);
  return {core_s.p99, timer_s.p99};
}

// ---------------------------------------------------------------------------
// Phase 2: explicit round trips.

ChildRun explicit_run(const std::string& peer_ns, uint16_t port, std::chrono::milliseconds duration, int cpu) {
  const ChildBody body = [&](std::string* error) -> std::optional<ChildFigures> {
    auto session = eips::Session::open({kDeviceIp, port}, 2000ms, error);
    if (!session) return std::nullopt;
    ChildFigures f;
    f.samples.reserve(200000);
    const uint64_t start = now_ns();
    const uint64_t end = start + static_cast<uint64_t>(duration.count()) * 1'000'000ull;
    uint64_t t = start;
    while (t < end) {
      auto r = session->get_attribute_single(eips::kClassIdentity, 1, 7, error);
      if (!r) return std::nullopt;
      if (!r->ok()) {
        *error = "Get_Attribute_Single: " + eips::general_status_text(r->general_status);
        return std::nullopt;
      }
      const uint64_t done = now_ns();
      f.samples.push_back(static_cast<uint32_t>(std::min<uint64_t>(done - t, UINT32_MAX)));
      t = done;
    }
    f.counts = {f.samples.size(), t - start};
    return f;
  };
  return run_scanner(peer_ns, cpu, body, duration + 30s);
}

void explicit_phase(const std::string& peer_ns, std::chrono::milliseconds duration, const Placement& at) {
  std::printf("\n-- Get_Attribute_Single (Identity product name) back to back for %.0f s over one session, %s\n",
              static_cast<double>(duration.count()) / 1000.0, at.label);
  const auto first_half = duration / 2;
  ChildRun echo = explicit_run(peer_ns, kEchoPort, first_half, at.scanner_cpu);
  if (!echo.ok) {
    fail("the scanner against the echo server cannot run: " + echo.error);
    return;
  }
  const ChildRun core = explicit_run(peer_ns, eips::kEncapPort, duration, at.scanner_cpu);
  if (!core.ok) {
    fail("the scanner against the core cannot run: " + core.error);
    return;
  }
  const ChildRun after = explicit_run(peer_ns, kEchoPort, duration - first_half, at.scanner_cpu);
  if (!after.ok) {
    fail("the scanner against the echo server cannot run: " + after.error);
    return;
  }
  auto rate = [](const ChildRun& r) {
    return r.figures.counts.size() == 2 && r.figures.counts[1] > 0
               ? static_cast<double>(r.figures.counts[0]) * 1e9 / static_cast<double>(r.figures.counts[1])
               : 0.0;
  };
  auto micros = [](const std::vector<uint32_t>& ns) {
    std::vector<double> us;
    us.reserve(ns.size());
    for (uint32_t v : ns) us.push_back(v / 1000.0);
    return us;
  };
  const double echo_rate = (rate(echo) + rate(after)) / 2;
  const double core_rate = rate(core);
  std::vector<double> echo_us = micros(echo.figures.samples);
  const std::vector<double> after_us = micros(after.figures.samples);
  echo_us.insert(echo_us.end(), after_us.begin(), after_us.end());
  const vexa::bench::Stats e = vexa::bench::stats_of(std::move(echo_us));
  const vexa::bench::Stats c = vexa::bench::stats_of(micros(core.figures.samples));
  vexa::bench::print_stats("baseline: TCP echo round trip", e);
  vexa::bench::print_stats("vexa-core Get_Attribute_Single", c);
  std::printf("round trips/s: echo %.0f, core %.0f (core/echo %.2f)\n", echo_rate, core_rate,
              echo_rate > 0 ? core_rate / echo_rate : 0);
  const std::string k = std::string("enip_veth_explicit_") + at.name;
  result(k + "_echo_rps", echo_rate, "1/s", 0);
  result(k + "_core_rps", core_rate, "1/s", 0);
  result(k + "_rps_ratio", echo_rate > 0 ? core_rate / echo_rate : 0, "x", 2);
  vexa::bench::result_stats(k + "_echo_rtt", e);
  vexa::bench::result_stats(k + "_core_rtt", c);
}

// ---------------------------------------------------------------------------
// Phase 3: idle cost from /proc: CPU time (utime + stime, all threads) and
// context switches (voluntary + nonvoluntary, all threads) of a process.

// ---------------------------------------------------------------------------
// Idle cost (bench/support/proc_cost.h).

void idle_phase(CoreProcess& core, std::chrono::milliseconds window) {
  std::printf("\n-- idle cost over %.1f s: core with the EtherNet/IP device active and no connection\n",
              static_cast<double>(window.count()) / 1000.0);
  std::this_thread::sleep_for(500ms);  // the last scanner's session has closed by now
  vexa::bench::compare_idle(core.pid(), window, 10'000'000, "enip_idle", "100 Hz timer loop",
                            "vexa-core, EtherNet/IP idle");
}

// ---------------------------------------------------------------------------
// The busy host: its own thread, on the connection that configured the core.

class BusyHost {
 public:
  explicit BusyHost(vexa::host::Client& client) : client_(client) {}
  ~BusyHost() { stop(); }

  bool start() {
    const auto mask = client_.set_event_mask(0x1F);
    if (!mask || *mask != 0 || !client_.get_events()) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t cycles() const { return cycles_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void loop() {
    Bytes inputs = input_data();
    inputs.push_back(1);
    uint64_t seen = client_.notification_count();
    while (!stop_.load()) {
      if (!client_.wait_notifications(seen + 1, 100ms)) continue;
      seen = client_.notification_count();
      const auto events = client_.get_events();
      if (!events) break;
      if ((events->events & 0x02) && !client_.set_inputs(inputs)) break;
      if ((events->events & 0x01) && !client_.get_outputs()) break;
      cycles_.fetch_add(1);
    }
    failed_.store(!stop_.load());
  }

  vexa::host::Client& client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> cycles_{0};
};

// One core binary at RPI 2 ms with the busy host; nullopt when it cannot run.
std::optional<LatenessP99> busy_host_run(const Settings& s, const std::string& peer, const std::string& binary,
                                         const std::string& name, const Placement& at) {
  std::printf("\n== %s: %s\n", name.c_str(), binary.c_str());
  const uint16_t rpc_port = vexa::bench::free_port();
  CoreProcess core({.args = {kDeviceIf},
                    .env = {{"VEXA_RPC_PORT", std::to_string(rpc_port)}, {"VEXA_RPC_ADDRESS", "127.0.0.1"}},
                    .binary = binary,
                    .clear_vexa_env = true,
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_enip_veth."});
  if (rpc_port == 0 || !core.started() || !core.wait_listening_unprobed(5000ms)) {
    fail("cannot start the core " + binary);
    return std::nullopt;
  }
  vexa::host::Client client;
  std::string problem = client.connect("127.0.0.1", rpc_port, 2000ms) ? bring_up(client) : "cannot connect";
  std::optional<DeviceFacts> dev;
  if (problem.empty()) dev = ask_device(&problem);
  if (!dev) {
    fail("cannot configure the core " + binary + ": " + problem);
    vexa::bench::stop_and_report_exit(core);
    return std::nullopt;
  }
  for (int tid : vexa::test::thread_ids_named("ethernet_ip", core.pid())) vexa::bench::pin_thread(tid, at.device_cpu);
  BusyHost host(client);
  if (!host.start()) {
    fail("the busy host cannot set its event mask");
    vexa::bench::stop_and_report_exit(core);
    return std::nullopt;
  }
  const LatenessP99 p99 = production_phase(core, peer, *dev, 2000, s.io_run, "rpi2ms_busy_host_" + name, at);
  host.stop();
  const double seconds = static_cast<double>(s.io_run.count()) / 1000.0;
  std::printf("   busy host: %llu cycles answered (%.0f /s)%s\n", static_cast<unsigned long long>(host.cycles()),
              static_cast<double>(host.cycles()) / seconds, host.failed() ? ", then a call FAILED" : "");
  result("enip_veth_rpi2ms_busy_host_" + name + "_host_cycles", static_cast<double>(host.cycles()) / seconds,
         "per_s", 0);
  client.disconnect();
  vexa::bench::stop_and_report_exit(core);
  return p99;
}

// This build's core and the other one in turns, twice each.
void busy_host_comparison(const Settings& s, const std::string& peer) {
  const Placement at = ::sysconf(_SC_NPROCESSORS_ONLN) >= 2
                           ? Placement{"two_cpus", "scanner on CPU 0, device side on CPU 1", 0, 1}
                           : Placement{"one_cpu", "scanner and device side on CPU 0", 0, 0};
  std::vector<double> ratio[2];
  std::vector<double> core_p99[2];
  for (int round = 0; round < 2 && !vexa::bench::failed(); ++round) {
    for (int which = 0; which < 2 && !vexa::bench::failed(); ++which) {
      const std::string name = std::string(which == 0 ? "this" : "other") + std::to_string(round + 1);
      const auto p99 = busy_host_run(s, peer, which == 0 ? s.core_path : s.busy_against, name, at);
      if (!p99) return;
      core_p99[which].push_back(p99->core_us);
      ratio[which].push_back(p99->timer_us > 0 ? p99->core_us / p99->timer_us : 0);
    }
  }
  std::printf("\n== RPI 2 ms T->O lateness p99 with a busy host (%s)\n", at.label);
  for (int which = 0; which < 2; ++which) {
    const char* who = which == 0 ? "this core " : "other core";
    std::printf("%s: p99 %.0f / %.0f us, vs the timer baseline of the same run %.2f / %.2f x\n", who,
                core_p99[which][0], core_p99[which][1], ratio[which][0], ratio[which][1]);
    const std::string k = std::string("enip_veth_rpi2ms_busy_host_") + (which == 0 ? "this" : "other");
    result(k + "_p99_mean", (core_p99[which][0] + core_p99[which][1]) / 2, "us", 0);
    result(k + "_p99_ratio_mean", (ratio[which][0] + ratio[which][1]) / 2, "x", 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // --busy-host-against PATH is this benchmark's own; the rest are common.
  std::vector<char*> common{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy-host-against") == 0 && i + 1 < argc) {
      s.busy_against = argv[++i];
    } else {
      common.push_back(argv[i]);
    }
  }
  if (!vexa::bench::parse_core_bench_args(static_cast<int>(common.size()), common.data(), &s.quick, &s.core_path))
    return 2;
  if (s.quick) {
    s.io_run = 1000ms;
    s.explicit_run = 1000ms;
    s.idle_window = 1000ms;
  }
  const char* peer = vexa::bench::peer_namespace();
  if (peer == nullptr) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("EtherNet/IP adapter of vexa-core over a veth pair%s\n", s.quick ? " (quick)" : "");
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (!s.busy_against.empty()) {
    busy_host_comparison(s, peer);
    return vexa::bench::failed() ? 1 : 0;
  }

  const uint16_t rpc_port = vexa::bench::free_port();
  CoreProcess core({.args = {kDeviceIf},
                    .env = {{"VEXA_RPC_PORT", std::to_string(rpc_port)}, {"VEXA_RPC_ADDRESS", "127.0.0.1"}},
                    .binary = s.core_path,
                    .clear_vexa_env = true,
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_enip_veth."});
  if (rpc_port == 0 || !core.started() || !core.wait_listening_unprobed(5000ms)) {
    fail("cannot start the core");
    return 1;
  }
  {
    vexa::host::Client client;
    std::string problem =
        client.connect("127.0.0.1", rpc_port, 2000ms) ? bring_up(client) : "cannot connect to the core";
    std::optional<DeviceFacts> dev;
    if (problem.empty()) {
      dev = ask_device(&problem);
      if (!dev && problem.empty()) problem = "the stack does not answer on 44818";
    }
    if (!problem.empty()) {
      fail("cannot configure the core: " + problem + "\n" + core.log());
      vexa::bench::stop_and_report_exit(core);
      return 1;
    }
    std::printf("device: product name \"%s\", input assembly %u bytes, output assembly %u bytes, "
                "Get_Attribute_Single reply %zu bytes\n",
                dev->product_name.c_str(), unsigned{dev->input_size}, unsigned{dev->output_size},
                dev->name_reply.size());
    for (int tid : vexa::test::thread_ids_named("ethernet_ip", core.pid())) {
      const int policy = ::sched_getscheduler(tid);
      std::printf("core thread ethernet_ip: %s\n", policy == SCHED_FIFO ? "SCHED_FIFO"
                                                  : policy == SCHED_RR   ? "SCHED_RR"
                                                                         : "normal scheduling (SCHED_OTHER)");
    }
    EchoServer echo(dev->name_reply);
    if (!echo.start()) {
      fail("cannot start the echo server on 192.0.2.10");
    } else {
      std::vector<Placement> placements = {{"one_cpu", "scanner and device side on CPU 0", 0, 0}};
      if (::sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        placements.push_back({"two_cpus", "scanner on CPU 0, device side on CPU 1", 0, 1});
      } else {
        std::printf("one CPU online: the two-CPU placement is left out\n");
      }
      for (const Placement& at : placements) {
        if (vexa::bench::failed()) break;
        if (!pin_device_side(core.pid(), echo, at.device_cpu)) {
          fail(std::string("cannot pin ethernet_ip and the echo thread: ") + at.label);
          break;
        }
        production_phase(core, peer, *dev, 10000, s.io_run, "rpi10ms", at);
        if (!vexa::bench::failed()) production_phase(core, peer, *dev, 2000, s.io_run, "rpi2ms", at);
        if (!vexa::bench::failed()) explicit_phase(peer, s.explicit_run, at);
      }
      pin_device_side(core.pid(), echo, -1);
    }
    if (!vexa::bench::failed()) idle_phase(core, s.idle_window);
    if (::getloadavg(load, 3) == 3) std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("\n");
    vexa::bench::stop_and_report_exit(core);
  }
  return vexa::bench::failed() ? 1 : 0;
}
