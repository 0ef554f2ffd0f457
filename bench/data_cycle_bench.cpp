// bench_data_cycle: the host's data cycle on the mock adapter, and the 4 ms
// tick that drives it, each figure set against a target or a baseline
// measured in the same run.
//
//  1. The real vexa-core process (started on a free VEXA_RPC_PORT, stopped
//     with SIGTERM by its pid). The host describes a device of 4 slots with
//     8 input and 8 output UINT16 signals each and one UINT16 parameter per
//     slot (input and output image 96 bytes each), activates it on the mock
//     adapter, sets the event mask 0x03 and answers every notification with
//     get_events -> set_inputs (the whole input image) -> get_outputs.
//     Reported: data cycles per second (a cycle that fetched
//     VX_EVENT_NEW_OUTPUTS serves one tick; ideal 250/s), the fraction of
//     ticks served, the host's time per cycle, the notification intervals
//     and where each tick's first notification lands on the 4 ms grid.
//     Then the three calls back to back without waiting, in rounds that
//     alternate with the baseline: the same exchanges (12 -> 20, 112, 12 ->
//     112 bytes) as a raw loopback TCP ping-pong between two threads.
//  2. The tick happens inside the core, where nothing can timestamp it
//     without changing the core; so its timing is taken here, with the
//     platform timer used exactly as the mock adapter uses it:
//     plat_timer_create(4000, ...) whose callback signals a plat_sem that a
//     priority-5 thread waits on. Callback times against the ideal absolute
//     schedule start + k * 4000 us give the period lateness; the waiting
//     thread's times add the hand-off to the mock's thread. For comparison
//     the callback also signals a second thread of priority 20 (the class
//     the core's server thread runs in). Baseline, run at the same time half
//     a period apart: a thread of the timer thread's priority class sleeping
//     with clock_nanosleep(TIMER_ABSTIME) and a timer slack of 1 ns.
//  3. Tick to host: the core's host link running inside this program
//     (vx::HostLink, the connection loop vexa-core runs, on a TCP transport)
//     with the model and the mock adapter. The
//     core's notifier is wrapped so that every raise that notifies the host
//     is timestamped just before vx_notify_events(); the host client's
//     handler timestamps the receipt and the notification's sequence number
//     pairs the two. Baseline, at the same time and half a period apart: a
//     raw one-way 12-byte write on loopback TCP from a thread of the mock's
//     priority class to a thread blocked in read().
//     Tick to host = phase 2's hand-off (timer callback -> mock thread) +
//     this phase's raise -> host. Phase 1's notification times at the host
//     show the same path end to end in the real process, as jitter only.
//
// The mock raises VX_EVENT_NEW_OUTPUTS and then VX_EVENT_INPUTS_REQUESTED;
// each raise that finds its event not pending notifies, so a host that
// fetched both gets two notifications per tick, and the second often finds
// nothing left to fetch. The figures count such cycles apart.
//
// Every figure is printed once for people and once as a line
// "RESULT name=value unit". The exit status is non-zero only when a phase
// could not run (the core does not start or configure, a call fails, a
// notification or a tick goes missing, the core does not exit with 0), never
// because of a figure.
//
// Usage: bench_data_cycle [--quick] [--core PATH]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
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
#include "model/vx_model.h"
#include "model/vx_print.h"
#include "platform/plat.h"
#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "app/core_service.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"
#include "rpc/tcp_transport.h"

#ifndef VEXA_CORE_BINARY
#define VEXA_CORE_BINARY "vexa-core"
#endif

