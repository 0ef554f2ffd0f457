/*
 * Packs and unpacks the 4-byte frame header and moves one whole frame over a ByteStream. The
 * receive path checks the length before reading the body, and the CRC after it.
 */
#include "rpc/frame.h"

#include "rpc/crc16.h"

namespace vx::rpc {

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(std::span<const uint8_t> body) {
  // Truncates to 16 bits, so callers keep bodies at most kMaxBodyLength, as framed_send checks. A
  // length of 300 is sent as bytes 0x2C, 0x01.
  const auto length = static_cast<uint16_t>(body.size());
  const uint16_t crc = crc16(body);
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(crc),
          static_cast<uint8_t>(crc >> 8)};
}

FrameHeader decode_frame_header(std::span<const uint8_t, kFrameHeaderSize> b) {
  return {static_cast<uint16_t>(b[0] | (b[1] << 8)), static_cast<uint16_t>(b[2] | (b[3] << 8))};
}

Status framed_receive(ByteStream& stream, MessageBuffer& buffer) {
  std::array<uint8_t, kFrameHeaderSize> raw{};
  Status status = stream.read_exact(raw.data(), raw.size());
  if (status != kSuccess) return status;
  const FrameHeader header = decode_frame_header(raw);
  // Rejected before any body byte is read, so the read can never run past the buffer's end.
  if (header.length == 0 || header.length > MessageBuffer::capacity()) return kReceiveFailed;
  status = stream.read_exact(buffer.data(), header.length);
  if (status != kSuccess) return status;
  // On a mismatch the body bytes are already in the buffer, but used() still reports the earlier
  // length.
  if (crc16({buffer.data(), header.length}) != header.crc) return kCrcCheckFailed;
  buffer.set_used(header.length);
  return kSuccess;
}

Status framed_send(ByteStream& stream, std::span<const uint8_t> body) {
  if (body.empty() || body.size() > kMaxBodyLength) return kSendFailed;
  auto header = encode_frame_header(body);
  // The const_cast is needed because iovec's base is a non-const pointer.
  iovec iov[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(body.data()), body.size()}};
  return stream.write_all(iov, 2);
}

}  // namespace vx::rpc
