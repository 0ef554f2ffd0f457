// The CC-Link adapter: the configured device as a CC-Link IE Field Basic
// slave with one station per slot (engine: adapters/cclink/cl_slave.h; the
// mapping and callbacks: adapters/cclink/cclink_adapter.h). This is the
// shell: the UDP sockets, the thread "clink", the 1 ms tick, the interface
// table, the address change and the process-wide operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/cclink/cclink_adapter.h"
#include "adapters/cclink/cclink_netlink.h"
#include "platform/plat_net.h"

// Starts the adapter: checks the configuration (refused with an ERROR line
// naming the slot and signal; see vx::cclink::make_layout), allocates the
// zeroed images, starts the engine, opens the sockets (UDP 61450, 61451 and
// 45237 on all local addresses) and starts thread "clink" (priority 15). The
// first call that succeeds starts everything; later calls return the same
// handle. nullptr on failure.
// The engine, its shell and the interface table keep time on `clock`.
vx_adapter_t* vx_cclink_start(vx_device_t* device, const vx_busconf_t* config, const vx_adapter_settings_t& settings,
                              vexa::plat::Clock& clock);

// The alarm operations: the slave error code of the following cyclic
// responses becomes the alarm's code (add) or 0 (remove). The slot index is
// not used. 0, or -1 before the adapter runs or without an alarm to add.
int32_t vx_cclink_add_alarm(uint16_t slot_index, const vx_alarm_t* alarm);
int32_t vx_cclink_remove_alarm(uint16_t slot_index, const vx_alarm_t* alarm);

namespace vx::cclink {

struct ShellPorts {
  uint16_t cyclic = CL_CYCLIC_PORT;
  uint16_t slmp = CL_SLMP_PORT;
  uint16_t slmp_alt = CL_SLMP_ALT_PORT;
};

// The I/O around one started Adapter: three UDP sockets bound to all local
// addresses (so they keep working across an address change), a netlink
// monitor that refreshes the interface table, and a worker thread that
// carries out address changes. step() is one turn of the engine's thread.
class Shell {
 public:
  // Opens everything; nullptr after an ERROR line when a socket cannot be
  // opened. `adapter` must be started; it, `netif` and `clock` (the time of
  // the tick and of the engine) outlive the shell.
  // Ports 0 (tests) bind free ports, which the engine still sees as its own
  // three ports.
  // `on_tick_only` (benchmark baseline): datagrams are not waited for but
  // read on the 1 ms tick, at most one per socket, before the periodic call.
  static std::unique_ptr<Shell> open(Adapter& adapter, OsNetif& netif, const vexa::plat::Clock& clock,
                                     const ShellPorts& ports = {}, bool on_tick_only = false);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Waits until a datagram arrives, the next 1 ms tick is due or the worker
  // finished an address change, and serves that: datagrams are delivered at
  // once (their answers sent), the tick runs the engine's periodic call.
  void step();
  // step() for ever.
  [[noreturn]] void run();

  // The bound local ports (for ports 0).
  ShellPorts bound() const;
  // Any thread: makes the waiting step() return (for alarms).
  void wake() { waiter_.wake(); }

  // Tests: the address changes carried out so far.
  unsigned ip_changes_done() const { return ip_changes_done_; }

 private:
  Shell(Adapter& adapter, OsNetif& netif, const vexa::plat::Clock& clock, vexa::plat::Waiter waiter);
  void send(const cl_slave_output_t& output);
  void receive(size_t socket_index, uint64_t now_ns, size_t limit);
  void worker();

  struct Socket {
    uint16_t engine_port = 0;
    std::optional<vexa::plat::UdpSocket> udp;
  };

  Adapter& adapter_;
  OsNetif& netif_;
  const vexa::plat::Clock& clock_;
  vexa::plat::Waiter waiter_;
  Socket sockets_[3];
  std::optional<NetlinkMonitor> monitor_;
  uint64_t next_tick_ns_ = 0;
  bool on_tick_only_ = false;
  std::vector<uint8_t> buffer_;
  unsigned ip_changes_done_ = 0;

  // The address change worker: one job at a time.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<cl_ip_change_t> job_;
  std::optional<bool> result_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vx::cclink