namespace {

using namespace vexa::bench;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the platform's clock
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The device: 4 slots x (8 input + 8 output UINT16 signals, 1 UINT16
// parameter). Each image: 4 x 16 data bytes + 32 status bytes.
constexpr uint16_t kSlots = 4;
constexpr uint16_t kSignalsPerSlot = 8;
constexpr uint16_t kSignalBits = 16;
constexpr uint16_t kSlotDataBytes = kSignalsPerSlot * kSignalBits / 8;
constexpr size_t kDataBytes = size_t{kSlots} * kSlotDataBytes;
constexpr size_t kImageBytes = kDataBytes + size_t{kSlots} * kSignalsPerSlot;
constexpr uint8_t kMockOutputFill = 0x55;

constexpr uint32_t kCycleEvents = VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED;
constexpr uint32_t kTickUs = 4000;
constexpr int64_t kTickNs = int64_t{kTickUs} * 1000;
constexpr double kLatenessTargetUs = 500;  // the mock's period, p99

// Wire sizes of the cycle's frames (4-byte frame header, 8-byte message
// header, arguments): get_events 12 -> 20, set_inputs 112 (one-way),
// get_outputs 12 -> 112. The raw baseline moves the same bytes.
constexpr size_t kRequestBytes = 12;
constexpr size_t kEventsReplyBytes = 12 + 8;
constexpr size_t kImageFrameBytes = 12 + 4 + kImageBytes;
constexpr size_t kNotificationBytes = 12;

constexpr int kTimeCriticalPriority = 24;  // the platform timer thread's
constexpr int kMockPriority = 5;           // the mock adapter thread's
constexpr int kCriticalWaiterPriority = 20;  // the core_server thread's

struct Settings {
  bool quick = false;
  milliseconds cycle_run{5000};     // phase 1, host answers notifications
  milliseconds warmup{200};         // phase 1, before the back-to-back rounds
  milliseconds round{300};          // phase 1, one back-to-back round
  int rounds = 4;
  milliseconds timer_run{4000};     // phase 2
  milliseconds inproc_run{4000};    // phase 3
  std::string core_path = VEXA_CORE_BINARY;
};

// The figures that the closing summary sets against the targets.
struct Summary {
  std::optional<double> core_data_rate, core_served, core_offset_p99;
  std::optional<double> timer_p99, mock_p99, handoff_median, handoff_p99;
  std::optional<double> raise_to_host_median, raise_to_host_p99, raise_offset_p99;
} g_summary;

int64_t now_ns() { return duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double us_between(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e3; }

// Sleeps until the absolute CLOCK_MONOTONIC time `deadline_ns` (now_ns()'s scale).
void sleep_until_ns(int64_t deadline_ns) {
  const timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000), static_cast<long>(deadline_ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The in-process core logs and prints status lines; the report stays
// readable without. Lines the host must never cause are counted.
void quiet_log(uint8_t, const char*, ...) {}
std::atomic<int> g_inputs_length_errors{0};
void counting_print(const char* text) {
  if (std::strncmp(text, "Error - unexpected inputs frame length", 38) == 0) g_inputs_length_errors.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Distributions.

// Times of a 4 ms event stream set against the 4 ms grid. A time less than
// half a period after the previous kept one belongs to the same tick (the
// mock raises two events per tick, and each may notify) and is counted as
// extra. Each kept time gets the nearest tick number on a grid whose phase
// is the median phase of all kept times; its offset from that grid is how
// much later (or earlier) it came than the typical tick. Offsets beyond
// +-2 ms would fold; the interval figures show such cases.
struct GridFit {
  size_t kept = 0;
  size_t extra = 0;
  // Grid ticks between the first and the last without a kept time: their
  // notification came more than 2 ms after the typical time, or never.
  size_t missed = 0;
  std::vector<double> offsets_us;
  std::vector<double> intervals_us;
};

GridFit fit_grid(const std::vector<int64_t>& times_ns) {
  GridFit fit;
  std::vector<int64_t> kept;
  for (const int64_t t : times_ns) {
    if (!kept.empty() && t - kept.back() < kTickNs / 2) {
      ++fit.extra;
      continue;
    }
    if (!kept.empty()) fit.intervals_us.push_back(us_between(kept.back(), t));
    kept.push_back(t);
  }
  fit.kept = kept.size();
  if (kept.empty()) return fit;
  auto offsets_from = [&](int64_t ref, int64_t* last_k) {
    std::vector<int64_t> offsets;
    for (const int64_t t : kept) {
      const int64_t k = std::llround(static_cast<double>(t - ref) / kTickNs);
      offsets.push_back(t - ref - k * kTickNs);
      *last_k = k;
    }
    return offsets;
  };
  int64_t last_k = 0;
  std::vector<int64_t> first = offsets_from(kept.front(), &last_k);
  std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(first.size() / 2), first.end());
  const int64_t ref = kept.front() + first[first.size() / 2];
  int64_t first_k = std::llround(static_cast<double>(kept.front() - ref) / kTickNs);
  for (const int64_t o : offsets_from(ref, &last_k)) fit.offsets_us.push_back(static_cast<double>(o) / 1e3);
  fit.missed = static_cast<size_t>(std::max<int64_t>(0, last_k - first_k + 1 - static_cast<int64_t>(kept.size())));
  return fit;
}

// Timestamps written by one thread (a handler, a callback) and read by
// another afterwards: preallocated, so the writer never allocates and a
// reader sees every entry below the published count.
struct TimeLog {
  explicit TimeLog(size_t capacity) : ns(capacity, 0), tag(capacity, 0) {}
  void record(int64_t t, uint32_t value = 0) {
    const size_t i = count.load(std::memory_order_relaxed);
    if (i < ns.size()) {
      ns[i] = t;
      tag[i] = value;
    }
    count.store(i + 1, std::memory_order_release);
  }
  size_t size() const { return std::min(count.load(std::memory_order_acquire), ns.size()); }
  std::vector<int64_t> times() const { return {ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(size())}; }

  std::vector<int64_t> ns;
  std::vector<uint32_t> tag;
  std::atomic<size_t> count{0};
};

size_t capacity_for(milliseconds run) { return static_cast<size_t>(run.count()) / 2 + 2000; }

// ---------------------------------------------------------------------------
// Scheduling of threads, as /proc reports them.

const char* policy_name(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "OTHER";
    case SCHED_FIFO: return "FIFO";
    case SCHED_RR: return "RR";
    case SCHED_BATCH: return "BATCH";
    case SCHED_IDLE: return "IDLE";
    default: return "?";
  }
}

// "name(policy prio, nice n) ..." for every thread of `pid`.
std::string thread_schedule(pid_t pid) {
  std::string out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return "unreadable";
  std::vector<std::pair<int, std::string>> threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto stat = read_file(base + "/" + entry->d_name + "/stat");
    if (!stat) continue;
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string token; fields >> token && f.size() < 39;) f.push_back(token);
    if (f.size() < 39) continue;
    char text[96];
    const int policy = std::atoi(f[38].c_str());
    std::snprintf(text, sizeof(text), "%s(%s %s, nice %s)", stat->substr(open + 1, close - open - 1).c_str(),
                  policy_name(policy), f[37].c_str(), f[16].c_str());
    threads.emplace_back(std::atoi(entry->d_name), text);
  }
  ::closedir(dir);
  std::sort(threads.begin(), threads.end());
  for (const auto& [tid, text] : threads) out += (out.empty() ? "" : " ") + text;
  return out;
}

// The calling thread's scheduling and timer slack.
struct SelfSchedule {
  int policy = -1;
  int rt_priority = 0;
  int nice = 0;
  long slack_ns = -1;
};

SelfSchedule self_schedule() {
  SelfSchedule s;
  s.policy = sched_getscheduler(0);
  sched_param param{};
  if (sched_getparam(0, &param) == 0) s.rt_priority = param.sched_priority;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  s.slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return s;
}

std::string describe(const SelfSchedule& s) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s %d, nice %d, timer slack %ld ns", policy_name(s.policy), s.rt_priority, s.nice,
                s.slack_ns);
  return text;
}

// ---------------------------------------------------------------------------
// Loopback TCP between two threads of this program (the baselines).

bool read_exact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const uint8_t* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    const ssize_t w = ::write(fd, buf + put, n - put);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    put += static_cast<size_t>(w);
  }
  return true;
}

// The data cycle's exchanges as raw frames: a thread plays the core and
// answers get_events with 20 bytes, takes the 112-byte input frame, answers
// get_outputs with 112 bytes.
class RawCycle {
 public:
  ~RawCycle() { stop(); }

  bool start() {
    if (!vexa::bench::loopback_pair(&client_fd_, &server_fd_)) return false;
    server_ = std::thread([this] { serve(); });
    return true;
  }

  // Cycles completed within `duration`; nullopt when the exchange broke.
  std::optional<uint64_t> run(milliseconds duration, Clock::duration* elapsed) {
    uint8_t request[kRequestBytes]{};
    uint8_t events[kEventsReplyBytes];
    uint8_t image[kImageFrameBytes]{};
    uint64_t count = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    auto now = start;
    do {
      if (!write_exact(client_fd_, request, sizeof(request)) || !read_exact(client_fd_, events, sizeof(events)) ||
          !write_exact(client_fd_, image, sizeof(image)) || !write_exact(client_fd_, request, sizeof(request)) ||
          !read_exact(client_fd_, image, sizeof(image))) {
        return std::nullopt;
      }
      ++count;
      now = Clock::now();
    } while (now < end);
    *elapsed = now - start;
    return count;
  }

  void stop() {
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_WR);  // the serving thread reads the end
    if (server_.joinable()) server_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    if (server_fd_ >= 0) ::close(server_fd_);
    client_fd_ = server_fd_ = -1;
  }

 private:
  void serve() {
    uint8_t request[kRequestBytes];
    uint8_t events[kEventsReplyBytes]{};
    uint8_t image[kImageFrameBytes]{};
    // Ends when the client shuts its side, or after 5 s of silence.
    while (read_exact(server_fd_, request, sizeof(request)) && write_exact(server_fd_, events, sizeof(events)) &&
           read_exact(server_fd_, image, sizeof(image)) && read_exact(server_fd_, request, sizeof(request)) &&
           write_exact(server_fd_, image, sizeof(image))) {
    }
  }

  int client_fd_ = -1;
  int server_fd_ = -1;
  std::thread server_;
};

// ---------------------------------------------------------------------------
// The host's side of the data cycle.

vx_signal_t uint16_signal(const std::string& name, uint16_t offset) {
  vx_signal_t s;
  s.name = name;
  s.datatype = VX_DTYPE_UINT16;
  s.bitlength = kSignalBits;
  s.frame_offset = offset;
  return s;
}

