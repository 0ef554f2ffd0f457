/*
 * Runs DCP on one interface from a dedicated thread. start() looks up the interface's MAC, opens a
 * raw socket for the DCP EtherType, registers its descriptor with a Waiter, and only then builds
 * Impl and starts run(). run() sends an optional Hello once, then loops: it waits for the socket
 * or the earliest queued Identify deadline, feeds each received frame to dcp::handle, sends
 * replies at once or queues them with a due time, and sends every queued reply that has come due.
 * The destructor sets `stop`, wakes the waiter and joins the thread; `delayed` and `xid` are
 * touched only by the worker thread.
 */
#include "stacks/orvo/orvo_dcp_shell.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "platform/plat_net.h"
#include "stacks/orvo/orvo_dcp.h"

namespace orvo {

namespace {

constexpr uint32_t kPriority = 2;          // the stack's background worker
constexpr size_t kReadsPerTurn = 32;
// When this many responses are queued, further delayed replies are dropped rather than queued.
constexpr size_t kMaxDelayed = 64;         // Identify responses waiting for their delay
// Holds a whole frame of up to kMaxFrame (1514) bytes.
constexpr size_t kBufferSize = 1536;

struct Delayed {
  // On the vexa::plat::mono_ns clock, in nanoseconds.
  uint64_t due_ns = 0;
  std::vector<uint8_t> frame;
};

}  // namespace

struct DcpShell::Impl {
  Impl(Stack& s, vexa::plat::RawSocket r, vexa::plat::Waiter w, const dcp::Mac& m, bool hello)
      : stack(s), raw(std::move(r)), waiter(std::move(w)), mac(m), send_hello(hello) {}

  void run() {
    plat_thread_set_priority(kPriority);
    pthread_setname_np(pthread_self(), "pn_dcp");
    if (send_hello) {
      const DcpIdentity id = stack.dcp_identity();
      // A Hello is only sent when the device already has a name and an address; the first one uses
      // xid 1.
      if (!id.station_name.empty() && id.ip.address != 0) raw.send(dcp::hello(mac, stack, xid++));
    }
    std::vector<uint8_t> buffer(kBufferSize);
    while (!stop.load()) {
      uint64_t deadline = vexa::plat::kNoDeadline;
      // With an empty queue the deadline stays kNoDeadline; otherwise the wait ends no later than
      // the earliest due response.
      for (const Delayed& d : delayed) deadline = std::min(deadline, d.due_ns);
      vexa::plat::Waiter::Ready ready[1];
      const vexa::plat::Waiter::Result result = waiter.wait_until(deadline, ready);
      // Checked right after the wait, so the destructor's wake() ends the loop without reading the
      // socket.
      if (stop.load()) break;
      if (result.count > 0) {
        // At most 32 frames per wake, so the due-response pass below still runs under a burst; the
        // first failing receive ends the batch.
        for (size_t n = 0; n < kReadsPerTurn; ++n) {
          const vexa::plat::IoResult io = raw.receive(buffer);
          if (!io.ok()) break;
          std::optional<dcp::Reply> reply =
              dcp::handle(std::span<const uint8_t>(buffer.data(), io.bytes), mac, stack);
          if (!reply) continue;
          if (reply->delay_ms == 0) {
            raw.send(reply->frame);
          } else if (delayed.size() < kMaxDelayed) {
            // The widening to 64 bits keeps the product from overflowing; e.g. delay_ms 400 gives
            // now + 400000000 ns.
            delayed.push_back({vexa::plat::mono_ns() + uint64_t{reply->delay_ms} * 1000000, std::move(reply->frame)});
          }
        }
      }
      // Runs every turn, whether the wait returned for data or for a deadline.
      const uint64_t now = vexa::plat::mono_ns();
      for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->due_ns <= now) {
          raw.send(it->frame);
          // erase returns the next element, so the loop does not skip one.
          it = delayed.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  Stack& stack;
  vexa::plat::RawSocket raw;
  vexa::plat::Waiter waiter;
  dcp::Mac mac;
  bool send_hello = true;
  uint32_t xid = 1;
  std::vector<Delayed> delayed;
  // Written by the destructor's thread and read by the worker.
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::unique_ptr<DcpShell> DcpShell::start(Stack& stack, const std::string& netif_name) {
  return start(stack, netif_name, DcpShellOptions{});
}

std::unique_ptr<DcpShell> DcpShell::start(Stack& stack, const std::string& netif_name,
                                          const DcpShellOptions& options) {
  const std::optional<plat_netif_info> netif = plat_netif_get(netif_name);
  if (!netif) {
    vx_log(LOG_TYPE_ERROR, "DCP: no network interface %s\n", netif_name.c_str());
    return nullptr;
  }
  dcp::Mac mac{};
  std::copy_n(netif->mac, 6, mac.begin());
  int error = 0;
  std::optional<vexa::plat::RawSocket> raw = vexa::plat::RawSocket::open(netif_name, dcp::kEtherType, &error);
  // The static flag makes only the first failed start in the process log the warning; later ones
  // return nullptr silently.
  if (!raw && (error == EPERM || error == EACCES)) {
    // Not a fault of the device but of how it was started: say what to do,
    // once per process.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      vx_log(LOG_TYPE_WARN,
             "DCP: no right to open a raw socket on %s, so controllers and tools cannot find the device or "
             "assign its name and address (DCP is off). Run vexa-core as root or give it CAP_NET_RAW, "
             "e.g. \"setcap cap_net_raw+ep vexa-core\"\n",
             netif_name.c_str());
    }
    return nullptr;
  }
  if (!raw) {
    vx_log(LOG_TYPE_ERROR, "DCP: cannot open a raw socket on %s: %s\n", netif_name.c_str(), std::strerror(error));
    return nullptr;
  }
  std::optional<vexa::plat::Waiter> waiter = vexa::plat::Waiter::create(&error);
  if (!waiter || !waiter->add(raw->fd(), 0)) {
    vx_log(LOG_TYPE_ERROR, "DCP: cannot wait on the raw socket of %s\n", netif_name.c_str());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(stack, std::move(*raw), std::move(*waiter), mac, options.send_hello);
  Impl* p = impl.get();
  // The thread holds a raw Impl pointer; this stays valid because the destructor joins the thread
  // before impl_ is freed.
  p->thread = std::thread([p] { p->run(); });
  return std::unique_ptr<DcpShell>(new DcpShell(std::move(impl)));
}

DcpShell::DcpShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DcpShell::~DcpShell() {
  // stop is set before wake(), so the woken worker sees it at its check after the wait.
  impl_->stop.store(true);
  impl_->waiter.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace orvo
