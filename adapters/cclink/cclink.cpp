// The CC-Link shell: sockets, the thread "clink" on a 1 ms tick, the address
// change worker, and the process-wide start and alarm operations.
#include "adapters/cclink/cclink.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <variant>

#include "adapters/core_port.h"
#include "core/vx_core.h"
#include "model/vx_images.h"
#include "model/vx_model.h"
#include "platform/plat.h"

namespace vx::cclink {

namespace {

// next_tick_ns_ advances by this step, so the periodic call runs at most once per millisecond.
constexpr uint64_t kTickNs = 1'000'000;        // 1 ms
constexpr size_t kDatagramBytes = 8192;        // a request for 64 stations is under 5 kB
// Caps reads per socket in one wake, so a flooded socket cannot hold off the tick or the other
// sockets. Datagrams beyond the cap stay queued for the next step.
constexpr size_t kDatagramsPerTurn = 16;       // per socket, before the tick gets its turn
// Waiter tokens 0 to 2 are socket indices and 3 is the netlink monitor, which is why step() tests
// token < 3.
constexpr uint32_t kMonitorToken = 3;

}  // namespace

Shell::Shell(Adapter& adapter, OsNetif& netif, const vexa::plat::Clock& clock, vexa::plat::Waiter waiter)
    : adapter_(adapter), netif_(netif), clock_(clock), waiter_(std::move(waiter)), buffer_(kDatagramBytes) {}

// Order: the wait set, then each socket registered under its index, then the monitor, and the
// worker thread last, once every member exists. A failing socket returns before the thread starts,
// so the destructor finds nothing to join. engine_port keeps the fixed CC-Link port even when the
// local port differs (ports 0), so the engine always sees its own three ports.
std::unique_ptr<Shell> Shell::open(Adapter& adapter, OsNetif& netif, const vexa::plat::Clock& clock,
                                   const ShellPorts& ports, bool on_tick_only) {
  std::optional<vexa::plat::Waiter> waiter = vexa::plat::Waiter::create();
  if (!waiter) {
    vx_log(LOG_TYPE_ERROR, "CC-Link: cannot create the wait set\n");
    return nullptr;
  }
  std::unique_ptr<Shell> shell(new Shell(adapter, netif, clock, std::move(*waiter)));
  shell->on_tick_only_ = on_tick_only;
  const uint16_t engine_ports[3] = {CL_CYCLIC_PORT, CL_SLMP_PORT, CL_SLMP_ALT_PORT};
  const uint16_t local_ports[3] = {ports.cyclic, ports.slmp, ports.slmp_alt};
  for (uint32_t i = 0; i < 3; ++i) {
    vexa::plat::UdpOptions options;
    options.local = {vexa::plat::kIpv4Any, local_ports[i]};
    options.reuse_address = true;
    options.broadcast = true;
    int error = 0;
    shell->sockets_[i].engine_port = engine_ports[i];
    shell->sockets_[i].udp = vexa::plat::UdpSocket::open(options, &error);
    // With on_tick_only the sockets are opened but not registered; step() reads them on the tick
    // instead.
    if (!shell->sockets_[i].udp || (!on_tick_only && !shell->waiter_.add(shell->sockets_[i].udp->fd(), i))) {
      vx_log(LOG_TYPE_ERROR, "CC-Link: cannot open UDP port %u\n", unsigned{local_ports[i]});
      return nullptr;
    }
  }
  shell->monitor_ = NetlinkMonitor::open();
  // A monitor that cannot be registered is dropped, and the shell runs without interface change
  // refreshes.
  if (shell->monitor_ && !shell->waiter_.add(shell->monitor_->fd(), kMonitorToken)) shell->monitor_.reset();
  if (!shell->monitor_) vx_log(LOG_TYPE_WARN, "CC-Link: interface changes are not monitored\n");
  shell->thread_ = std::thread([s = shell.get()] { s->worker(); });
  return shell;
}

// stop_ is set under the mutex so the worker cannot check its predicate and then sleep through the
// notify. The worker returns on stop_ even while a job is pending.
Shell::~Shell() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ShellPorts Shell::bound() const {
  return {sockets_[0].udp->local().port, sockets_[1].udp->local().port, sockets_[2].udp->local().port};
}

// One turn in a fixed order: ready datagrams first, then a finished address change, then the tick.
// The first call sets the first tick one period ahead, e.g. now 5,000,000 ns gives 6,000,000.
void Shell::step() {
  uint64_t now = clock_.now_ns();
  if (next_tick_ns_ == 0) next_tick_ns_ = now + kTickNs;
  // Four slots: the three sockets and the monitor.
  vexa::plat::Waiter::Ready ready[4];
  const vexa::plat::Waiter::Result result = waiter_.wait_until(clock_, next_tick_ns_, ready);
  // Read again because the wait may have lasted up to a whole tick.
  now = clock_.now_ns();
  for (size_t i = 0; i < result.count; ++i) {
    if (ready[i].token < 3) {
      receive(ready[i].token, now, kDatagramsPerTurn);
    } else if (ready[i].token == kMonitorToken && monitor_ && monitor_->drain()) {
      netif_.refresh();
    }
  }
  std::optional<bool> changed;
  {
    std::lock_guard lock(mutex_);
    // Taking and clearing the result under the mutex reports each finished change to the engine
    // once.
    changed = std::exchange(result_, std::nullopt);
  }
  if (changed) {
    // The interface table is refreshed before the engine hears of the change, so its view includes
    // the new address.
    netif_.refresh();
    ++ip_changes_done_;
    send(adapter_.ip_change_done(*changed, now));
  }
  if (now >= next_tick_ns_) {
    if (on_tick_only_) {
      for (size_t i = 0; i < 3; ++i) receive(i, now, 1);
    }
    send(adapter_.periodic(now));
    next_tick_ns_ += kTickNs;
    // E.g. a tick due at 6,000,000 but served at 9,200,000 ns: 7,000,000 is still past, so the
    // next tick becomes 10,200,000 and the 7, 8 and 9 ms ticks never run as a burst.
    if (next_tick_ns_ <= now) next_tick_ns_ = now + kTickNs;  // missed ticks are skipped
  }
}

void Shell::run() {
  for (;;) step();
}

// A receive that is not ok ends the batch. Each datagram's answer is sent before raise_events(),
// so the core hears of events only after the reply has gone out.
void Shell::receive(size_t socket_index, uint64_t now_ns, size_t limit) {
  Socket& socket = sockets_[socket_index];
  for (size_t n = 0; n < limit; ++n) {
    vexa::plat::DatagramInfo info;
    const vexa::plat::IoResult io = socket.udp->receive(buffer_, &info);
    if (!io.ok()) return;
    if (info.truncated) continue;  // longer than any frame: not ours
    cl_datagram_t datagram;
    datagram.port = socket.engine_port;
    datagram.source_ip = info.source.address;
    datagram.source_port = info.source.port;
    datagram.destination = info.destination;
    datagram.ifindex = info.ifindex;
    datagram.data = std::span<const uint8_t>(buffer_.data(), io.bytes);
    send(adapter_.deliver(datagram, now_ns));
    adapter_.raise_events();
  }
}

// Each send leaves through the socket whose engine port equals from_port; one matching no socket
// is dropped without a log. An address change replaces any job the worker has not yet taken.
void Shell::send(const cl_slave_output_t& output) {
  for (const cl_send_t& s : output.sends) {
    for (Socket& socket : sockets_) {
      if (socket.engine_port != s.from_port) continue;
      socket.udp->send_from(s.data, {s.to_ip, s.to_port}, s.ifindex, s.from_ip);
      break;
    }
  }
  if (output.ip_change != nullptr) {
    {
      std::lock_guard lock(mutex_);
      job_ = *output.ip_change;
    }
    cv_.notify_one();
  }
}

// Runs the address change on its own thread. The mutex is released while it runs, so send() and
// step(), which take the same mutex, are not held up by it. Afterwards the result is stored and
// the waiter woken so the next step() reports it.
void Shell::worker() {
  pthread_setname_np(pthread_self(), "clink_ip");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || job_.has_value(); });
    if (stop_) return;
    const cl_ip_change_t change = *std::exchange(job_, std::nullopt);
    lock.unlock();
    std::string error;
    const bool ok = change_ipv4_address(change, &error);
    // ifname may fill its whole array with no terminator. Copying into a zeroed array one byte
    // longer gives the log a terminated string.
    char name[sizeof change.ifname + 1] = {};
    std::memcpy(name, change.ifname, sizeof change.ifname);
    if (ok) {
      vx_log(LOG_TYPE_INFO, "CC-Link: IP address of %s set to %s\n", name,
             vexa::plat::ipv4_text(change.new_ip).c_str());
    } else {
      vx_log(LOG_TYPE_WARN, "CC-Link: IP address of %s not changed: %s\n", name, error.c_str());
    }
    lock.lock();
    result_ = ok;
    waiter_.wake();
  }
}

}  // namespace vx::cclink

