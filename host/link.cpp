#include "host/link.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "host/tcp_dial.h"
#include "rpc/codec.h"
#include "rpc/frame.h"

namespace vexa::host {
namespace {

using vx::rpc::BasicCodec;
using vx::rpc::MessageBuffer;
using vx::rpc::MessageHeader;
using vx::rpc::MessageType;
using vx::rpc::Status;

constexpr size_t kHeaderSize = 8;

// Tags of the background thread's epoll set, in the low half of the event
// data; the socket's high half holds the number of its arming.
constexpr uint32_t kSocketTag = 1;
constexpr uint32_t kWakeTag = 2;

uint64_t socket_event_data(uint32_t arming) { return (uint64_t{arming} << 32) | kSocketTag; }

// Set on a background thread to the link it serves. Calls that would wait
// for that very thread (a two-way call, a join) are refused there.
thread_local const Link* tls_reader_link = nullptr;

bool fits_message(std::span<const uint8_t> args) { return args.size() <= vx::rpc::kMaxBodyLength - kHeaderSize; }

// A request of the core service: header, then the encoded arguments.
void encode_request(MessageType type, uint8_t method, uint32_t sequence, std::span<const uint8_t> args,
                    MessageBuffer& body) {
  BasicCodec codec(&body);
  codec.write_header({type, vx::rpc::kCoreServiceId, method, sequence});
  std::copy(args.begin(), args.end(), body.data() + kHeaderSize);
  body.set_used(static_cast<uint16_t>(kHeaderSize + args.size()));
}

// True when `bytes` start with a whole frame, or with a frame header whose
// length no frame can have (framed_receive refuses it without reading on).
bool frame_ready(std::span<const uint8_t> bytes) {
  if (bytes.size() < vx::rpc::kFrameHeaderSize) return false;
  const auto header = vx::rpc::decode_frame_header(bytes.first<vx::rpc::kFrameHeaderSize>());
  if (header.length == 0 || header.length > MessageBuffer::capacity()) return true;
  return bytes.size() >= vx::rpc::kFrameHeaderSize + header.length;
}

// Receives one frame, waiting for the socket until `deadline` at most.
// kTimeout when no whole frame came in time; bytes of a frame received so
// far stay in the stream's buffer for the next reader.
Status receive_frame(vx::rpc::SocketStream& stream, MessageBuffer& frame, std::chrono::steady_clock::time_point deadline) {
  while (!frame_ready(stream.buffered())) {
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::microseconds::zero()) return vx::rpc::kTimeout;
    const Status status = stream.receive_some(left);
    if (status != vx::rpc::kSuccess) return status;
  }
  return vx::rpc::framed_receive(stream, frame);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct Link::Connection {
  // Takes over `socket`, which is closed with the connection.
  explicit Connection(int socket)
      : stream(socket), epoll(::epoll_create1(EPOLL_CLOEXEC)), wake_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Both descriptors made and registered in the epoll set.
  bool ready() {
    if (epoll.get() < 0 || wake_event.get() < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake_event.get(), &event) != 0) return false;
    // One event per arming: see Link::watch_socket.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = socket_event_data(arming);
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stream.fd(), &event) == 0;
  }

  Stream stream;
  FileDescriptor epoll;
  FileDescriptor wake_event;

  // Guarded by Link::mutex_.
  bool reading = false;         // the read token
  size_t calls = 0;             // two-way calls in progress
  bool armed = true;            // the socket's next event wakes the background thread
  uint32_t arming = 0;          // counts the armings, to tell a stale event
  bool frame_buffered = false;  // a whole frame was left in the stream's buffer
  bool woken = false;           // wake_event is signalled and not yet read
  bool handling = false;        // the handler is running
  bool closing = false;         // closed from this side: stop, drop what is queued
  bool lost = false;            // ended: calls failed, the background thread stops
  std::deque<uint32_t> notifications;  // read and not yet handled
};

Link::~Link() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  close_connection();
}

bool Link::on_reader_thread() const { return tls_reader_link == this; }

