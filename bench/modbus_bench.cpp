// bench_modbus: the Modbus adapter of the real vexa-core against a reference
// Modbus server built on libmodbus, measured in one run.
//
//  1. Requests per second of Read Holding Registers (10 registers: the
//     output signals, and again the input signals, whose read also asks the
//     host for fresh inputs) and of Write Multiple Registers (10 registers),
//     issued back to back by one libmodbus client over 127.0.0.1, against
//       - vexa-core (the real process, configured over the host link with a
//         Modbus device of 20 holding registers: 10 UINT16 inputs, then 10
//         UINT16 outputs; a host stays connected), and
//       - the reference: a child process of this program serving a mapping
//         of the same 20 holding registers with modbus_receive /
//         modbus_reply (the baseline of the ratio, target >= 1.25): like the
//         core, a server in a process of its own, and
//       - the same reference as a thread of this program, printed for
//         information: a client and a server in one process wake each other
//         more cheaply than across processes, which no separate server gets.
//     All three run in short rounds in rotating order; each figure is the
//     median of the rounds, and each ratio vexa / reference is the median
//     of the rounds' ratios. The reference asks for the same scheduling as
//     the core's tMbSlave (SCHED_FIFO 15 where permitted). The client and
//     the three servers are pinned alike, once all on CPU 0 and once the
//     servers on CPU 1 (on a machine with two CPUs or more), each placement
//     with figures of its own.
//  2. Exception answers: the round-trip time of requests answered with an
//     exception (and a few other odd frames), sent on a raw socket; the
//     maximum for vexa-core (should stay under 1 ms) and, for a couple of
//     kinds, for the reference, whose answer to some of them waits for its
//     500 ms time-out.
//  3. The delay from a master's register write (just before the request is
//     sent) to the host's notification of new outputs: median and p99.
//
// Every figure is printed once for people and once as a line
// "RESULT name=value unit". The exit status is non-zero only when a phase
// could not run, never because of a figure.
//
// The core announces its Modbus service over mDNS (multicast): run the
// benchmark inside a network namespace of its own, as its smoke test does:
//   scripts/netns-run build/bench/bench_modbus
//
// Usage: bench_modbus [--quick] [--core PATH]

#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "tests/support/threads.h"

#ifndef VEXA_CORE_BINARY
#error "VEXA_CORE_BINARY must name the vexa-core binary"
#endif

namespace {

using namespace std::chrono_literals;
using vexa::bench::CoreProcess;
using vexa::bench::fail;
using vexa::bench::free_port;
using vexa::bench::result;
using Bytes = std::vector<uint8_t>;

constexpr int kSignals = 10;            // inputs, then outputs: 20 registers
constexpr int kRegisters = 2 * kSignals;
constexpr int kReadAddress = 0;          // the inputs
constexpr int kWriteAddress = kSignals;  // the outputs
constexpr int kQuantity = 10;

struct Settings {
  bool quick = false;
  std::string core_path = VEXA_CORE_BINARY;
  int rounds = 10;
  int requests_per_round = 2000;
  int exception_repeats = 200;
  int notify_samples = 2000;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The reference server: libmodbus serving a mapping, one client at a time.

// Serves one client after the other on `listen_fd` until accept fails.
void serve_reference(modbus_t* ctx, int listen_fd, modbus_mapping_t* mapping) {
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  for (;;) {
    int fd = listen_fd;
    const int client = modbus_tcp_accept(ctx, &fd);
    if (client < 0) return;
    // As the core's server does: no Nagle delay on answers.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      const int rc = modbus_receive(ctx, query.data());
      if (rc > 0) {
        modbus_reply(ctx, query.data(), rc, mapping);
      } else if (rc == -1) {
        break;  // the client left (or sent what libmodbus cannot take)
      }
    }
    modbus_close(ctx);
  }
}

bool set_fifo_15(pthread_t thread) {
  sched_param p{};
  p.sched_priority = 15;
  return pthread_setschedparam(thread, SCHED_FIFO, &p) == 0;
}

// The reference as a child process of its own (the baseline: it pays for the
// same process boundary as the core), or as a thread of this program. Either
// runs SCHED_FIFO 15 where permitted, as the platform layer runs tMbSlave.
class ReferenceServer {
 public:
  explicit ReferenceServer(bool own_process) : own_process_(own_process) {}
  ~ReferenceServer() { stop(); }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  bool start() {
    port_ = free_port();
    if (port_ == 0) return false;
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
    if (ctx_ == nullptr || mapping_ == nullptr) return false;
    listen_fd_ = modbus_tcp_listen(ctx_, 1);
    if (listen_fd_ < 0) return false;
    if (own_process_) {
      std::fflush(nullptr);
      pid_ = ::fork();
      if (pid_ < 0) return false;
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        set_fifo_15(pthread_self());
        serve_reference(ctx_, listen_fd_, mapping_);
        ::_exit(0);
      }
      realtime_ = true;  // asked for in the child; see the thread's answer below
      ::close(listen_fd_);
      listen_fd_ = -1;
      return true;
    }
    thread_ = std::thread([this] {
      thread_tid_.store(static_cast<pid_t>(::gettid()));
      serve_reference(ctx_, listen_fd_, mapping_);
    });
    while (thread_tid_.load() == 0) std::this_thread::yield();  // set first thing by the thread
    realtime_ = set_fifo_15(thread_.native_handle());
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (ctx_ != nullptr) modbus_free(ctx_);
    ctx_ = nullptr;
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    mapping_ = nullptr;
  }
  uint16_t port() const { return port_; }
  bool realtime() const { return realtime_; }
  pid_t pid() const { return pid_; }
  // The serving thread's id (its process's, for the reference process).
  pid_t thread_id() const { return own_process_ ? pid_ : thread_tid_.load(); }