// Describes the device, activates it on the mock adapter and waits for
// CONFIGURED; the empty string on success, else what went wrong.
std::string bring_up(vexa::host::Client& client) {
  auto refused = [](const std::optional<int32_t>& rc) { return !rc || *rc != 0; };
  if (refused(client.add_device({"bench", "SN-BENCH-1", true, kSlots}))) return "add_device";
  for (uint16_t slot = 0; slot < kSlots; ++slot) {
    const std::string n = std::to_string(slot);
    if (refused(client.add_slot(slot, {"slot" + n, kSlotDataBytes * 8, kSlotDataBytes * 8, kSignalsPerSlot,
                                       kSignalsPerSlot, 1}))) {
      return "add_slot " + n;
    }
    for (uint16_t k = 0; k < kSignalsPerSlot; ++k) {
      const uint16_t offset = static_cast<uint16_t>(slot * kSlotDataBytes + k * kSignalBits / 8);
      const std::string sk = n + "_" + std::to_string(k);
      if (refused(client.add_input_signal(slot, k, uint16_signal("in" + sk, offset)))) return "add_input_signal " + sk;
      if (refused(client.add_output_signal(slot, k, uint16_signal("out" + sk, offset)))) {
        return "add_output_signal " + sk;
      }
    }
    vx_param_t param;
    param.name = "gain" + n;
    param.datatype = VX_DTYPE_UINT16;
    param.bitlength = 16;
    param.frame_offset = static_cast<uint16_t>(slot * 2);
    param.default_value = {static_cast<uint8_t>(slot), 0};
    if (refused(client.add_param(slot, 0, param))) return "add_param " + n;
  }
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_MOCK;
  bus.member = vx_mock_config_t{};
  if (refused(client.add_bus_config(bus))) return "add_bus_config";
  if (!client.activate_config()) return "activate_config";
  for (int i = 0; i < 200; ++i) {
    const auto status = client.get_status();
    if (status && (status->status & vexa::host::kStatusConfigured)) break;
    if (i == 199) return "CONFIGURED not set within 2 s of activation";
    std::this_thread::sleep_for(10ms);
  }
  const auto outputs = client.get_outputs();
  if (!outputs || outputs->size() != kImageBytes ||
      std::any_of(outputs->begin(), outputs->end(), [](uint8_t b) { return b != kMockOutputFill; })) {
    return "get_outputs after activation: not " + std::to_string(kImageBytes) + " bytes of 0x55";
  }
  const auto mask_rc = client.set_event_mask(kCycleEvents);
  if (!mask_rc || *mask_rc != 0 || !client.get_events()) return "set_event_mask / get_events";
  return {};
}

struct CycleTimes {
  std::vector<double> cycle, get_events, set_inputs, get_outputs;
  void reserve(size_t n) {
    for (auto* v : {&cycle, &get_events, &set_inputs, &get_outputs}) v->reserve(n);
  }
};

class Host {
 public:
  explicit Host(vexa::host::Client& client) : client_(client), inputs_(kImageBytes, 0) {
    std::fill(inputs_.begin() + kDataBytes, inputs_.end(), uint8_t{1});  // every value valid
  }

  // One cycle: get_events -> set_inputs (whole image) -> get_outputs. The
  // events fetched, or nullopt (with `problem`) when a call failed.
  std::optional<uint32_t> cycle(CycleTimes* times, std::string& problem) {
    ++counter_;
    for (size_t i = 0; i < kDataBytes; i += 2) {
      inputs_[i] = static_cast<uint8_t>(counter_);
      inputs_[i + 1] = static_cast<uint8_t>(counter_ >> 8);
    }
    const int64_t t0 = now_ns();
    const auto events = client_.get_events();
    const int64_t t1 = now_ns();
    const bool sent = events && client_.set_inputs(inputs_);
    const int64_t t2 = now_ns();
    const auto outputs = sent ? client_.get_outputs() : std::nullopt;
    const int64_t t3 = now_ns();
    if (!events || events->rc != 0) {
      problem = "get_events failed";
      return std::nullopt;
    }
    if (!sent) {
      problem = "set_inputs could not be sent";
      return std::nullopt;
    }
    if (!outputs || outputs->size() != kImageBytes || (*outputs)[0] != kMockOutputFill ||
        outputs->back() != kMockOutputFill) {
      problem = "get_outputs failed or did not return the mock's image";
      return std::nullopt;
    }
    if (times) {
      times->cycle.push_back(us_between(t0, t3));
      times->get_events.push_back(us_between(t0, t1));
      times->set_inputs.push_back(us_between(t1, t2));
      times->get_outputs.push_back(us_between(t2, t3));
    }
    return events->events;
  }

 private:
  vexa::host::Client& client_;
  std::vector<uint8_t> inputs_;
  uint16_t counter_ = 0;
};

// The host answering notifications for `duration`.
struct NotifiedRun {
  int64_t start_ns = 0;
  double elapsed_s = 0;
  uint64_t cycles = 0;
  uint64_t both = 0, outputs_only = 0, inputs_only = 0, empty = 0;
  uint64_t notifications = 0;
  CycleTimes times;
  // Host loop: when it woke, and the notification count it had waited for.
  std::vector<int64_t> wake_ns;
  std::vector<uint64_t> wake_for;
};

bool run_notified(vexa::host::Client& client, Host& host, milliseconds duration, NotifiedRun& run) {
  const size_t bound = capacity_for(duration);
  run.times.reserve(bound);
  run.wake_ns.reserve(bound);
  run.wake_for.reserve(bound);
  std::string problem;
  // Events may have been pending since before the host listened, and then
  // nothing notifies until they are fetched: one cycle first, unasked.
  uint64_t seen = client.notification_count();
  if (!host.cycle(nullptr, problem)) {
    fail(problem);
    return false;
  }
  const uint64_t first = client.notification_count();
  const auto start = Clock::now();
  run.start_ns = now_ns();
  const auto end = start + duration;
  while (Clock::now() < end && run.cycles < bound) {
    if (!client.wait_notifications(seen + 1, 1000ms)) {
      problem = "no notification within 1 s (after " + std::to_string(run.cycles) + " cycles)";
      break;
    }
    run.wake_ns.push_back(now_ns());
    run.wake_for.push_back(seen + 1);
    // Every notification that came before this get_events is answered by it.
    seen = client.notification_count();
    const auto events = host.cycle(&run.times, problem);
    if (!events) break;
    ++run.cycles;
    const uint32_t e = *events & kCycleEvents;
    if (e == kCycleEvents) ++run.both;
    else if (e == VX_EVENT_NEW_OUTPUTS) ++run.outputs_only;
    else if (e == VX_EVENT_INPUTS_REQUESTED) ++run.inputs_only;
    else ++run.empty;
  }
  run.elapsed_s = seconds(Clock::now() - start);
  run.notifications = client.notification_count() - first;
  if (!problem.empty()) {
    fail(problem);
    return false;
  }
  return true;
}

