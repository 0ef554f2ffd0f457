// Framing of the host link: every message travels as a 4-byte header (body
// length and CRC-16 of the body, both little-endian) followed by the body.
// The framing works over any ByteStream, so the same code serves the TCP
// link, the host-side client and in-memory streams in tests and fuzzing.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rpc/message_buffer.h"
#include "rpc/rpc_status.h"

namespace vx::rpc {

constexpr size_t kFrameHeaderSize = 4;
constexpr uint16_t kMaxBodyLength = kBufferCapacity;

struct FrameHeader {
  uint16_t length = 0;
  uint16_t crc = 0;
};

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(std::span<const uint8_t> body);
FrameHeader decode_frame_header(std::span<const uint8_t, kFrameHeaderSize> bytes);

// A connected byte stream. Implementations report kConnectionClosed when the
// peer closed it, kReceiveFailed / kSendFailed on other errors.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Status read_exact(uint8_t* data, size_t n) = 0;
  // Writes all of the vectors, as one write where the stream allows it.
  virtual Status write_all(const iovec* iov, int count) = 0;
};

// Reads one frame into `buffer`. Returns kReceiveFailed for a length of 0 or
// above the buffer's capacity (no body byte is read; the stream is then out
// of step and should be dropped), kCrcCheckFailed for a body whose CRC does
// not match (the frame is consumed, the buffer's used length is unchanged).
Status framed_receive(ByteStream& stream, MessageBuffer& buffer);

// Sends the buffer's used bytes as one frame with a single write_all.
Status framed_send(ByteStream& stream, std::span<const uint8_t> body);

}  // namespace vx::rpc
