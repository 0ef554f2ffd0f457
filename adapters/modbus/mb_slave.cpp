// The TCP shell of the Modbus server: listener, accept, the thread tMbSlave
// and its one wait. Protocol decisions are the connection engine's
// (mb_connection.h); this file only moves bytes and keeps time.
//
// Steady state per request: two system calls. The client's socket blocks in
// one read (everything the socket holds, so a whole request and any that
// follow it), its receive time-out standing for the wait; one write sends the
// replies. A stop shuts the socket down, which ends the read.
#include "adapters/modbus/mb_slave.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/plat.h"
#include "platform/plat_net.h"

using vexa::plat::IoResult;
using vexa::plat::IoStatus;
using vexa::plat::kNoDeadline;
using vexa::plat::TcpListener;
using vexa::plat::TcpStream;
using vexa::plat::Waiter;

struct mb_transport_t {
  mb_tcp_cfg_t cfg;
  bool server_mode = false;
  std::atomic<bool> disconnected{true};

  std::optional<TcpListener> listener;
  std::optional<TcpStream> stream;

  std::mutex mutex;
  int stream_fd = -1;  // the client's socket, for a stop to shut down
  std::condition_variable changed;
  uint16_t bound_port = 0;  // the port of the first listen, kept for every later one
  bool listen_reported = false;
};

struct mb_slave_t {
  uint8_t unit_id = 0;
  const vexa::plat::Clock* clock = &vexa::plat::RealClock::instance();
  std::atomic<uint32_t> running{0};
  mb_transport_t* transport = nullptr;
  const mb_iomap_t* iomap = nullptr;

  uint32_t idle_wait_ms = 5000;
  uint64_t frame_timeout_ns = mb::kFrameTimeoutNs;
  std::optional<Waiter> waiter;
  std::optional<mb::Connection> connection;

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
};

namespace {

constexpr uint32_t kListenerToken = 1;
constexpr uint32_t kStreamToken = 2;
constexpr uint64_t kNsPerMs = 1000 * 1000;
// Pause before listening again after a failure (port taken, address not
// local): slow enough not to spin on a port someone else holds.
constexpr uint64_t kListenRetryNs = 100 * kNsPerMs;
// Pause after an accept that failed for lack of resources, since the
// listener stays readable.
constexpr uint64_t kResourcePauseNs = 100 * kNsPerMs;
// Whatever stack the caller asks for, the thread gets at least this.
constexpr uint64_t kMinStack = 64 * 1024;

bool is_running(const mb_slave_t& slave) { return slave.running.load(std::memory_order_acquire) != 0; }

// Waits `pause_ns` on the server's clock or until the stop; false once
// stopping.
bool pause_for(mb_slave_t& slave, uint64_t pause_ns) {
  const uint64_t deadline_ns = slave.clock->now_ns() + pause_ns;
  Waiter::Ready ready[1];
  while (is_running(slave)) {
    if (slave.waiter->wait_until(*slave.clock, deadline_ns, ready).deadline_passed) return is_running(slave);
  }
  return false;
}

bool listen_once(mb_slave_t& slave) {
  mb_transport_t& t = *slave.transport;
  const std::optional<uint32_t> address = vexa::plat::ipv4_parse(t.cfg.address);
  uint16_t port = t.cfg.port;
  {
    std::lock_guard lock(t.mutex);
    if (t.bound_port != 0) port = t.bound_port;
  }
  int error = EINVAL;
  if (address) t.listener = TcpListener::open({*address, port}, 1, &error);
  std::lock_guard lock(t.mutex);
  if (!t.listener) {
    if (!t.listen_reported) {
      vx_log(LOG_TYPE_ERROR, "Cannot listen on Modbus TCP %s:%u: %s\n", t.cfg.address.c_str(), port,
             std::strerror(error));
      t.listen_reported = true;
    }
    return false;
  }
  if (t.bound_port == 0) {
    t.bound_port = t.listener->local().port;
    vx_log(LOG_TYPE_INFO, "Modbus TCP server listening on %s:%u\n", t.cfg.address.c_str(), t.bound_port);
    t.changed.notify_all();
  }
  t.listen_reported = false;
  return true;
}

// Listens and accepts one client; the listener is closed again before the
// client is served. false when nothing was accepted (stop, or a failure).
bool accept_client(mb_slave_t& slave) {
  mb_transport_t& t = *slave.transport;
  if (!t.listener && !listen_once(slave)) {
    pause_for(slave, kListenRetryNs);
    return false;
  }
  if (!slave.waiter->add(t.listener->fd(), kListenerToken)) {
    t.listener.reset();
    pause_for(slave, kResourcePauseNs);
    return false;
  }
  Waiter::Ready ready[1];
  std::optional<TcpStream> stream;
  while (is_running(slave) && !stream) {
    slave.waiter->wait_until(kNoDeadline, ready);
    if (!is_running(slave)) break;
    int error = 0;
    stream = t.listener->accept(true, &error);
    if (!stream && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)) {
      pause_for(slave, kResourcePauseNs);
    }
  }
  slave.waiter->remove(t.listener->fd());
  t.listener.reset();  // no second client while this one is served
  if (!stream) return false;