// Prints the figures of a notified run; `key` prefixes the RESULT names.
void report_notified(const char* key, const NotifiedRun& run, const TimeLog& arrivals) {
  const std::string k = key;
  const double ticks = run.elapsed_s * 1e6 / kTickUs;
  const uint64_t data_cycles = run.both + run.outputs_only;  // fetched a tick's new outputs
  const double rate = static_cast<double>(data_cycles) / run.elapsed_s;
  const double served = static_cast<double>(data_cycles) / ticks;
  std::printf("window %.2f s = %.0f ticks; %" PRIu64 " notifications (%.0f /s, %.2f per tick); %" PRIu64
              " cycles run\n",
              run.elapsed_s, ticks, run.notifications, run.notifications / run.elapsed_s,
              static_cast<double>(run.notifications) / ticks, run.cycles);
  std::printf("%-40s: 0x03 %" PRIu64 ", 0x01 only %" PRIu64 ", 0x02 only %" PRIu64
              ", none %" PRIu64 "\n",
              "cycles by events fetched", run.both, run.outputs_only, run.inputs_only, run.empty);
  std::printf("%-40s: %.1f /s  (ideal 250/s); ticks served %.4f\n", "data cycles (fetched NEW_OUTPUTS)", rate,
              served);
  const Stats cycle = stats_of(run.times.cycle);
  print_stats("host time per cycle (3 calls)", cycle);
  print_stats("  get_events round trip", stats_of(run.times.get_events));
  print_stats("  set_inputs (one-way write)", stats_of(run.times.set_inputs));
  print_stats("  get_outputs round trip", stats_of(run.times.get_outputs));
  if (k == "core") {
    g_summary.core_data_rate = rate;
    g_summary.core_served = served;
  }
  result(k + "_data_cycle_rate", rate, "cycles/s");
  result(k + "_ticks_served", served, "ratio", 4);
  result(k + "_notification_rate", run.notifications / run.elapsed_s, "per_s");
  result(k + "_cycle_time_median", cycle.median, "us");
  result(k + "_cycle_time_p99", cycle.p99, "us");
  result(k + "_cycle_time_max", cycle.max, "us");

  std::vector<int64_t> in_window = arrivals.times();
  std::erase_if(in_window, [&](int64_t t) { return t < run.start_ns; });
  const GridFit fit = fit_grid(in_window);
  const Stats intervals = stats_of(fit.intervals_us);
  std::vector<double> jitter;
  for (const double i : fit.intervals_us) jitter.push_back(std::fabs(i - kTickUs));
  const Stats jit = stats_of(jitter);
  const Stats offsets = stats_of(fit.offsets_us);
  std::printf("first notification of each tick at the host's reader: %zu ticks, %zu further notifications;\n"
              "  %zu ticks without a notification within 2 ms of the typical time (later, or none)\n",
              fit.kept, fit.extra, fit.missed);
  std::printf("%-40s: p1 %.1f  median %.1f  p99 %.1f  max %.1f us\n", "  interval (ideal 4000)", intervals.p1,
              intervals.median, intervals.p99, intervals.max);
  print_stats("  |interval - 4000|", jit);
  std::printf("%-40s: p1 %.1f  p99 %.1f  max %.1f us\n", "  offset from the typical tick's time", offsets.p1,
              offsets.p99, offsets.max);
  result(k + "_notify_interval_p1", intervals.p1, "us");
  result(k + "_notify_interval_median", intervals.median, "us");
  result(k + "_notify_interval_p99", intervals.p99, "us");
  result(k + "_notify_jitter_p99", jit.p99, "us");
  if (k == "core") g_summary.core_offset_p99 = offsets.p99;
  result(k + "_notify_grid_offset_p1", offsets.p1, "us");
  result(k + "_notify_grid_offset_p99", offsets.p99, "us");
  result(k + "_notify_grid_offset_max", offsets.max, "us");
  result(k + "_ticks_over_2ms_late", static_cast<double>(fit.missed), "ticks", 0);
}

// ---------------------------------------------------------------------------
// Phase 1: the real process.

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) n += l.rfind(line, 0) == 0 ? 1 : 0;
  return n;
}

// HTTP clients fetching /model.json over and over, each on a connection of
// its own per request (the endpoint closes after each), until stopped.
class HttpLoad {
 public:
  HttpLoad(uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~HttpLoad() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  uint64_t responses() const { return responses_.load(); }
  uint64_t failures() const { return failures_.load(); }

 private:
  void run(uint16_t port) {
    static constexpr char kRequest[] = "GET /model.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char buf[16384];
    while (!stop_.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                write_exact(fd, reinterpret_cast<const uint8_t*>(kRequest), sizeof(kRequest) - 1);
      size_t got = 0;
      for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof(buf), 0)) != 0;) {
        if (n < 0) ok = false;
        else got += static_cast<size_t>(n);
      }
      ::close(fd);
      (ok && got > 0 ? responses_ : failures_).fetch_add(1);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> responses_{0}, failures_{0};
  std::vector<std::thread> threads_;
};

double data_cycle_rate(const NotifiedRun& run) {
  return run.elapsed_s > 0 ? static_cast<double>(run.both + run.outputs_only) / run.elapsed_s : 0;
}

// The data cycle with the core on one CPU, first quiet, then while HTTP
// clients keep its web endpoint busy. Only the server thread and the timer
// are time-critical, so the endpoint's workers must yield to the cycle.
void under_http_load(const Settings& s, vexa::host::Client& client, Host& host, pid_t pid, uint16_t http_port) {
  constexpr int kClients = 4;
  std::printf("\n-- the core pinned to one CPU: quiet, then %d HTTP clients fetching /model.json --\n", kClients);
  // Every thread of the core on one CPU: a small device, where the data
  // cycle and everything else share one core.
  if (!vexa::bench::pin_process(pid, 0)) {
    std::printf("cannot pin the core's threads here; skipped\n");
    return;
  }
  NotifiedRun quiet;
  if (!run_notified(client, host, s.cycle_run, quiet)) return;
  HttpLoad load(http_port, kClients);
  NotifiedRun loaded;
  const bool ran = run_notified(client, host, s.cycle_run, loaded);
  load.stop();
  if (!ran) return;
  const double ticks = loaded.elapsed_s * 1e6 / kTickUs;
  const double quiet_rate = data_cycle_rate(quiet), loaded_rate = data_cycle_rate(loaded);
  const Stats quiet_cycle = stats_of(quiet.times.cycle), loaded_cycle = stats_of(loaded.times.cycle);
  std::printf("%-40s: %.1f /s quiet, %.1f /s under load: ratio %.3f; ticks served under load %.4f\n",
              "data cycles", quiet_rate, loaded_rate, loaded_rate / quiet_rate,
              static_cast<double>(loaded.both + loaded.outputs_only) / ticks);
  std::printf("%-40s: median %.1f / %.1f us, p99 %.1f / %.1f us, max %.1f / %.1f us\n",
              "host time per cycle, quiet / loaded", quiet_cycle.median, loaded_cycle.median, quiet_cycle.p99,
              loaded_cycle.p99, quiet_cycle.max, loaded_cycle.max);
  std::printf("%-40s: %.0f /s (%" PRIu64 " failed)\n", "HTTP responses meanwhile",
              load.responses() / loaded.elapsed_s, load.failures());
  result("http_load_data_cycle_ratio", loaded_rate / quiet_rate, "ratio", 3);
  result("http_load_ticks_served", static_cast<double>(loaded.both + loaded.outputs_only) / ticks, "ratio", 4);
  result("http_load_cycle_time_p99", loaded_cycle.p99, "us");
  result("http_load_requests_per_s", load.responses() / loaded.elapsed_s, "per_s");
}