bool Link::connect(std::string host, uint16_t port, std::chrono::milliseconds timeout) {
  if (on_reader_thread()) return false;
  std::lock_guard lifecycle(lifecycle_mutex_);
  close_connection();
  host_ = std::move(host);
  port_ = port;
  connect_timeout_ = timeout;
  have_address_ = true;

  const int fd = tcp_dial(host_, port_, connect_timeout_);
  if (fd < 0) return false;
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(fd);
  } catch (...) {
    ::close(fd);
    return false;
  }
  if (!connection->ready()) return false;
  {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    link_up_ = true;
  }
  try {
    reader_ = std::thread(&Link::background_loop, this, connection);
  } catch (...) {
    std::lock_guard lock(mutex_);
    connection_.reset();
    link_up_ = false;
    return false;
  }
  return true;
}

bool Link::reconnect() {
  if (on_reader_thread()) return false;
  std::string host;
  uint16_t port;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!have_address_) return false;
    host = host_;
    port = port_;
    timeout = connect_timeout_;
  }
  return connect(std::move(host), port, timeout);
}

void Link::disconnect() {
  if (on_reader_thread()) {
    // The background thread cannot join itself: tell it to stop once the
    // handler has returned. The next connect or the destructor joins it.
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      connection = connection_;
      if (connection) connection->closing = true;
    }
    if (connection) connection->stream.shutdown();
    return;
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  close_connection();
}

void Link::close_connection() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = connection_;
    if (connection) {
      connection->closing = true;
      wake(*connection);
    }
  }
  // Wakes calls blocked reading; they fail.
  if (connection) connection->stream.shutdown();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  if (connection) lose(*connection);
  connection_.reset();
  link_up_ = false;
  notify_cv_.notify_all();
}

bool Link::connected() const {
  std::lock_guard lock(mutex_);
  return link_up_;
}

void Link::set_call_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  call_timeout_ = timeout;
}

std::chrono::milliseconds Link::call_timeout() const {
  std::lock_guard lock(mutex_);
  return call_timeout_;
}

void Link::set_next_sequence(uint32_t sequence) {
  std::lock_guard lock(mutex_);
  next_sequence_ = sequence;
}

uint32_t Link::next_sequence() const {
  std::lock_guard lock(mutex_);
  return next_sequence_;
}

