// The Profinet utility layer's cyclic exchange and what the Profinet adapter
// costs while no controller is connected.
//
//   scripts/netns-run bench_profinet [--quick]
//
// 1. Cyclic data, in process: the Orvo stack and the PUL with its real
//    pul_thread (priority 15, 1 ms tick, as the adapter starts it), one
//    input/output submodule of 4 bytes each, and the controller simulator
//    called directly from a controller thread (connect, parameterisation,
//    application ready, ccontrol). Run at the 20-tick exchange of the
//    adapter and at cycle divider 1 (an exchange every tick, the shortest the
//    stack allows), 20 s each (--quick 1 s):
//    - lateness of the exchanges (the time pul_thread hands to
//      before_input_cb, which is also the stack's time of the input update
//      the controller reads) against the 1 ms grid of the ticks, median,
//      p99, max; intervals longer than one tick over the exchange period
//      (ticks lost, when pul_thread was late by more than a tick) and how far
//      the last exchange is behind the exchange grid of the first;
//      the controller's view of the same updates (InputSnapshot.updated_us)
//      at the 20-tick exchange, where its 0.5 ms polling sees each one;
//    - the delay from a controller output change (set_outputs) to the
//      output_data_cb that delivers it to the application, against half the
//      exchange period (what a change at a random moment waits on average);
//    Baseline in the same run, at the same time: a thread in this process
//    sleeping to 1 ms absolute deadlines (clock_nanosleep, timer slack 1 ns,
//    SCHED_FIFO where permitted), its wake-up lateness.
// 2. Idle cost: the real vexa-core with a PROFINET device active on lo and
//    the simulator's socket open, no controller: CPU time and wake-ups per
//    second of the whole process, against a bare 1 kHz absolute-deadline
//    timer loop in a child process (what a PUL ticking every 1 ms with no
//    connection would cost at least; it ticks only while a connection
//    exists). 5 s each, --quick 1 s.
//
// Prints RESULT lines; fails only when a phase cannot run (no connection, no
// exchange, an output change never delivered, the core does not start or
// configure or exit cleanly), never because of a figure.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapters/profinet/pul.h"
#include "bench/support/bench_support.h"
#include "bench/support/proc_cost.h"
#include "host/client.h"
#include "platform/plat.h"
#include "platform/plat_clock.h"
#include "stacks/orvo/orvo_sim.h"
#include "tests/support/model_records.h"

#ifndef VEXA_CORE_BINARY
#error "VEXA_CORE_BINARY must name the vexa-core binary"
#endif