  vx::rpc::apply_keep_alive(stream->fd(), t.cfg.keep_alive);
  if (!stream->set_nonblocking(false)) return false;
  {
    std::lock_guard lock(t.mutex);
    if (!is_running(slave)) return false;
    t.stream_fd = stream->fd();
  }
  t.stream = std::move(stream);
  slave.connection.emplace(*slave.iomap, slave.frame_timeout_ns);
  t.disconnected.store(false);
  if (t.cfg.on_connect) t.cfg.on_connect(false);
  return true;
}

void close_connection(mb_slave_t& slave) {
  mb_transport_t& t = *slave.transport;
  if (!t.stream) return;
  {
    std::lock_guard lock(t.mutex);
    t.stream_fd = -1;
    t.stream.reset();
  }
  slave.connection.reset();
  t.disconnected.store(true);
  if (t.cfg.on_disconnect) t.cfg.on_disconnect(true);
}

// Writes all of `data`, waiting for room while the client is slow to read
// (a stop ends the wait: the wake, or the socket's shutdown).
bool send_all(mb_slave_t& slave, std::span<const uint8_t> data) {
  TcpStream& stream = *slave.transport->stream;
  bool waiting_for_room = false;
  bool ok = true;
  while (!data.empty()) {
    const IoResult io = stream.write(data);
    if (io.ok()) {
      data = data.subspan(io.bytes);
      continue;
    }
    if (io.status != IoStatus::kWouldBlock || !is_running(slave)) {
      ok = false;
      break;
    }
    if (!waiting_for_room) {
      if (!slave.waiter->add(stream.fd(), kStreamToken, false, true)) {
        ok = false;
        break;
      }
      waiting_for_room = true;
    }
    Waiter::Ready ready[1];
    slave.waiter->wait_until(kNoDeadline, ready);
  }
  if (waiting_for_room) slave.waiter->remove(stream.fd());
  return ok;
}

// Serves the connected client until its connection ends or the server stops.
void serve(mb_slave_t& slave) {
  mb_transport_t& t = *slave.transport;
  mb::Connection& connection = *slave.connection;
  const uint64_t idle_ns = std::max<uint64_t>(slave.idle_wait_ms, 1) * kNsPerMs;
  // The socket's receive time-out is the wait: idle_ns while no frame is
  // begun (a silent client's read simply ends and starts again), else the
  // time left until the frame's deadline. It is set only when it changes, so
  // a busy connection makes no extra call.
  uint64_t timeout_set = 0;
  while (is_running(slave)) {
    uint64_t wanted = idle_ns;
    const uint64_t frame_deadline = connection.deadline_ns();
    if (frame_deadline != mb::kNever) {
      const uint64_t before = slave.clock->now_ns();
      wanted = frame_deadline > before ? frame_deadline - before : 1;
    }
    if (wanted != timeout_set && t.stream->set_receive_timeout(wanted)) timeout_set = wanted;
    const std::span<uint8_t> room = connection.input();
    IoResult io{IoStatus::kWouldBlock, 0, 0};
    if (!room.empty()) io = t.stream->read_blocking(room);
    if (!is_running(slave)) return;
    const uint64_t now = slave.clock->now_ns();
    if (io.status == IoStatus::kClosed || io.status == IoStatus::kError) return close_connection(slave);
    if (io.ok()) connection.received(io.bytes, now);
    for (;;) {
      const mb::Connection::Step step = connection.step(now);
      const bool sent = step.reply.empty() || send_all(slave, step.reply);
      if (t.cfg.after_replies) t.cfg.after_replies();
      if (!sent || step.close) return close_connection(slave);
      if (!step.more) break;
    }
  }
}