void Link::set_notification_handler(NotificationHandler handler) {
  auto shared = handler ? std::make_shared<const NotificationHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

uint64_t Link::notification_count() const {
  std::lock_guard lock(mutex_);
  return counters_.notifications;
}

bool Link::notifications_in_hand() const {
  return connection_ && (connection_->handling || !connection_->notifications.empty());
}

bool Link::wait_notifications(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Notifications read before the connection ended are still handled.
  notify_cv_.wait_for(lock, timeout,
                      [&] { return counters_.notifications >= count || (!link_up_ && !notifications_in_hand()); });
  return counters_.notifications >= count;
}

LinkCounters Link::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool Link::send(Stream& stream, std::span<const uint8_t> body) {
  std::lock_guard lock(send_mutex_);
  if (vx::rpc::framed_send(stream, body) == vx::rpc::kSuccess) return true;
  // A socket that fails a write is broken: let the reader see the end of it.
  stream.shutdown();
  return false;
}

std::optional<Bytes> Link::invoke(uint8_t method, std::span<const uint8_t> args) {
  // The reply would have to be read by the very thread that waits for it.
  if (on_reader_thread() || !fits_message(args)) return std::nullopt;
  MessageBuffer body;
  Lock lock(mutex_);
  if (!link_up_) return std::nullopt;
  const uint32_t sequence = next_sequence_++;
  const auto [it, fresh] = pending_.try_emplace(sequence);
  if (!fresh) return std::nullopt;  // the same number is still out after a wrap-around
  PendingCall& call = it->second;   // element references survive rehashing
  const std::shared_ptr<Connection> connection = connection_;
  call.connection = connection.get();
  call.method = method;
  ++connection->calls;
  // From here on this call reads what comes: the background thread need not
  // be woken by it (not even by a reply that comes back very quickly).
  watch_socket(*connection, false);
  const auto deadline = Clock::now() + call_timeout_;
  lock.unlock();

  encode_request(MessageType::kInvocation, method, sequence, args, body);
  const bool sent = send(connection->stream, body.bytes());

  lock.lock();
  if (sent) wait_for_reply(*connection, call, deadline, lock);
  std::optional<Bytes> reply;
  reply.swap(call.reply);
  pending_.erase(sequence);
  end_call(*connection);
  return reply;
}

void Link::wait_for_reply(Connection& connection, PendingCall& call, Clock::time_point deadline, Lock& lock) {
  for (;;) {
    if (call.done || Clock::now() >= deadline) return;
    if (!connection.reading) {
      connection.reading = true;
      read_for(connection, call, deadline, lock);
      release_token(connection);
      continue;
    }
    // Another thread reads: it hands over this call's reply, or the token.
    call.wants_token = true;
    call.cv.wait_until(lock, deadline);
    call.wants_token = false;
  }
}

void Link::read_for(Connection& connection, PendingCall& call, Clock::time_point deadline, Lock& lock) {
  MessageBuffer frame;
  while (!call.done && !connection.lost) {
    lock.unlock();
    const Status status = receive_frame(connection.stream, frame, deadline);
    lock.lock();
    if (status == vx::rpc::kSuccess) {
      dispatch(connection, frame);
    } else if (status == vx::rpc::kCrcCheckFailed) {
      ++counters_.crc_errors;
    } else if (status == vx::rpc::kTimeout) {
      return;
    } else {
      // Closed, broken, or a bad length that leaves the stream out of step.
      lose(connection);
      return;
    }
  }
}

void Link::release_token(Connection& connection) {
  connection.reading = false;
  connection.frame_buffered = frame_ready(connection.stream.buffered());
  pass_token(connection);
}

void Link::pass_token(Connection& connection) {
  // One waiting caller is enough: it takes the token, or on its way out
  // passes it on in turn.
  for (auto& [sequence, call] : pending_) {
    if (call.connection == &connection && call.wants_token && !call.done) {
      call.wants_token = false;
      call.cv.notify_one();
      return;
    }
  }
}

void Link::end_call(Connection& connection) {
  if (--connection.calls > 0) {
    if (!connection.reading) pass_token(connection);
    return;
  }
  if (connection.lost || connection.closing) return;
  // The last call has ended: the background thread watches again, and reads
  // what the calls left behind in the buffer.
  watch_socket(connection, true);
  if (connection.frame_buffered && !connection.reading) wake(connection);
}

void Link::watch_socket(Connection& connection, bool on) {
  if (connection.armed == on || connection.lost) return;
  // The socket stays in the set with EPOLLONESHOT: epoll reports a hang-up
  // or an error even when no event is asked for, but with EPOLLONESHOT only
  // once per arming, so a broken socket cannot make the background thread
  // spin while a call holds the token.
  epoll_event event{};
  event.events = on ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
  const uint32_t arming = on ? connection.arming + 1 : connection.arming;
  event.data.u64 = socket_event_data(arming);
  if (::epoll_ctl(connection.epoll.get(), EPOLL_CTL_MOD, connection.stream.fd(), &event) != 0) {
    // Without its watch the connection cannot be served as it should.
    connection.stream.shutdown();
    lose(connection);
    return;
  }
  connection.armed = on;
  connection.arming = arming;
}

void Link::wake(Connection& connection) {
  if (connection.woken) return;
  const uint64_t one = 1;
  if (::write(connection.wake_event.get(), &one, sizeof(one)) == sizeof(one)) connection.woken = true;
}

bool Link::oneway(uint8_t method, std::span<const uint8_t> args) {
  if (!fits_message(args)) return false;
  std::shared_ptr<Connection> connection;
  uint32_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (!link_up_) return false;
    sequence = next_sequence_++;
    connection = connection_;
  }
  MessageBuffer body;
  encode_request(MessageType::kOneway, method, sequence, args, body);
  return send(connection->stream, body.bytes());
}

bool Link::send_raw(std::span<const uint8_t> bytes) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!link_up_) return false;
    connection = connection_;
  }
  if (bytes.empty()) return true;
  std::lock_guard lock(send_mutex_);
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  if (connection->stream.write_all(&iov, 1) == vx::rpc::kSuccess) return true;
  connection->stream.shutdown();
  return false;
}