namespace {

using namespace std::chrono_literals;
using vexa::bench::fail;

constexpr int kTimerFifoPriority = 50;
constexpr uint16_t kLength = 4;

uint64_t now_us() { return plat_get_time_us(); }

// ---- the baseline timer ------------------------------------------------------------

struct TimerRun {
  std::vector<double> lateness_us;
  bool fifo = false;
};

void timer_thread(uint64_t duration_us, TimerRun* out) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  sched_param sp{};
  sp.sched_priority = kTimerFifoPriority;
  out->fifo = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
  auto ns = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  constexpr uint64_t kPeriodNs = 1'000'000;
  const uint64_t start = ns();
  uint64_t next = start + kPeriodNs;
  while (next <= start + duration_us * 1000 && out->lateness_us.size() < out->lateness_us.capacity()) {
    timespec t{static_cast<time_t>(next / 1'000'000'000ull), static_cast<long>(next % 1'000'000'000ull)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    const uint64_t woke = ns();
    out->lateness_us.push_back(static_cast<double>(woke - next) / 1000.0);
    next += kPeriodNs;
    while (next < woke) next += kPeriodNs;  // a missed deadline is skipped
  }
}

// ---- the device in process -------------------------------------------------------------

struct NullPersistence final : orvo::Persistence {
  std::optional<orvo::IpSuite> load_ip() override { return std::nullopt; }
  std::optional<std::string> load_station_name() override { return std::nullopt; }
  void store(const std::optional<orvo::IpSuite>&, const std::optional<std::string>&) override {}
  void reset_to_factory() override {}
};

struct NullPort final : orvo::SystemPort {
  std::optional<orvo::NetifInfo> netif(const std::string&) override { return orvo::NetifInfo{}; }
  std::optional<std::string> hostname() override { return "bench"; }
};

// What pul_thread records; sized before the run, written only by pul_thread
// (the counts are read by the controller thread).
struct Device {
  uint8_t inputs[kLength] = {1, 2, 3, 4};
  uint8_t outputs[kLength] = {};
  std::vector<uint64_t> exchanges_us;  // before_input_cb's time of each exchange
  std::atomic<size_t> n_exchanges{0};
  std::atomic<bool> recording{false};
  // The output counter seen at each output_data_cb, and when.
  std::vector<uint64_t> seen_at_us;  // indexed by counter value
  uint32_t last_seen = 0;
  std::atomic<bool> running{false};
};

Device& dev(void* user) { return *static_cast<Device*>(user); }

pul_callbacks_t callbacks() {
  pul_callbacks_t c;
  c.before_input_cb = [](void* user, pul_t*, uint64_t time_us) {
    Device& d = dev(user);
    if (!d.recording.load(std::memory_order_relaxed)) return;
    const size_t n = d.n_exchanges.load(std::memory_order_relaxed);
    if (n < d.exchanges_us.size()) {
      d.exchanges_us[n] = time_us;
      d.n_exchanges.store(n + 1, std::memory_order_release);
    }
  };
  c.input_getbuffer_cb = [](void* user, uint16_t slot, uint16_t, uint32_t, uint16_t* length, uint8_t* iops) -> uint8_t* {
    if (slot != 1) return nullptr;
    *length = kLength;
    *iops = orvo::kIoxsGood;
    return dev(user).inputs;
  };
  c.output_getbuffer_cb = [](void* user, uint16_t slot, uint16_t, uint32_t, uint16_t* length) -> uint8_t* {
    if (slot != 1) {
      *length = 0;
      return nullptr;
    }
    *length = kLength;
    return dev(user).outputs;
  };
  c.output_data_cb = [](void* user, uint16_t, uint16_t, uint32_t, bool valid) {
    Device& d = dev(user);
    if (!valid) return;
    uint32_t counter = 0;
    std::memcpy(&counter, d.outputs, sizeof counter);
    if (counter != d.last_seen && counter < d.seen_at_us.size()) {
      d.seen_at_us[counter] = now_us();
      d.last_seen = counter;
    }
  };
  c.outputs_default_cb = [](void* user) { std::memset(dev(user).outputs, 0, kLength); };
  c.module_cfg_cb = [](void*, uint32_t, uint32_t module_id, pul_module_info_t* info) {
    if (module_id != 0x10) return -1;
    *info = {0, module_id, "io"};
    return 0;
  };
  c.submodule_cfg_cb = [](void*, uint32_t, uint32_t module_id, uint32_t submodule_id, pul_submodule_info_t* info) {
    if (module_id != 0x10 || submodule_id != 0x11) return -1;
    *info = {0, module_id, submodule_id, "io", 3, kLength, kLength};
    return 0;
  };
  c.reset_cb = [](void*, bool, uint16_t) { return 0; };
  c.signal_led_cb = [](void*, bool) { return 0; };
  c.running_cb = [](void* user) { dev(user).running.store(true); };
  c.connection_closed_cb = [](void* user) { dev(user).running.store(false); };
  return c;
}

orvo::Config stack_config() {
  orvo::Config c;
  c.tick_us = 1000;
  c.main_netif_name = "lo";
  c.ports[0].netif_name = "lo";
  c.num_physical_ports = 1;
  c.min_device_interval = 32;
  c.station_name = "bench";
  c.product_name = "bench";
  c.im0.supported = 0x000E;
  c.send_hello = false;
  return c;
}

struct CycleFigures {
  std::vector<double> lateness_us;  // of the exchanges against the tick grid
  size_t long_intervals = 0;        // longer than the period plus one tick
  double slip_us = 0;               // behind the exchange grid at the end
  std::vector<double> snapshot_lateness_us;  // the controller's view (20-tick only)
  std::vector<double> delay_us;     // output change to output_data_cb
  size_t undelivered = 0;
  TimerRun timer;
};

// Lateness of each exchange against the 1 ms grid of the ticks (the wake-up
// lateness of the tick that exchanged, as the baseline measures its own;
// assumes less than one tick of lateness). The grid's phase is where the
// exchanges' phases start after their widest empty stretch on the circle.
std::vector<double> tick_lateness(const std::vector<uint64_t>& t) {
  std::vector<double> x;
  if (t.empty()) return x;
  std::vector<uint64_t> phase;
  phase.reserve(t.size());
  for (uint64_t v : t) phase.push_back((v - t[0]) % 1000);
  std::vector<uint64_t> sorted = phase;
  std::sort(sorted.begin(), sorted.end());
  uint64_t start = sorted.front();
  uint64_t widest = sorted.front() + 1000 - sorted.back();
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] - sorted[i - 1] > widest) {
      widest = sorted[i] - sorted[i - 1];
      start = sorted[i];
    }
  }
  x.reserve(t.size());
  for (uint64_t p : phase) x.push_back(static_cast<double>((p + 1000 - start) % 1000));
  return x;
}