void run(void* arg) {
  mb_slave_t& slave = *static_cast<mb_slave_t*>(arg);
  mb_transport_t& t = *slave.transport;
  while (is_running(slave)) {
    if (t.disconnected.load() && !accept_client(slave)) continue;
    serve(slave);
  }
  close_connection(slave);
  t.listener.reset();
  // Last touch of the slave: the owner may free it once this is seen.
  std::lock_guard lock(slave.mutex);
  slave.finished = true;
  slave.finished_cv.notify_all();
}

bool start_thread(mb_slave_t& slave, uint32_t priority, uint64_t stack_size) {
  int error = 0;
  slave.waiter = Waiter::create(&error);
  if (!slave.waiter) {
    vx_log(LOG_TYPE_ERROR, "Cannot start the Modbus TCP server: %s\n", std::strerror(error));
    return false;
  }
  slave.running.store(1, std::memory_order_release);
  if (plat_thread_create("tMbSlave", priority, std::max(stack_size, kMinStack), run, &slave) == nullptr) {
    slave.running.store(0);
    return false;
  }
  return true;
}

}  // namespace

mb_transport_t* mb_tcp_init(const mb_tcp_cfg_t* cfg) {
  if (cfg == nullptr) return nullptr;
  auto* transport = new mb_transport_t;
  transport->cfg = *cfg;
  return transport;
}

void mb_tcp_free(mb_transport_t* transport) {
  if (transport == nullptr || transport->server_mode) return;
  delete transport;
}

uint16_t mb_tcp_wait_listening(mb_transport_t* transport, uint32_t timeout_ms) {
  if (transport == nullptr) return 0;
  std::unique_lock lock(transport->mutex);
  transport->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [transport] { return transport->bound_port != 0; });
  return transport->bound_port;
}

bool mb_tcp_connected(const mb_transport_t* transport) {
  return transport != nullptr && !transport->disconnected.load();
}

mb_slave_t* mb_slave_init(const mb_slave_cfg_t* cfg, mb_transport_t* transport) {
  if (cfg == nullptr || transport == nullptr || cfg->iomap == nullptr || transport->server_mode) return nullptr;
  auto* slave = new mb_slave_t;
  slave->unit_id = cfg->unit_id;
  if (cfg->clock != nullptr) slave->clock = cfg->clock;
  slave->transport = transport;
  slave->iomap = cfg->iomap;
  slave->idle_wait_ms = cfg->idle_wait_ms;
  slave->frame_timeout_ns = cfg->frame_timeout_ns;
  transport->server_mode = true;
  if (!start_thread(*slave, cfg->priority, cfg->stack_size)) {
    transport->server_mode = false;
    delete slave;
    return nullptr;
  }
  return slave;
}

void mb_slave_stop(mb_slave_t* slave) {
  if (slave == nullptr) return;
  mb_transport_t& t = *slave->transport;
  slave->running.store(0, std::memory_order_release);
  slave->waiter->wake();
  {
    // A read blocked on the client's socket ends with its shutdown.
    std::lock_guard lock(t.mutex);
    if (t.stream_fd >= 0) ::shutdown(t.stream_fd, SHUT_RDWR);
  }
  {
    std::unique_lock lock(slave->mutex);
    slave->finished_cv.wait(lock, [slave] { return slave->finished; });
  }
  t.server_mode = false;
  delete slave;
}