void Link::background_loop(std::shared_ptr<Connection> connection) {
  tls_reader_link = this;
  Connection& c = *connection;
  const auto frame = vx::rpc::MessageBufferFactory{}.create();
  Lock lock(mutex_);
  bool readable = false;
  while (frame) {
    // Notifications, in the order they were read.
    while (!c.notifications.empty() && !c.closing) {
      const uint32_t sequence = c.notifications.front();
      c.notifications.pop_front();
      c.handling = true;
      const auto handler = handler_;
      lock.unlock();
      if (handler) {
        try {
          (*handler)(sequence);
        } catch (...) {
          // A throwing handler must not take the connection down with it.
        }
      }
      lock.lock();
      c.handling = false;
      // Counted once handled, so a waiter sees the handler's effects.
      ++counters_.notifications;
      notify_cv_.notify_all();
    }
    if (c.closing || c.lost) break;

    // Read what has come, unless a call is reading: it reads everything.
    if ((readable || c.frame_buffered) && !c.reading) {
      c.reading = true;
      lock.unlock();
      const Status status = read_ready(c, *frame);
      lock.lock();
      release_token(c);
      if (status != vx::rpc::kSuccess) lose(c);
      readable = false;
      continue;  // to the notifications it read
    }

    readable = false;
    // With calls in progress, the last one to end arms the socket again.
    if (c.calls == 0) watch_socket(c, true);
    lock.unlock();
    epoll_event events[2];
    const int n = ::epoll_wait(c.epoll.get(), events, 2, -1);
    const int error = errno;
    lock.lock();
    if (n < 0 && error != EINTR) {
      lose(c);
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (static_cast<uint32_t>(data) == kSocketTag) {
        readable = true;
        // One event per arming. An event of an earlier arming, taken just
        // before a call disarmed the socket and the last call armed it
        // again, leaves the current arming alone.
        if (data >> 32 == c.arming) c.armed = false;
      } else {
        uint64_t count = 0;
        while (::read(c.wake_event.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
        }
        c.woken = false;
      }
    }
  }
  c.notifications.clear();
  lose(c);
  notify_cv_.notify_all();
  lock.unlock();
  c.stream.shutdown();
  tls_reader_link = nullptr;
}

Status Link::read_ready(Connection& connection, MessageBuffer& frame) {
  Stream& stream = connection.stream;
  // One recv() at most: with more in the socket, epoll reports it again.
  bool received = false;
  for (;;) {
    if (!frame_ready(stream.buffered())) {
      if (received) return vx::rpc::kSuccess;
      received = true;
      const Status status = stream.receive_some(std::chrono::microseconds::zero());
      if (status == vx::rpc::kTimeout) return vx::rpc::kSuccess;
      if (status != vx::rpc::kSuccess) return status;
      continue;
    }
    const Status status = vx::rpc::framed_receive(stream, frame);
    if (status != vx::rpc::kSuccess && status != vx::rpc::kCrcCheckFailed) return status;
    std::lock_guard lock(mutex_);
    if (status == vx::rpc::kSuccess) {
      dispatch(connection, frame);
    } else {
      ++counters_.crc_errors;
    }
  }
}

void Link::dispatch(Connection& connection, MessageBuffer& frame) {
  BasicCodec codec(&frame);
  MessageHeader header;
  codec.read_header(header);
  const bool readable = codec.ok();
  const auto payload = frame.bytes().subspan(std::min<size_t>(kHeaderSize, frame.used()));

  if (readable && header.type == MessageType::kReply) {
    const auto it = pending_.find(header.sequence);
    if (it == pending_.end() || it->second.done || it->second.connection != &connection ||
        header.service != vx::rpc::kCoreServiceId || header.method != it->second.method) {
      ++counters_.unexpected_replies;
      return;
    }
    it->second.reply.emplace(payload.begin(), payload.end());
    it->second.done = true;
    it->second.cv.notify_one();
    ++counters_.replies;
    return;
  }

  if (readable && header.type == MessageType::kOneway && header.service == vx::rpc::kHostServiceId &&
      header.method == vx::rpc::kHostNotifyEventsMethod) {
    // The handler runs on the background thread, whoever read the frame.
    connection.notifications.push_back(header.sequence);
    if (!on_reader_thread()) wake(connection);
    return;
  }

  ++counters_.dropped_frames;
}

void Link::lose(Connection& connection) {
  if (connection.lost) return;
  connection.lost = true;
  if (connection_.get() == &connection) link_up_ = false;
  for (auto& [sequence, call] : pending_) {
    if (call.connection != &connection) continue;
    call.done = true;
    call.cv.notify_one();
  }
  notify_cv_.notify_all();
  wake(connection);
}

}  // namespace vexa::host