// How far the last exchange is behind the n-th point of the exchange grid
// that starts at the first one: the ticks lost over the run.
double grid_slip(const std::vector<uint64_t>& t, double period_us) {
  if (t.size() < 2) return 0;
  return static_cast<double>(t.back() - t.front()) - static_cast<double>(t.size() - 1) * period_us;
}

bool run_cycle(uint32_t divider, std::chrono::milliseconds duration, CycleFigures* f) {
  const orvo::Config config = stack_config();
  const pul_callbacks_t cbs = callbacks();
  // pul_thread runs until the process ends: the PUL, its stack's
  // configuration and ports and the device stay (the 20-tick run's PUL keeps
  // ticking, without a connection, during the divider-1 run).
  auto* pul = new pul_t;
  auto* d = new Device;
  const size_t period_ticks = divider;
  const double period_us = 1000.0 * static_cast<double>(period_ticks);
  const size_t expected = static_cast<size_t>(duration.count()) * 1000 / static_cast<size_t>(period_us) + 16;
  d->exchanges_us.assign(expected * 2, 0);
  const double change_every_us = std::max(2.35 * period_us, 3000.0) + 300.0;
  const size_t changes = static_cast<size_t>(static_cast<double>(duration.count()) * 1000.0 / change_every_us) + 2;
  d->seen_at_us.assign(changes + 2, 0);
  auto* persist = new NullPersistence;
  auto* sys = new NullPort;
  auto* cfg = new orvo::Config(config);
  cfg->indications = pul_indications(pul);
  if (pul_init(pul, cfg, &cbs, divider, d, *persist, *sys) != 0 || pul_prepare(pul) != 0) {
    fail("the PUL does not initialise");
    return false;
  }
  pul_expected_t e{3, kLength, kLength};
  if (pul_plug_module(pul, 0, 1, 0x10) != 0 || pul_plug_submodule(pul, 0, 1, 1, 0x10, 0x11, &e) != 0) {
    fail("cannot plug the bench module");
    return false;
  }
  if (pul_start(pul, vexa::plat::RealClock::instance(), false, 15, 6000, 1000) != 0) {
    fail("pul_start failed");
    return false;
  }
  orvo::Controller& c = pul->stack->controller();
  const auto outcome = c.connect({{0, 1, 1, 1, orvo::Direction::kNoIo, 0, 0},
                                  {1, 1, 0x10, 0x11, orvo::Direction::kInputOutput, kLength, kLength}});
  if (!outcome.accepted || c.prm_end() != 0) {
    fail("the connection is refused");
    return false;
  }
  for (int i = 0; i < 300 && !c.application_ready_received(); ++i) std::this_thread::sleep_for(10ms);
  if (!c.application_ready_received() || c.ccontrol_confirm() != 0) {
    fail("no application ready");
    return false;
  }
  c.set_input_iocs(1, 1, orvo::kIoxsGood);
  std::this_thread::sleep_for(100ms);  // settle

  const uint64_t duration_us = static_cast<uint64_t>(duration.count()) * 1000;
  f->timer.lateness_us.reserve(duration_us / 1000 + 16);
  std::thread timer(timer_thread, duration_us, &f->timer);
  d->recording.store(true);

  // The controller: an output change every change_every_us, and polling the
  // input snapshot every 0.5 ms.
  std::vector<uint64_t> changed_at(changes + 2, 0);
  std::vector<uint64_t> snapshot_at;
  uint32_t last_updates = 0;
  bool have_last = false;
  const uint64_t start = now_us();
  uint64_t next_change = start + 1000;
  uint32_t counter = 0;
  for (uint64_t t = now_us(); t < start + duration_us; t = now_us()) {
    if (t >= next_change && counter + 1 < changed_at.size()) {
      ++counter;
      std::vector<uint8_t> out(kLength);
      std::memcpy(out.data(), &counter, sizeof counter);
      changed_at[counter] = now_us();
      c.set_outputs(1, 1, out, orvo::kIoxsGood);
      next_change += static_cast<uint64_t>(change_every_us);
    }
    if (divider > 1) {
      const auto s = c.read_inputs(1, 1);
      if (s && (!have_last || s->updates != last_updates)) {
        if (have_last && s->updates == last_updates + 1) snapshot_at.push_back(s->updated_us);
        last_updates = s->updates;
        have_last = true;
      }
    }
    std::this_thread::sleep_for(500us);
  }
  d->recording.store(false);
  timer.join();
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint64_t>(3 * period_us) + 5000));
  c.release();

  const size_t n = d->n_exchanges.load(std::memory_order_acquire);
  if (n < 2) {
    fail("no cyclic exchange");
    return false;
  }
  std::vector<uint64_t> ex(d->exchanges_us.begin(), d->exchanges_us.begin() + static_cast<long>(n));
  f->lateness_us = tick_lateness(ex);
  f->slip_us = grid_slip(ex, period_us);
  for (size_t i = 1; i < ex.size(); ++i) {
    if (static_cast<double>(ex[i] - ex[i - 1]) > period_us + 1000.0) ++f->long_intervals;
  }
  // The controller's polls see consecutive updates only; a grid over them
  // needs them without gaps, so each run of consecutive ones is taken alone
  // (here: their intervals against the period).
  for (size_t i = 1; i < snapshot_at.size(); ++i) {
    const double interval = static_cast<double>(snapshot_at[i] - snapshot_at[i - 1]);
    if (interval < 1.5 * period_us) f->snapshot_lateness_us.push_back(std::max(0.0, interval - period_us));
  }
  for (uint32_t k = 1; k <= counter; ++k) {
    if (d->seen_at_us[k] != 0 && d->seen_at_us[k] >= changed_at[k]) {
      f->delay_us.push_back(static_cast<double>(d->seen_at_us[k] - changed_at[k]));
    } else {
      ++f->undelivered;
    }
  }
  if (f->delay_us.empty()) {
    fail("no output change reached output_data_cb");
    return false;
  }
  return true;
}