// Back-to-back cycles against the core, in rounds alternating with the raw
// baseline.
void back_to_back(const Settings& s, Host& host) {
  std::printf("\n-- the same three calls back to back, %d rounds of %lld ms, alternating with the raw baseline --\n",
              s.rounds, static_cast<long long>(s.round.count()));
  RawCycle raw;
  if (!raw.start()) {
    fail("raw loopback baseline could not be set up");
    return;
  }
  std::string problem;
  CycleTimes times;
  times.reserve(100000);
  auto host_round = [&](milliseconds duration, CycleTimes* t, Clock::duration* elapsed) -> std::optional<uint64_t> {
    uint64_t n = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    auto now = start;
    do {
      if (!host.cycle(t, problem)) return std::nullopt;
      ++n;
      now = Clock::now();
    } while (now < end && n < 1'000'000);
    *elapsed = now - start;
    return n;
  };
  Clock::duration unused{};
  if (!host_round(s.warmup, nullptr, &unused) || !raw.run(s.warmup / 4, &unused)) {
    fail("back-to-back warm-up: " + (problem.empty() ? std::string("raw exchange broke") : problem));
    return;
  }
  uint64_t host_n = 0, raw_n = 0;
  Clock::duration host_t{}, raw_t{};
  std::vector<double> ratios;
  for (int r = 0; r < s.rounds; ++r) {
    double host_rate = 0, raw_rate = 0;
    for (int k = 0; k < 2; ++k) {
      Clock::duration elapsed{};
      if ((r + k) % 2 == 0) {
        const auto n = host_round(s.round, &times, &elapsed);
        if (!n) {
          fail("back-to-back cycle: " + problem);
          return;
        }
        host_n += *n;
        host_t += elapsed;
        host_rate = *n / seconds(elapsed);
      } else {
        const auto n = raw.run(s.round, &elapsed);
        if (!n) {
          fail("raw baseline exchange broke");
          return;
        }
        raw_n += *n;
        raw_t += elapsed;
        raw_rate = *n / seconds(elapsed);
      }
    }
    ratios.push_back(host_rate / raw_rate);
    std::printf("  round %d: core %7.0f cycles/s, raw %7.0f cycles/s (%.3f)\n", r + 1, host_rate, raw_rate,
                ratios.back());
  }
  raw.stop();
  std::sort(ratios.begin(), ratios.end());
  const double host_rate = host_n / seconds(host_t);
  const double raw_rate = raw_n / seconds(raw_t);
  const size_t m = ratios.size();
  const double ratio = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
  std::printf("max cycle rate, host against the core     : %8.0f cycles/s (%.1f us each; %.1f x the tick's 250/s)\n",
              host_rate, 1e6 / host_rate, host_rate / 250.0);
  std::printf("baseline, same bytes as raw loopback TCP  : %8.0f cycles/s (%.1f us each)\n", raw_rate,
              1e6 / raw_rate);
  std::printf("ratio core / raw                          : %.3f median of the rounds (%.3f..%.3f)\n", ratio,
              ratios.front(), ratios.back());
  const Stats cycle = stats_of(times.cycle);
  print_stats("back-to-back time per cycle", cycle);
  print_stats("  get_events round trip", stats_of(times.get_events));
  print_stats("  set_inputs (one-way write)", stats_of(times.set_inputs));
  print_stats("  get_outputs round trip", stats_of(times.get_outputs));
  std::printf("  (the core's core_server thread runs SCHED_FIFO where permitted; the baseline's threads do not)\n");
  result("core_b2b_cycle_rate", host_rate, "cycles/s", 0);
  result("raw_cycle_rate", raw_rate, "cycles/s", 0);
  result("core_b2b_ratio", ratio, "ratio", 3);
  result("core_b2b_cycle_time_median", cycle.median, "us");
  result("core_b2b_cycle_time_p99", cycle.p99, "us");
}

void real_process_phase(const Settings& s) {
  std::printf("\n== 1. Data cycle against the real process: %s ==\n", s.core_path.c_str());
  if (::access(s.core_path.c_str(), X_OK) != 0) {
    fail("core binary not found: " + s.core_path);
    return;
  }
  const uint16_t port = free_port();
  const uint16_t http_port = free_port();
  CoreProcess core({.env = {{"VEXA_RPC_PORT", std::to_string(port)},
                            {"VEXA_HTTP_PORT", std::to_string(http_port)},
                            {"VEXA_HTTP_ADDRESS", "127.0.0.1"}},
                    .binary = s.core_path,
                    .clear_vexa_env = true,
                    .log_stderr = false,
                    .dir_prefix = "/tmp/bench_data_cycle."});
  if (port == 0 || http_port == 0 || !core.started()) {
    fail("cannot start the core");
    return;
  }
  if (!core.wait_listening_unprobed(5000ms)) {
    fail("the core did not listen on port " + std::to_string(port) + " within 5 s");
    return;
  }
  std::printf("pid %d listening on 127.0.0.1:%u\n", static_cast<int>(core.pid()), port);

  {
    vexa::host::Client client;
    auto arrivals = std::make_shared<TimeLog>(capacity_for(s.cycle_run) * 2);
    std::string problem;
    if (!client.connect("127.0.0.1", port, 2000ms)) {
      problem = "cannot connect to the core";
    } else {
      problem = bring_up(client);
    }
    if (!problem.empty()) {
      fail("bring-up: " + problem);
    } else {
      std::printf("device: %u slots x (%u in + %u out UINT16, 1 parameter), images %zu bytes each; activated on "
                  "the mock adapter\n",
                  kSlots, kSignalsPerSlot, kSignalsPerSlot, kImageBytes);
      std::printf("core threads: %s\n", thread_schedule(core.pid()).c_str());
      std::printf("\n-- host answers every notification for %.1f s --\n", s.cycle_run.count() / 1e3);
      client.set_notification_handler([arrivals](uint32_t sequence) { arrivals->record(now_ns(), sequence); });
      Host host(client);
      NotifiedRun run;
      const bool ran = run_notified(client, host, s.cycle_run, run);
      client.set_notification_handler(nullptr);
      if (ran || run.cycles > 0) report_notified("core", run, *arrivals);
      if (ran) back_to_back(s, host);
      if (ran) under_http_load(s, client, host, core.pid(), http_port);
    }
    client.disconnect();
  }

  stop_and_report_exit(core);
  const std::string log = core.log();
  const size_t length_errors = count_lines(log, "Error - unexpected inputs frame length");
  if (count_lines(log, "Starting mock adapter") != 1) fail("the core's log does not show one mock adapter start");
  if (length_errors != 0) fail("the core refused " + std::to_string(length_errors) + " input frames");
}

// ---------------------------------------------------------------------------
// Phase 2: the platform timer as the mock adapter uses it.

// A thread that waits on a semaphore the timer callback signals and
// timestamps each wake, as the mock's thread does before it raises.
struct Waiter {
  explicit Waiter(size_t capacity) : wakes(capacity) {}
  plat_sem_t sem = nullptr;
  TimeLog wakes;
  SelfSchedule schedule;
  const std::atomic<bool>* stop = nullptr;
  std::atomic<bool> done{false};
};

struct TimerProbe {
  explicit TimerProbe(size_t capacity) : fires(capacity), sleeps(capacity), mock(capacity), critical(capacity) {}
  TimeLog fires;   // timer callback, on the platform timer thread
  TimeLog sleeps;  // the clock_nanosleep baseline thread after each wake
  Waiter mock;      // priority 5, as the mock's thread
  Waiter critical;  // priority 20: the same hand-off to a time-critical thread
  int64_t sleep_anchor_ns = 0;
  size_t sleep_count = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> sleeper_done{false};
  SelfSchedule timer_thread, sleeper_thread;
  std::atomic<bool> timer_thread_seen{false};
};