 private:
  const bool own_process_;
  uint16_t port_ = 0;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listen_fd_ = -1;
  std::thread thread_;
  pid_t pid_ = -1;
  std::atomic<pid_t> thread_tid_{0};
  bool realtime_ = false;
};

// ---------------------------------------------------------------------------
// The client: libmodbus for the rates, a raw socket for odd frames.

class Master {
 public:
  explicit Master(uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_ != nullptr) modbus_set_response_timeout(ctx_, 2, 0);
  }
  ~Master() {
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  bool connect() {
    return ctx_ != nullptr && vexa::test::poll_until(5000ms, [&] { return modbus_connect(ctx_) == 0; });
  }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_;
};

class RawSocket {
 public:
  explicit RawSocket(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return;
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends `frame` and reads one whole answer (header, then its length)
  // within `timeout`; the answer, or nullopt.
  std::optional<Bytes> transact(const Bytes& frame, std::chrono::milliseconds timeout) {
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes answer(7);
    if (!read_exactly(answer.data(), 7, deadline)) return std::nullopt;
    const size_t len = (size_t{answer[4]} << 8) | answer[5];
    if (len < 1 || len > 254) return std::nullopt;
    answer.resize(6 + len);
    if (!read_exactly(answer.data() + 7, len - 1, deadline)) return std::nullopt;
    return answer;
  }

 private:
  bool read_exactly(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

Bytes adu(uint16_t tid, const Bytes& pdu) {
  Bytes f(7 + pdu.size());
  f[0] = static_cast<uint8_t>(tid >> 8);
  f[1] = static_cast<uint8_t>(tid);
  f[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
  f[5] = static_cast<uint8_t>(pdu.size() + 1);
  f[6] = 1;
  std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
  return f;
}

// ---------------------------------------------------------------------------
// Phase 1: request rates.

// The requests measured. A read of input-signal registers also asks the
// host for fresh inputs (one notification to the host when it has fetched
// the last one), which the reference has no counterpart of; a read of
// output-signal registers is the server's path alone.
struct RequestKind {
  const char* name;   // RESULT names
  const char* label;  // for people
  bool write;
  int address;
};
constexpr RequestKind kRequestKinds[] = {
    {"read_holding", "Read Holding (outputs)", false, kWriteAddress},
    {"read_holding_inputs", "Read Holding (inputs)", false, kReadAddress},
    {"write_multiple", "Write Multiple", true, kWriteAddress},
};

// Requests per second of `count` back-to-back requests; nullopt on a failure.
std::optional<double> rate(modbus_t* ctx, const RequestKind& kind, int count) {
  uint16_t regs[kQuantity] = {};
  const double t0 = now_us();
  for (int i = 0; i < count; ++i) {
    int rc;
    if (kind.write) {
      for (uint16_t& r : regs) r = static_cast<uint16_t>(i);
      rc = modbus_write_registers(ctx, kind.address, kQuantity, regs);
    } else {
      rc = modbus_read_registers(ctx, kind.address, kQuantity, regs);
    }
    if (rc != kQuantity) return std::nullopt;
  }
  return count / ((now_us() - t0) / 1e6);
}

// Where the client and the servers run. A request and its answer each wake
// the other side: on one CPU that is a context switch, across two CPUs a
// wake-up of the other CPU, which costs far more on some machines (a
// virtual CPU brought out of idle). Left to the scheduler, each server lands
// where it happens to, and a ratio says more about that than about the
// servers; so the client and all three servers are pinned alike, once on one
// CPU and once on two.
struct Placement {
  const char* name;   // RESULT names
  const char* label;  // for people
  int client_cpu;
  int server_cpu;
};

// Pins this thread, the core's tMbSlave, the reference process and the
// reference thread; cpu -1 lets them run anywhere again.
bool place(const Placement& at, pid_t core_pid, ReferenceServer& reference, ReferenceServer& forked) {
  bool ok = vexa::bench::pin_thread(0, at.client_cpu);
  std::vector<int> slaves;
  vexa::test::eventually([&] {  // the thread names itself once it runs
    slaves = vexa::test::thread_ids_named("tMbSlave", core_pid);
    return !slaves.empty();
  });
  ok = ok && !slaves.empty();
  for (int tid : slaves) ok = vexa::bench::pin_thread(tid, at.server_cpu) && ok;
  ok = vexa::bench::pin_thread(forked.pid(), at.server_cpu) && ok;
  ok = vexa::bench::pin_thread(reference.thread_id(), at.server_cpu) && ok;
  return ok;
}

void rates_phase(const Settings& s, uint16_t core_port, pid_t core_pid, ReferenceServer& reference,
                 ReferenceServer& forked) {
  std::printf("\n== 1. Requests per second, %d registers, %d rounds of %d requests per placement ==\n", kQuantity,
              s.rounds, s.requests_per_round);
  std::printf("reference thread SCHED_FIFO: %s\n", reference.realtime() ? "yes" : "no (not permitted)");
  Master core(core_port);
  Master ref(reference.port());
  Master proc(forked.port());
  if (!core.connect() || !ref.connect() || !proc.connect()) {
    fail("a master cannot connect");
    return;
  }
  std::vector<Placement> placements = {{"one_cpu", "client and servers on CPU 0", 0, 0}};
  if (::sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
    placements.push_back({"two_cpus", "client on CPU 0, servers on CPU 1", 0, 1});
  } else {
    std::printf("one CPU online: the two-CPU placement is left out\n");
  }
  Master* const servers[3] = {&core, &ref, &proc};
  for (const Placement& at : placements) {
    if (!place(at, core_pid, reference, forked)) {
      fail(std::string("cannot pin the client and the servers: ") + at.label);
      return;
    }
    std::printf("-- %s\n", at.label);
    for (const RequestKind& kind : kRequestKinds) {
      const std::string name = std::string(kind.name) + "_" + at.name;
      std::vector<double> rates[3], ratios, process_ratios;
      for (Master* m : servers) {
        if (!rate(m->ctx(), kind, 100)) {  // warm-up
          fail(name + ": a request failed in the warm-up");
          return;
        }
      }
      // Rounds in rotating order, so that drift and bursts of load on the
      // machine hit all three alike.
      for (int r = 0; r < s.rounds; ++r) {
        double got[3] = {};
        for (int k = 0; k < 3; ++k) {
          const int which = (r + k) % 3;
          const std::optional<double> v = rate(servers[which]->ctx(), kind, s.requests_per_round);
          if (!v) {
            fail(name + ": a request failed");
            return;
          }
          got[which] = *v;
        }
        for (int k = 0; k < 3; ++k) rates[k].push_back(got[k]);
        ratios.push_back(got[0] / got[1]);
        process_ratios.push_back(got[0] / got[2]);
      }
      const double c = vexa::bench::median(rates[0]);
      const double f = vexa::bench::median(rates[1]);
      const double p = vexa::bench::median(rates[2]);
      const double ratio = vexa::bench::median(ratios);
      const double process_ratio = vexa::bench::median(process_ratios);
      std::printf("%-22s vexa-core %8.0f req/s | libmodbus reference process %8.0f req/s, ratio %.3f (target >= 1.25)"
                  " | reference thread %8.0f req/s, ratio %.3f\n",
                  kind.label, c, p, process_ratio, f, ratio);
      result("core_" + name + "_rate", c, "req/s", 0);
      result("reference_" + name + "_rate", p, "req/s", 0);
      result("reference_thread_" + name + "_rate", f, "req/s", 0);
      result(name + "_ratio", process_ratio, "ratio", 3);
      result(name + "_thread_ratio", ratio, "ratio", 3);
    }
  }
  place({"anywhere", "anywhere", -1, -1}, core_pid, reference, forked);
}

// ---------------------------------------------------------------------------
// Phase 2: exception answers.

struct OddFrame {
  const char* name;
  Bytes pdu;
  Bytes answer;  // the expected answer PDU
};

const std::vector<OddFrame>& odd_frames() {
  static const std::vector<OddFrame> frames = {
      {"read_quantity_0", {0x03, 0x00, 0x00, 0x00, 0x00}, {0x83, 0x03}},
      {"read_quantity_126", {0x03, 0x00, 0x00, 0x00, 0x7E}, {0x83, 0x03}},
      {"read_past_end", {0x03, 0x00, 0x01, 0x00, kRegisters}, {0x83, 0x02}},
      {"write_coil_0x1234", {0x05, 0x00, 0x00, 0x12, 0x34}, {0x85, 0x03}},
      {"diagnostics_sub_1", {0x08, 0x00, 0x01, 0x00, 0x00}, {0x88, 0x01}},
      {"function_0x2B", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
      {"function_0x07", {0x07}, {0x87, 0x01}},
      {"write_one_byte_too_many", {0x10, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x11, 0x22}, {0x90, 0x03}},
  };
  return frames;
}

// Round-trip times in us of `repeats` frames of one kind on one connection;
// `answered` counts the answers that matched.
std::vector<double> time_frames(uint16_t port, const OddFrame& f, int repeats, std::chrono::milliseconds timeout,
                                int& answered) {
  std::vector<double> times;
  RawSocket c(port);
  if (!c.ok()) return times;
  for (int i = 0; i < repeats; ++i) {
    const auto tid = static_cast<uint16_t>(0x4000 + i);
    const double t0 = now_us();
    auto answer = c.transact(adu(tid, f.pdu), timeout);
    times.push_back(now_us() - t0);
    if (!answer) break;  // the connection is in an unknown state now
    if (*answer == adu(tid, f.answer)) ++answered;
  }
  return times;
}

void exceptions_phase(const Settings& s, uint16_t core_port, uint16_t reference_port) {
  std::printf("\n== 2. Exception answers: round trip on a raw socket, %d each ==\n", s.exception_repeats);
  double worst = 0;
  for (const OddFrame& f : odd_frames()) {
    int answered = 0;
    std::vector<double> t = time_frames(core_port, f, s.exception_repeats, 2000ms, answered);
    const vexa::bench::Stats st = vexa::bench::stats_of(t);
    std::printf("vexa-core  %-24s answered %3d/%d  median %7.1f us  max %8.1f us\n", f.name, answered,
                s.exception_repeats, st.median, st.max);
    if (answered != s.exception_repeats) fail(std::string("vexa-core did not answer ") + f.name + " as expected");
    worst = std::max(worst, st.max);
    result(std::string("core_exception_") + f.name + "_max", st.max, "us");
  }
  std::printf("vexa-core  worst exception answer: %.1f us (should stay under 1000 us)\n", worst);
  result("core_exception_max", worst, "us");

  // The reference: two kinds that libmodbus answers only after its own
  // time-out, and one it answers at once, three of each (each stall costs
  // half a second).
  for (const char* name : {"function_0x2B", "write_one_byte_too_many", "read_quantity_0"}) {
    const auto it = std::find_if(odd_frames().begin(), odd_frames().end(),
                                 [&](const OddFrame& f) { return std::strcmp(f.name, name) == 0; });
    int answered = 0;
    std::vector<double> t = time_frames(reference_port, *it, 3, 2000ms, answered);
    const vexa::bench::Stats st = vexa::bench::stats_of(t);
    std::printf("reference  %-24s answered %d/3 as vexa does  max %8.1f us\n", name, answered, st.max);
    result(std::string("reference_exception_") + name + "_max", st.max, "us");
  }
}

// ---------------------------------------------------------------------------
// Phase 3: master write to the host's notification.

void notify_phase(const Settings& s, vexa::host::Client& client, uint16_t core_port) {
  std::printf("\n== 3. Master write to the host's notification of new outputs, %d samples ==\n", s.notify_samples);
  std::atomic<double> notified_at{0};
  client.set_notification_handler([&](uint32_t) { notified_at.store(now_us()); });
  if (client.set_event_mask(0x01) != 0) {
    fail("set_event_mask refused");
    return;
  }
  Master m(core_port);
  if (!m.connect()) {
    fail("the master cannot connect");
    return;
  }
  std::vector<double> delays;
  for (int i = 0; i < s.notify_samples; ++i) {
    if (!client.get_events()) {
      fail("get_events failed");
      break;
    }
    const uint64_t before = client.notification_count();
    const double t0 = now_us();
    if (modbus_write_register(m.ctx(), kWriteAddress, static_cast<uint16_t>(i)) != 1) {
      fail("a write failed");
      break;
    }
    if (!client.wait_notifications(before + 1, 2000ms)) {
      fail("a notification went missing");
      break;
    }
    delays.push_back(notified_at.load() - t0);
  }
  client.set_notification_handler(nullptr);
  client.set_event_mask(0);
  const vexa::bench::Stats st = vexa::bench::stats_of(delays);
  vexa::bench::print_stats("write -> notification", st);
  result("write_to_notification_median", st.median, "us");
  result("write_to_notification_p99", st.p99, "us");
}

// ---------------------------------------------------------------------------

std::string bring_up(vexa::host::Client& client, uint16_t modbus_port) {
  if (client.set_event_mask(0) != 0) return "set_event_mask";
  if (client.add_device({"bench", "SN-B", false, 1}) != 0) return "add_device";
  if (client.add_slot(0, {"io", kSignals * 16, kSignals * 16, kSignals, kSignals, 0}) != 0) return "add_slot";
  for (uint16_t i = 0; i < kSignals; ++i) {
    vx_signal_t sig;
    sig.name = "s" + std::to_string(i);
    sig.datatype = VX_DTYPE_UINT16;
    sig.bitlength = 16;
    sig.frame_offset = static_cast<uint16_t>(2 * i);
    if (client.add_input_signal(0, i, sig) != 0) return "add_input_signal";
    if (client.add_output_signal(0, i, sig) != 0) return "add_output_signal";
  }
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_MODBUS;
  bus.member = vx_modbus_config_t{1, modbus_port};
  if (client.add_bus_config(bus) != 0) return "add_bus_config";
  if (!client.activate_config()) return "activate_config";
  const bool configured = vexa::test::poll_until(5000ms, [&] {
    auto st = client.get_status();
    return st && (st->status & vexa::host::kStatusConfigured) != 0;
  });
  return configured ? "" : "the core did not become configured";
}

int run(const Settings& s) {
  // The reference process first, before this program has threads.
  ReferenceServer forked(true);
  if (!forked.start()) {
    fail("the reference process cannot start");
    return 1;
  }
  const uint16_t rpc_port = free_port();
  const uint16_t modbus_port = free_port();
  CoreProcess core({.args = {"lo"},
                    .env = {{"VEXA_RPC_PORT", std::to_string(rpc_port)}, {"VEXA_RPC_ADDRESS", "127.0.0.1"}},
                    .binary = s.core_path,
                    .clear_vexa_env = true,
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_modbus."});
  if (rpc_port == 0 || modbus_port == 0 || !core.started() || !core.wait_listening_unprobed(5000ms)) {
    fail("cannot start the core");
    return 1;
  }
  {
    vexa::host::Client client;
    std::string problem = client.connect("127.0.0.1", rpc_port, 2000ms) ? bring_up(client, modbus_port)
                                                                         : "cannot connect to the core";
    ReferenceServer reference(false);
    if (problem.empty() && !reference.start()) problem = "the reference server cannot start";
    if (!problem.empty()) {
      fail("bring-up: " + problem);
    } else {
      std::printf("vexa-core pid %d: Modbus on 127.0.0.1:%u (20 holding registers); reference on port %u\n",
                  static_cast<int>(core.pid()), modbus_port, reference.port());
      rates_phase(s, modbus_port, core.pid(), reference, forked);
      if (!vexa::bench::failed()) exceptions_phase(s, modbus_port, reference.port());
      if (!vexa::bench::failed()) notify_phase(s, client, modbus_port);
    }
    reference.stop();
    client.disconnect();
  }
  forked.stop();
  vexa::bench::stop_and_report_exit(core);
  return vexa::bench::failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      s.quick = true;
    } else if (arg == "--core" && i + 1 < argc) {
      s.core_path = argv[++i];
    } else {
      std::fprintf(stderr,
                   "Usage: bench_modbus [--quick] [--core PATH]\n"
                   "  --quick      shorten every phase (smoke run)\n"
                   "  --core PATH  the vexa-core binary (default: this build's)\n");
      return 2;
    }
  }
  if (s.quick) {
    s.rounds = 2;
    s.requests_per_round = 200;
    s.exception_repeats = 10;
    s.notify_samples = 50;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("bench_modbus%s\n", s.quick ? " (quick)" : "");
  return run(s);
}