void report_cycle(uint32_t divider, const CycleFigures& f) {
  const std::string k = "pn_div" + std::to_string(divider);
  const double period_us = 1000.0 * divider;
  std::printf("\n-- cyclic exchange every %u tick(s) (%.0f ms) --\n", divider, period_us / 1000.0);
  const auto timer_s = vexa::bench::stats_of(f.timer.lateness_us);
  const auto ex_s = vexa::bench::stats_of(f.lateness_us);
  vexa::bench::print_stats(f.timer.fifo ? "baseline: 1 ms timer lateness (SCHED_FIFO)" : "baseline: 1 ms timer lateness (normal)",
                           timer_s);
  vexa::bench::print_stats("PUL exchange lateness vs the tick grid", ex_s);
  std::printf("   exchanges %zu, intervals longer than period + 1 tick: %zu, behind the exchange grid at the end: %.0f us\n",
              f.lateness_us.size(), f.long_intervals, f.slip_us);
  vexa::bench::result_stats(k + "_timer_lateness", timer_s);
  vexa::bench::result_stats(k + "_exchange_lateness", ex_s);
  vexa::bench::result(k + "_long_intervals", static_cast<double>(f.long_intervals), "", 0);
  vexa::bench::result(k + "_grid_slip", f.slip_us, "us", 0);
  if (timer_s.median > 0) vexa::bench::result(k + "_lateness_median_ratio", ex_s.median / timer_s.median, "x", 2);
  if (timer_s.p99 > 0) vexa::bench::result(k + "_lateness_p99_ratio", ex_s.p99 / timer_s.p99, "x", 2);
  if (!f.snapshot_lateness_us.empty()) {
    const auto s = vexa::bench::stats_of(f.snapshot_lateness_us);
    vexa::bench::print_stats("controller's view: update interval beyond the period", s);
    vexa::bench::result_stats(k + "_snapshot_excess", s);
  }
  const auto d = vexa::bench::stats_of(f.delay_us);
  vexa::bench::print_stats("output change -> output_data_cb", d);
  std::printf("   expected for a change at a random moment: median about %.0f us; superseded before an exchange %zu\n",
              period_us / 2, f.undelivered);
  vexa::bench::result_stats(k + "_output_delay", d);
  vexa::bench::result(k + "_output_delay_median_vs_half_period", d.median / (period_us / 2), "x", 2);
}