void probe_on_timer(plat_timer_t, void* arg) {
  auto* probe = static_cast<TimerProbe*>(arg);
  probe->fires.record(now_ns());
  plat_sem_signal(probe->mock.sem);  // first, so that the mock's hand-off is measured as it is
  plat_sem_signal(probe->critical.sem);
  if (!probe->timer_thread_seen.load(std::memory_order_relaxed)) {
    probe->timer_thread = self_schedule();
    probe->timer_thread_seen.store(true, std::memory_order_release);
  }
}

void probe_waiter(void* arg) {
  auto* waiter = static_cast<Waiter*>(arg);
  waiter->schedule = self_schedule();
  for (int idle = 0; idle < 100;) {  // ends on stop, or after 5 s without a tick
    if (plat_sem_wait(waiter->sem, 50)) {
      if (waiter->stop->load()) break;
      ++idle;
      continue;
    }
    idle = 0;
    waiter->wakes.record(now_ns());
  }
  waiter->done.store(true);
}

// The baseline: the bare OS primitive the platform timer is built to match.
void probe_sleeper(void* arg) {
  auto* probe = static_cast<TimerProbe*>(arg);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  probe->sleeper_thread = self_schedule();
  for (size_t k = 1; k <= probe->sleep_count && !probe->stop.load(); ++k) {
    sleep_until_ns(probe->sleep_anchor_ns + static_cast<int64_t>(k) * kTickNs);
    probe->sleeps.record(now_ns(), static_cast<uint32_t>(k));
  }
  probe->sleeper_done.store(true);
}

// The tick number of each time of a periodic timer started at `anchor_ns`:
// the next one, or a later one when the time is a whole period or more past
// it (the platform timer skips the ticks it is too late for).
std::vector<int64_t> tick_numbers(const std::vector<int64_t>& times, int64_t anchor_ns, size_t* skipped) {
  std::vector<int64_t> ticks;
  int64_t k = 0;
  *skipped = 0;
  for (const int64_t t : times) {
    const int64_t next = k + 1;
    k = std::max(next, (t - anchor_ns) / kTickNs);
    *skipped += static_cast<size_t>(k - next);
    ticks.push_back(k);
  }
  return ticks;
}

// Lateness of times[i] against anchor + ticks[i] * period.
std::vector<double> lateness_us(const std::vector<int64_t>& times, const std::vector<int64_t>& ticks,
                                int64_t anchor_ns) {
  std::vector<double> late;
  for (size_t i = 0; i < std::min(times.size(), ticks.size()); ++i) {
    late.push_back(us_between(anchor_ns + ticks[i] * kTickNs, times[i]));
  }
  return late;
}

bool wait_flag(const std::atomic<bool>& flag, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!flag.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag.load();
}

// CPU time the hypervisor gave to others while this machine wanted it
// ("steal"), and all CPU time, summed over the CPUs, in clock ticks.
std::pair<uint64_t, uint64_t> cpu_steal_and_total() {
  const auto stat = read_file("/proc/stat");
  if (!stat) return {0, 0};
  std::istringstream fields(stat->substr(0, stat->find('\n')));
  std::string cpu;
  fields >> cpu;
  uint64_t total = 0, steal = 0, v = 0;
  for (int i = 0; i < 8 && fields >> v; ++i) {
    total += v;
    if (i == 7) steal = v;
  }
  return {steal, total};
}

