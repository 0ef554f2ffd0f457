// One Modbus TCP client connection as an engine without I/O: received bytes
// and the time go in; reply frames, the decision to close and the next
// deadline come out. The shell reads ahead into input() (as many bytes as
// the socket holds, so one read usually brings one or more whole requests)
// and sends each step's reply with one write.
//
// Framing (MBAP header, big-endian): transaction id (2), protocol id (2),
// length (2: unit id plus PDU), unit id (1), then the PDU. The reply echoes
// the transaction and unit ids; every unit id is served.
//
// - A frame whose protocol id is not 0 is consumed without an answer; the
//   connection stays.
// - A length field outside 2..254 (no PDU, or more than the largest PDU)
//   closes the connection: the stream cannot be resynchronised.
// - A frame begun and not completed within the frame time-out (500 ms by
//   default) after its last bytes came closes the connection.
// - Nothing closes an idle connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "adapters/modbus/mb_pdu.h"

namespace mb {

constexpr size_t kMbapHeaderSize = 7;
constexpr size_t kAduMax = kMbapHeaderSize + MB_PDU_MAX;  // 260
constexpr uint64_t kFrameTimeoutNs = 500ull * 1000 * 1000;
constexpr uint64_t kNever = UINT64_MAX;

class Connection {
 public:
  static constexpr size_t kInputCapacity = 4096;
  static constexpr size_t kOutputCapacity = 4096;

  // `iomap` must outlive the connection.
  explicit Connection(const mb_iomap_t& iomap, uint64_t frame_timeout_ns = kFrameTimeoutNs);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Room for the next read. Empty while a step has replies left to give
  // (Step::more) or once the connection is closing.
  std::span<uint8_t> input();
  // `count` bytes were read into input() at `now_ns`.
  void received(size_t count, uint64_t now_ns);
  // Copies what fits of `bytes` into input() (tests, fuzzing); returns the
  // number of bytes taken.
  size_t deliver(std::span<const uint8_t> bytes, uint64_t now_ns);

  struct Step {
    std::span<const uint8_t> reply;  // whole frames, to send in one write; valid until the next call
    bool close = false;              // send `reply`, then close the connection
    bool more = false;               // complete requests wait: call step() again after sending
  };
  // Answers the complete requests received so far (as many as the reply
  // buffer holds) and applies the frame time-out at `now_ns`.
  Step step(uint64_t now_ns);

  // When step() must run next without new bytes: the frame time-out of a
  // frame begun, else kNever.
  uint64_t deadline_ns() const;
  bool closing() const { return closing_; }

 private:
  // Answers the frame at the front of the input if it is complete; false
  // when it is not (or the connection is closing).
  bool answer_one();
  void compact();

  const mb_iomap_t& iomap_;
  const uint64_t frame_timeout_ns_;
  std::array<uint8_t, kInputCapacity> in_{};
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  uint64_t last_bytes_ns_ = 0;
  std::array<uint8_t, kOutputCapacity> out_{};
  size_t out_size_ = 0;
  std::array<uint8_t, MB_PDU_MAX> pdu_{};
  bool closing_ = false;
  bool more_ = false;  // the last step left complete requests for the next
};

}  // namespace mb
