/*
 * Buffers one Modbus TCP byte stream, splits it into MBAP frames, runs each request's PDU against
 * the iomap and gathers the replies for one step. The caller fills input() (or calls deliver),
 * reports the count with received, then calls step and sends the returned bytes. While `more_` is
 * set, no input is taken until a later step drains the backlog. A frame with an impossible length
 * field, or an incomplete frame left too long, marks the connection as closing.
 */
#include "adapters/modbus/mb_connection.h"

#include <algorithm>
#include <cstring>

namespace mb {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Length field: the unit id and a PDU of at least its function code.
constexpr uint16_t kMinLengthField = 2;
constexpr uint16_t kMaxLengthField = MB_PDU_MAX + 1;
// Bytes of a frame before the counted part: transaction id, protocol id,
// length.
constexpr size_t kUncounted = 6;

}  // namespace

Connection::Connection(const mb_iomap_t& iomap, uint64_t frame_timeout_ns)
    : iomap_(iomap), frame_timeout_ns_(frame_timeout_ns) {}

std::span<uint8_t> Connection::input() {
  if (closing_ || more_) return {};
  return std::span<uint8_t>(in_).subspan(in_end_);
}

void Connection::received(size_t count, uint64_t now_ns) {
  if (count == 0) return;
  // Clamped to the free space, so a count that is too large cannot push in_end_ past the buffer.
  in_end_ += std::min(count, in_.size() - in_end_);
  last_bytes_ns_ = now_ns;
}

size_t Connection::deliver(std::span<const uint8_t> bytes, uint64_t now_ns) {
  const std::span<uint8_t> room = input();
  const size_t count = std::min(room.size(), bytes.size());
  if (count > 0) std::memcpy(room.data(), bytes.data(), count);
  received(count, now_ns);
  return count;
}

bool Connection::answer_one() {
  const size_t available = in_end_ - in_begin_;
  if (closing_ || available < kMbapHeaderSize) return false;
  const uint8_t* frame = in_.data() + in_begin_;
  const uint16_t length = be16(frame + 4);
  // The length counts the unit id plus the PDU, so below 2 there is no function code and above
  // MB_PDU_MAX + 1 the PDU cannot fit pdu_; the stream cannot be resynchronised, so it closes.
  if (length < kMinLengthField || length > kMaxLengthField) {
    closing_ = true;
    return false;
  }
  const size_t total = kUncounted + length;
  if (available < total) return false;
  // Consumed before the protocol check, so a frame with a nonzero protocol id is skipped whole
  // without an answer.
  in_begin_ += total;
  if (be16(frame + 2) != 0) return true;  // not Modbus: no answer

  // Minus the unit id: a length field of 6 gives a 12-byte frame with a 5-byte PDU.
  const size_t request_length = length - 1u;
  std::memcpy(pdu_.data(), frame + kMbapHeaderSize, request_length);
  const size_t reply_length = mb_pdu_execute(iomap_, pdu_.data(), request_length);
  // The reply is built in pdu_ over the request, and a length of 0 means no reply is sent.
  if (reply_length == 0) return true;
  uint8_t* reply = out_.data() + out_size_;
  const uint16_t reply_field = static_cast<uint16_t>(reply_length + 1);
  // The transaction id and unit id are echoed and the protocol id is 0; the length field again
  // counts the unit id plus the reply PDU.
  reply[0] = frame[0];
  reply[1] = frame[1];
  reply[2] = 0;
  reply[3] = 0;
  reply[4] = static_cast<uint8_t>(reply_field >> 8);
  reply[5] = static_cast<uint8_t>(reply_field);
  reply[6] = frame[6];
  std::memcpy(reply + kMbapHeaderSize, pdu_.data(), reply_length);
  out_size_ += kMbapHeaderSize + reply_length;
  return true;
}

void Connection::compact() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
}

Connection::Step Connection::step(uint64_t now_ns) {
  out_size_ = 0;
  more_ = false;
  if (closing_) return {{}, true, false};
  bool room = true;
  for (;;) {
    // Stops answering once another maximum-size ADU might not fit in out_.
    room = out_size_ + kAduMax <= out_.size();
    if (!room || !answer_one()) break;
  }
  if (!closing_) {
    // Output is full while bytes remain unanswered: `more_` blocks input and the deadline until
    // the next step, and the buffer is left uncompacted.
    if (!room && in_end_ > in_begin_) {
      more_ = true;
    } else {
      compact();
      // A frame begun and left incomplete for too long.
      if (in_end_ > 0 && now_ns >= last_bytes_ns_ && now_ns - last_bytes_ns_ >= frame_timeout_ns_) closing_ = true;
    }
  }
  return {std::span<const uint8_t>(out_.data(), out_size_), closing_, more_};
}

uint64_t Connection::deadline_ns() const {
  if (closing_ || more_ || in_end_ == in_begin_) return kNever;
  // Guards the sum below against overflowing uint64_t; in that case there is no deadline.
  if (last_bytes_ns_ > kNever - frame_timeout_ns_) return kNever;
  return last_bytes_ns_ + frame_timeout_ns_;
}

}  // namespace mb
