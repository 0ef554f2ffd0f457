#include "host/link.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "host/tcp_dial.h"
#include "rpc/codec.h"
#include "rpc/frame.h"

namespace vexa::host {
namespace {

using vx::rpc::BasicCodec;
using vx::rpc::MessageBuffer;
using vx::rpc::MessageHeader;
using vx::rpc::MessageType;

constexpr size_t kHeaderSize = 8;

// Set on a reader thread to the link it serves. Calls that would wait for
// that very thread (a two-way call, a join) are refused there.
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

}  // namespace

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
  std::shared_ptr<Stream> stream;
  try {
    stream = std::make_shared<Stream>(fd);
  } catch (...) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    link_up_ = true;
  }
  try {
    reader_ = std::thread(&Link::read_loop, this, stream);
  } catch (...) {
    std::lock_guard lock(mutex_);
    stream_.reset();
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
    // The reader cannot join itself: wake it up and let it end once the
    // handler has returned. The next connect or the destructor joins it.
    std::lock_guard lock(mutex_);
    if (stream_) stream_->shutdown();
    return;
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  close_connection();
}

void Link::close_connection() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = stream_;
  }
  if (stream) stream->shutdown();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  stream_.reset();
  link_up_ = false;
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

bool Link::wait_notifications(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  notify_cv_.wait_for(lock, timeout, [&] { return counters_.notifications >= count || !link_up_; });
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
  std::unique_lock lock(mutex_);
  if (!link_up_) return std::nullopt;
  const uint32_t sequence = next_sequence_++;
  const auto [it, fresh] = pending_.try_emplace(sequence);
  if (!fresh) return std::nullopt;  // the same number is still out after a wrap-around
  PendingCall& call = it->second;   // element references survive rehashing
  call.method = method;
  const auto stream = stream_;
  const auto deadline = std::chrono::steady_clock::now() + call_timeout_;
  lock.unlock();

  encode_request(MessageType::kInvocation, method, sequence, args, body);
  const bool sent = send(*stream, body.bytes());

  lock.lock();
  if (sent) call.cv.wait_until(lock, deadline, [&] { return call.done; });
  std::optional<Bytes> reply = std::move(call.reply);
  pending_.erase(sequence);
  return reply;
}

bool Link::oneway(uint8_t method, std::span<const uint8_t> args) {
  if (!fits_message(args)) return false;
  std::shared_ptr<Stream> stream;
  uint32_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (!link_up_) return false;
    sequence = next_sequence_++;
    stream = stream_;
  }
  MessageBuffer body;
  encode_request(MessageType::kOneway, method, sequence, args, body);
  return send(*stream, body.bytes());
}

bool Link::send_raw(std::span<const uint8_t> bytes) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!link_up_) return false;
    stream = stream_;
  }
  if (bytes.empty()) return true;
  std::lock_guard lock(send_mutex_);
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  if (stream->write_all(&iov, 1) == vx::rpc::kSuccess) return true;
  stream->shutdown();
  return false;
}

void Link::read_loop(std::shared_ptr<Stream> stream) {
  tls_reader_link = this;
  const auto frame = vx::rpc::MessageBufferFactory{}.create();
  while (frame) {
    const vx::rpc::Status status = vx::rpc::framed_receive(*stream, *frame);
    if (status == vx::rpc::kCrcCheckFailed) {
      std::lock_guard lock(mutex_);
      ++counters_.crc_errors;
      continue;
    }
    // Closed, broken, or a bad length that leaves the stream out of step.
    if (status != vx::rpc::kSuccess) break;
    handle_frame(*frame);
  }
  stream->shutdown();
  link_lost();
  tls_reader_link = nullptr;
}

void Link::handle_frame(MessageBuffer& frame) {
  BasicCodec codec(&frame);
  MessageHeader header;
  codec.read_header(header);
  const bool readable = codec.ok();
  const auto payload = frame.bytes().subspan(std::min<size_t>(kHeaderSize, frame.used()));

  if (readable && header.type == MessageType::kReply) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(header.sequence);
    if (it == pending_.end() || it->second.done || header.service != vx::rpc::kCoreServiceId ||
        header.method != it->second.method) {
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
    std::shared_ptr<const NotificationHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) {
      try {
        (*handler)(header.sequence);
      } catch (...) {
        // A throwing handler must not take the connection down with it.
      }
    }
    // Counted once handled, so a waiter sees the handler's effects.
    std::lock_guard lock(mutex_);
    ++counters_.notifications;
    notify_cv_.notify_all();
    return;
  }

  std::lock_guard lock(mutex_);
  ++counters_.dropped_frames;
}

void Link::link_lost() {
  std::lock_guard lock(mutex_);
  link_up_ = false;
  for (auto& [sequence, call] : pending_) {
    call.done = true;
    call.cv.notify_one();
  }
  notify_cv_.notify_all();
}

}  // namespace vexa::host