void timer_phase(const Settings& s) {
  std::printf("\n== 2. The mock's 4 ms tick: platform timer in this process (%.1f s) ==\n", s.timer_run.count() / 1e3);
  const size_t ticks = static_cast<size_t>(s.timer_run.count() * 1000 / kTickUs);
  // Lives until the process ends: the detached probe threads may outlast a
  // failed phase.
  static TimerProbe* const probe = new TimerProbe(ticks + 100);
  probe->mock.sem = plat_sem_create(0);
  probe->critical.sem = plat_sem_create(0);
  probe->mock.stop = probe->critical.stop = &probe->stop;
  plat_timer_t timer = plat_timer_create(kTickUs, probe_on_timer, probe, false);
  if (probe->mock.sem == nullptr || probe->critical.sem == nullptr || timer == nullptr) {
    fail("cannot create the semaphores or the timer");
    return;
  }
  // The first start creates the timer thread; start and stop a timer once
  // so that the measured start does not include that.
  if (plat_timer_t warm = plat_timer_create(1'000'000, [](plat_timer_t, void*) {}, nullptr, true)) {
    plat_timer_start(warm);
    std::this_thread::sleep_for(20ms);
    plat_timer_stop(warm);
    plat_timer_destroy(warm);
  }
  const int64_t planned = now_ns() + 30'000'000;
  probe->sleep_anchor_ns = planned + kTickNs / 2;  // half a period off the timer's ticks
  probe->sleep_count = ticks;
  if (plat_thread_create("mock_probe", kMockPriority, 2048, probe_waiter, &probe->mock) == nullptr ||
      plat_thread_create("critical_probe", kCriticalWaiterPriority, 2048, probe_waiter, &probe->critical) == nullptr ||
      plat_thread_create("sleep_probe", kTimeCriticalPriority, 0, probe_sleeper, probe) == nullptr) {
    fail("cannot start the probe threads");
    probe->stop.store(true);
    return;
  }
  sleep_until_ns(planned);
  const auto steal_before = cpu_steal_and_total();
  const int64_t t0 = now_ns();
  plat_timer_start(timer);
  const int64_t t1 = now_ns();
  sleep_until_ns(t0 + static_cast<int64_t>(ticks) * kTickNs + kTickNs / 2);
  plat_timer_stop(timer);
  plat_timer_destroy(timer);
  const auto steal_after = cpu_steal_and_total();
  probe->stop.store(true);
  const bool ended = wait_flag(probe->mock.done, 1000ms) && wait_flag(probe->critical.done, 1000ms) &&
                     wait_flag(probe->sleeper_done, 1000ms);
  if (ended) {
    plat_sem_destroy(probe->mock.sem);
    plat_sem_destroy(probe->critical.sem);
  }

  const auto fires = probe->fires.times();
  const auto sleeps = probe->sleeps.times();
  if (fires.empty()) {
    fail("the platform timer never fired");
    return;
  }
  if (!ended) fail("a probe thread did not end");

  // The timer's first deadline is taken inside plat_timer_start, between t0
  // and t1; measuring from t0 counts that window as lateness (an upper bound).
  size_t skipped = 0;
  const std::vector<int64_t> fire_ticks = tick_numbers(fires, t0, &skipped);
  const Stats late = stats_of(lateness_us(fires, fire_ticks, t0));
  struct HandOff {
    Stats handoff, lateness;
    size_t wakes = 0;
  };
  auto hand_off = [&](const Waiter& w) {
    HandOff h;
    const auto wakes = w.wakes.times();
    h.wakes = wakes.size();
    // The semaphore counts, so the nth wake-up answers the nth callback,
    // however late.
    std::vector<double> d;
    for (size_t i = 0; i < std::min(fires.size(), wakes.size()); ++i) d.push_back(us_between(fires[i], wakes[i]));
    h.handoff = stats_of(d);
    h.lateness = stats_of(lateness_us(wakes, fire_ticks, t0));
    return h;
  };
  const HandOff mock = hand_off(probe->mock);
  const HandOff critical = hand_off(probe->critical);
  // The baseline sleeps to every tick in turn.
  std::vector<int64_t> sleep_ticks(probe->sleeps.size());
  for (size_t i = 0; i < sleep_ticks.size(); ++i) sleep_ticks[i] = probe->sleeps.tag[i];
  const Stats sleep_late = stats_of(lateness_us(sleeps, sleep_ticks, probe->sleep_anchor_ns));
  const double steal_pct = steal_after.second > steal_before.second
                               ? 100.0 * static_cast<double>(steal_after.first - steal_before.first) /
                                     static_cast<double>(steal_after.second - steal_before.second)
                               : 0.0;

  std::printf("timer thread  : %s\n", probe->timer_thread_seen.load() ? describe(probe->timer_thread).c_str() : "?");
  std::printf("mock probe    : %s (priority %d, as the mock's thread)\n", describe(probe->mock.schedule).c_str(),
              kMockPriority);
  std::printf("critical probe: %s (priority %d, for comparison)\n", describe(probe->critical.schedule).c_str(),
              kCriticalWaiterPriority);
  std::printf("baseline      : %s (priority %d, as the timer thread)\n", describe(probe->sleeper_thread).c_str(),
              kTimeCriticalPriority);
  std::printf("plat_timer_start took %.1f us (counted as lateness); %zu callbacks for %zu ticks, %zu skipped; "
              "CPU steal by the hypervisor %.2f %%\n",
              us_between(t0, t1), fires.size(), ticks, skipped, steal_pct);
  print_stats("timer callback lateness", late);
  print_stats("hand-off callback -> mock thread", mock.handoff);
  print_stats("mock thread lateness (timer+hand-off)", mock.lateness);
  print_stats("  for comparison: to a priority-20 thr.", critical.handoff);
  print_stats("  its lateness", critical.lateness);
  print_stats("baseline clock_nanosleep lateness", sleep_late);
  std::printf("target: mock period p99 lateness < %.1f ms: timer callback %s (%.1f us), mock thread %s (%.1f us)\n",
              kLatenessTargetUs / 1e3, late.p99 < kLatenessTargetUs ? "met" : "NOT met", late.p99,
              mock.lateness.p99 < kLatenessTargetUs ? "met" : "NOT met", mock.lateness.p99);
  const double ratio = sleep_late.p99 > 0 ? late.p99 / sleep_late.p99 : 0;
  std::printf("ratio timer callback / baseline, p99 lateness: %.2f (median %.2f)\n", ratio,
              sleep_late.median > 0 ? late.median / sleep_late.median : 0.0);
  g_summary.timer_p99 = late.p99;
  g_summary.mock_p99 = mock.lateness.p99;
  g_summary.handoff_median = mock.handoff.median;
  g_summary.handoff_p99 = mock.handoff.p99;
  result_stats("timer_lateness", late);
  result("timer_lateness_p90", late.p90, "us");
  result("timer_skipped_ticks", static_cast<double>(skipped), "ticks", 0);
  result_stats("mock_handoff", mock.handoff);
  result_stats("mock_thread_lateness", mock.lateness);
  result_stats("critical_thread_lateness", critical.lateness);
  result_stats("nanosleep_lateness", sleep_late);
  result("timer_lateness_ratio_p99", ratio, "ratio", 2);
  result("cpu_steal", steal_pct, "percent", 2);
  if (fires.size() + skipped + 2 < ticks) {
    fail("the timer fired " + std::to_string(fires.size()) + " times in " + std::to_string(ticks) + " ticks");
  }
  if (mock.wakes + 2 < fires.size() || critical.wakes + 2 < fires.size()) fail("a probe thread missed ticks");
}

// ---------------------------------------------------------------------------
// Phase 3: tick to host, with the core's server stack in this process.

// Raises that notified the host, timestamped just before the notification.
TimeLog* g_raises = nullptr;

void timed_notify() {
  if (TimeLog* log = g_raises) log->record(now_ns());
  vx::rpc::wake_host_link();
}

using vexa::bench::InProcessCore;

// One-way loopback writes at 4 ms intervals, half a period after the mock's
// ticks: a sender of the mock thread's priority class (normal), a receiver
// blocked in read() as the host's reader thread waits in epoll_wait.
class RawOneWay {
 public:
  explicit RawOneWay(size_t capacity) : sent_(capacity), received_(capacity) {}
  ~RawOneWay() { stop(); }

  bool start(int64_t anchor_ns, size_t count) {
    if (!vexa::bench::loopback_pair(&client_fd_, &server_fd_)) return false;
    receiver_ = std::thread([this] {
      uint8_t frame[kNotificationBytes];
      while (read_exact(client_fd_, frame, sizeof(frame))) received_.record(now_ns());
    });
    sender_ = std::thread([this, anchor_ns, count] {
      uint8_t frame[kNotificationBytes]{};
      for (size_t k = 0; k < count && !stop_.load(); ++k) {
        sleep_until_ns(anchor_ns + static_cast<int64_t>(k) * kTickNs);
        sent_.record(now_ns());
        if (!write_exact(server_fd_, frame, sizeof(frame))) break;
      }
      ::shutdown(server_fd_, SHUT_WR);  // the receiver reads the end
    });
    return true;
  }

  void stop() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    if (server_fd_ >= 0) ::close(server_fd_);
    client_fd_ = server_fd_ = -1;
  }

  std::vector<double> delays_us() const {
    std::vector<double> d;
    const size_t n = std::min(sent_.size(), received_.size());
    for (size_t i = 0; i < n; ++i) d.push_back(us_between(sent_.ns[i], received_.ns[i]));
    return d;
  }

 private:
  TimeLog sent_, received_;
  int client_fd_ = -1, server_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread sender_, receiver_;
};