// ---- the process's adapter -----------------------------------------------------

namespace {

constexpr uint32_t kThreadPriority = 15;
constexpr size_t kThreadStackSize = 4096;

// The adapter's state, behind its handle's context; used by "clink" until
// the process ends (there is no stop).
struct CclinkProcess {
  // The handle's context points back at this state, so the hooks called with that context can
  // reach it.
  CclinkProcess() { handle.context = this; }
  vx_adapter_t handle;
  vx_adapter_images_t images;
  vx::ProcessCorePort port{&handle};
  std::unique_ptr<vx::cclink::OsNetif> netif;
  std::unique_ptr<vx::cclink::Adapter> adapter;
  std::unique_ptr<vx::cclink::Shell> shell;
};

// The adapter once started (once per process; by the host link thread).
std::atomic<CclinkProcess*> g_running{nullptr};

// Stores the code for the engine, which picks it up on the next deliver, periodic or address
// change call. wake() only makes the current wait return early. Returns -1 until a start has
// succeeded.
int32_t set_alarm_code(uint16_t code) {
  CclinkProcess* p = g_running.load();
  if (p == nullptr) return -1;
  p->adapter->set_error_code(code);
  p->shell->wake();
  return 0;
}

}  // namespace

vx_adapter_t* vx_cclink_start(vx_device_t* device, const vx_busconf_t* config, const vx_adapter_settings_t&,
                              vexa::plat::Clock& clock) {
  // After a successful start, every call returns the running handle and ignores its arguments.
  if (CclinkProcess* running = g_running.load()) return &running->handle;
  const auto* cclink = config != nullptr ? std::get_if<vx_cclink_config_t>(&config->member) : nullptr;
  if (device == nullptr || cclink == nullptr) {
    vx_log(LOG_TYPE_ERROR, "CC-Link adapter needs a CC-Link bus configuration\n");
    return nullptr;
  }
  const vx_image_sizes_t in = vx_core_input_sizes();
  const vx_image_sizes_t out = vx_core_output_sizes();
  // The layout is checked against the data sizes only, which keeps signals out of the status
  // bytes.
  std::optional<vx::cclink::Layout> layout = vx::cclink::make_layout(*device, *cclink, in.data, out.data);
  if (!layout) return nullptr;

  // p owns every part until all steps succeed; any early return destroys what was built, and
  // g_running stays nullptr so a later call tries again.
  auto p = std::make_unique<CclinkProcess>();
  vx_adapter_images_create(&p->handle, &p->images, 0, 0);
  p->handle.on_host_lost = nullptr;
  p->netif = std::make_unique<vx::cclink::OsNetif>(clock);
  // out.data is the output status offset: the status bytes start right after the output data area.
  p->adapter = std::make_unique<vx::cclink::Adapter>(*device, *cclink, std::move(*layout), p->port, out.data);
  if (!p->adapter->start(*p->netif, clock.now_ns())) {
    vx_log(LOG_TYPE_ERROR, "CC-Link: the slave engine refused the configuration\n");
    return nullptr;
  }
  p->shell = vx::cclink::Shell::open(*p->adapter, *p->netif, clock);
  if (p->shell == nullptr) return nullptr;
  vx_log(LOG_TYPE_INFO, "CC-Link slave with %u stations on UDP ports %u, %u and %u\n",
         unsigned{p->adapter->layout().stations}, unsigned{CL_CYCLIC_PORT}, unsigned{CL_SLMP_PORT},
         unsigned{CL_SLMP_ALT_PORT});
  // The thread runs Shell::run(), which never returns.
  if (plat_thread_create(
          "clink", kThreadPriority, kThreadStackSize, [](void* arg) { static_cast<vx::cclink::Shell*>(arg)->run(); },
          p->shell.get()) == nullptr) {
    vx_log(LOG_TYPE_ERROR, "CC-Link: cannot start the thread\n");
    return nullptr;
  }
  // Released only once the thread runs. From then on the state is never freed, because "clink"
  // uses it until the process ends.
  CclinkProcess* started = p.release();
  g_running.store(started);
  return &started->handle;
}

// The slot index is not used; a missing alarm gives -1 without touching the engine.
int32_t vx_cclink_add_alarm(uint16_t, const vx_alarm_t* alarm) {
  if (alarm == nullptr) return -1;
  return set_alarm_code(alarm->code);
}

// Code 0 clears the slave error code.
int32_t vx_cclink_remove_alarm(uint16_t, const vx_alarm_t*) { return set_alarm_code(0); }