// ---- idle cost of the real core --------------------------------------------------------

bool idle_phase(std::chrono::milliseconds window) {
  char dir[] = "/tmp/bench_profinet.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    fail("no temporary directory");
    return false;
  }
  const std::string socket = std::string(dir) + "/pn.sock";
  const uint16_t rpc_port = vexa::bench::free_port();
  vexa::bench::CoreProcess core({.args = {"lo"},
                                 .env = {{"VEXA_RPC_PORT", std::to_string(rpc_port)},
                                         {"VEXA_RPC_ADDRESS", "127.0.0.1"},
                                         {"VEXA_PN_SIM_SOCKET", socket},
                                         {"VEXA_SETTINGS_FILE", std::string(dir) + "/INFO"}},
                                 .binary = VEXA_CORE_BINARY,
                                 .clear_vexa_env = true,
                                 .log_stderr = false,
                                 .dir_prefix = "/tmp/bench_profinet_core."});
  if (rpc_port == 0 || !core.started() || !core.wait_listening(5000ms)) {
    fail("cannot start the core");
    return false;
  }
  vexa::host::Client client;
  bool ok = client.connect("127.0.0.1", rpc_port);
  using namespace vexa::test;
  ok = ok && client.add_device(device_cfg(1, "bench PN")) == 0 &&
       client.add_slot(0, slot_cfg(32, 32, 1, 1, 0, "io")) == 0 &&
       client.add_input_signal(0, 0, signal("in", VX_DTYPE_UINT32, 32, 0)) == 0 &&
       client.add_output_signal(0, 0, signal("out", VX_DTYPE_UINT32, 32, 0)) == 0 &&
       client.add_bus_config(profinet_busconf({profinet_module(0x10, 0x11)}, {0})) == 0 && client.activate_config();
  ok = ok && poll_until(5s, [&] {
         auto s = client.get_status();
         return s && (s->status & vexa::host::kStatusConfigured);
       });
  if (!ok) {
    fail("the PROFINET device does not activate:\n" + core.log());
    return false;
  }
  std::this_thread::sleep_for(300ms);
  std::printf("\n-- idle: device active, no controller --\n");
  vexa::bench::compare_idle(core.pid(), window, 1'000'000, "pn_idle", "bare 1 kHz timer loop",
                            "vexa-core PROFINET, no controller");
  client.disconnect();
  vexa::bench::stop_and_report_exit(core);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      std::fprintf(stderr, "Usage: bench_profinet [--quick]\n  --quick  shorten every phase (smoke run)\n");
      return 2;
    }
  }
  std::printf("bench_profinet%s\n", quick ? " (quick)" : "");
  const auto cycle = quick ? 1000ms : 20000ms;
  for (uint32_t divider : {20u, 1u}) {
    CycleFigures f;
    if (!run_cycle(divider, cycle, &f)) return 1;
    report_cycle(divider, f);
  }
  idle_phase(quick ? 1000ms : 5000ms);
  return vexa::bench::failed() ? 1 : 0;
}