void inprocess_phase(const Settings& s) {
  std::printf("\n== 3. Tick to host: server stack, model and mock adapter in this process (%.1f s) ==\n",
              s.inproc_run.count() / 1e3);
  const size_t capacity = capacity_for(s.inproc_run) * 2;
  g_raises = new TimeLog(capacity);  // read by the mock's thread for the rest of the process
  auto arrivals = std::make_shared<TimeLog>(capacity);
  InProcessCore core;
  vexa::host::Client client;
  if (!core.start(timed_notify)) {
    fail("the in-process server stack did not listen");
    return;
  }
  std::string problem;
  if (!client.connect("127.0.0.1", core.port(), 2000ms)) {
    problem = "cannot connect to the in-process server stack";
  } else {
    problem = bring_up(client);
  }
  if (!problem.empty()) {
    fail("in-process bring-up: " + problem);
    return;
  }
  // From here the mock's ticks raise and notify; the host listens.
  client.set_notification_handler([arrivals](uint32_t sequence) { arrivals->record(now_ns(), sequence); });
  const size_t raises_before = g_raises->size();

  // The baseline starts half a period after the next tick's raise.
  RawOneWay raw(capacity);
  bool raw_started = false;
  for (int i = 0; i < 100 && g_raises->size() == raises_before; ++i) std::this_thread::sleep_for(1ms);
  if (g_raises->size() > raises_before) {
    const int64_t raise = g_raises->ns[raises_before];
    const auto ticks = static_cast<size_t>(s.inproc_run.count() * 1000 / kTickUs);
    raw_started = raw.start(raise + kTickNs + kTickNs / 2, ticks);
  }
  if (!raw_started) fail("the raw one-way baseline did not start (or no tick was raised within 100 ms)");

  Host host(client);
  NotifiedRun run;
  run_notified(client, host, s.inproc_run, run);
  client.set_notification_handler(nullptr);
  raw.stop();
  client.set_event_mask(0);
  client.get_events();
  client.disconnect();
  core.stop();
  std::printf("server thread: normal priority here (the core's core_server: priority 20, SCHED_FIFO where "
              "permitted)\n");
  if (run.cycles > 0) report_notified("inproc", run, *arrivals);

  // Pair each notification with its raise: the stack's client numbers its
  // notifications 1, 2, ... in the order the notifier was called, and only
  // the mock's thread raises the enabled events here.
  const size_t raised = g_raises->size();
  const size_t got = arrivals->size();
  std::vector<double> all, first_of_tick;
  size_t unpaired = 0;
  for (size_t i = 0; i < got; ++i) {
    const uint32_t seq = arrivals->tag[i];
    if (seq == 0 || seq > raised) {
      ++unpaired;
      continue;
    }
    const size_t r = seq - 1;
    const double d = us_between(g_raises->ns[r], arrivals->ns[i]);
    all.push_back(d);
    if (r == 0 || g_raises->ns[r] - g_raises->ns[r - 1] > kTickNs / 2) first_of_tick.push_back(d);
  }
  // The host loop: from the raise it waited for to its wake-up.
  std::vector<double> loop;
  for (size_t i = 0; i < run.wake_ns.size(); ++i) {
    // The client is as new as the stack's: its nth notification has sequence n.
    const uint64_t n = run.wake_for[i];
    if (n >= 1 && n <= raised) loop.push_back(us_between(g_raises->ns[n - 1], run.wake_ns[i]));
  }
  const Stats first = stats_of(first_of_tick);
  const Stats every = stats_of(all);
  const Stats woke = stats_of(loop);
  const Stats base = stats_of(raw.delays_us());
  std::printf("%zu raises notified, %zu notifications received (%zu not paired), %" PRIu64 " send errors\n", raised,
              got, unpaired, InProcessCore::notify_errors());
  print_stats("raise -> host handler, first of tick", first);
  print_stats("raise -> host handler, every notif.", every);
  print_stats("raise -> host loop awake", woke);
  print_stats("baseline raw one-way 12 B loopback", base);
  const GridFit raise_fit = fit_grid(g_raises->times());
  const Stats raise_offsets = stats_of(raise_fit.offsets_us);
  std::printf("%-40s: p1 %.1f  p99 %.1f  max %.1f us\n", "raise offset from the typical tick's time",
              raise_offsets.p1, raise_offsets.p99, raise_offsets.max);
  std::printf("ratio handler delay / raw one-way: %.2f median, %.2f p99\n",
              base.median > 0 ? first.median / base.median : 0.0, base.p99 > 0 ? first.p99 / base.p99 : 0.0);
  if (first.n > 0) {
    g_summary.raise_to_host_median = first.median;
    g_summary.raise_to_host_p99 = first.p99;
    g_summary.raise_offset_p99 = raise_offsets.p99;
  }
  result_stats("inproc_notify_delay", first);
  result("inproc_notify_delay_p90", first.p90, "us");
  result_stats("inproc_loop_wake_delay", woke);
  result_stats("raw_oneway_delay", base);
  result("inproc_notify_delay_ratio", base.median > 0 ? first.median / base.median : 0.0, "ratio", 2);
  result("inproc_raise_grid_offset_p1", raise_offsets.p1, "us");
  result("inproc_raise_grid_offset_p99", raise_offsets.p99, "us");
  if (g_inputs_length_errors.load() != 0) fail("the in-process core refused input frames");
  if (got == 0) fail("no notification reached the host");
}

void print_summary() {
  const Summary& g = g_summary;
  std::printf("\n== Against the targets ==\n");
  auto met = [](double v) { return v < kLatenessTargetUs ? "met" : "NOT met"; };
  if (g.timer_p99 && g.mock_p99) {
    std::printf("mock period lateness p99 (target < %.1f ms): timer callback %.1f us %s; mock thread (callback +\n"
                "  hand-off) %.1f us %s\n",
                kLatenessTargetUs / 1e3, *g.timer_p99, met(*g.timer_p99), *g.mock_p99, met(*g.mock_p99));
  }
  if (g.raise_offset_p99) {
    std::printf("  in-process mock thread raises, p99 later than the typical tick: %.1f us %s\n", *g.raise_offset_p99,
                met(*g.raise_offset_p99));
  }
  if (g.core_offset_p99) {
    std::printf("  real process, end to end at the host's reader, p99 later than typical: %.1f us %s\n"
                "  (includes the host's own wake-up: an upper bound for the core)\n",
                *g.core_offset_p99, met(*g.core_offset_p99));
  }
  if (g.core_data_rate && g.core_served) {
    std::printf("data cycles against the real process: %.1f /s of the ideal 250/s, ticks served %.4f\n",
                *g.core_data_rate, *g.core_served);
  }
  if (g.handoff_median && g.raise_to_host_median) {
    std::printf("tick -> host handler: timer callback -> mock thread %.1f us + raise -> host %.1f us = %.1f us median\n"
                "  (p99 of the parts: %.1f + %.1f us)\n",
                *g.handoff_median, *g.raise_to_host_median, *g.handoff_median + *g.raise_to_host_median,
                *g.handoff_p99, *g.raise_to_host_p99);
    result("tick_to_host_median", *g.handoff_median + *g.raise_to_host_median, "us");
  }
}

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: bench_data_cycle [--quick] [--core PATH]\n"
               "  --quick      shorten every phase (smoke run, about 2 s)\n"
               "  --core PATH  vexa-core binary for the real-process phase (default %s)\n",
               VEXA_CORE_BINARY);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!vexa::bench::parse_core_bench_args(argc, argv, &s.quick, &s.core_path, usage)) return 2;
  if (s.quick) {
    s.cycle_run = 500ms;
    s.warmup = 20ms;
    s.round = 80ms;
    s.rounds = 2;
    s.timer_run = 400ms;
    s.inproc_run = 400ms;
  }
  signal(SIGPIPE, SIG_IGN);
  vx_log = quiet_log;
  vx_print = counting_print;

  const auto start = Clock::now();
  const auto load = read_file("/proc/loadavg");
  std::printf("bench_data_cycle%s: %u CPUs, load average %s", s.quick ? " (quick)" : "",
              std::thread::hardware_concurrency(), load ? load->c_str() : "unknown\n");

  real_process_phase(s);
  timer_phase(s);
  inprocess_phase(s);  // last: the mock's timer and thread stay for the rest of the process
  print_summary();

  std::printf("\ntotal %.1f s%s\n", seconds(Clock::now() - start), failed() ? ", with FAILURES" : "");
  std::fflush(stdout);
  return failed() ? 1 : 0;
}
