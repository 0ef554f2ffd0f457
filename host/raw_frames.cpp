/*
 * Builds message bodies and frames byte by byte, for sending what the normal call path would not
 * produce. build_message lays out the body and build_frame puts the frame header in front of it.
 */
#include "host/raw_frames.h"

#include "rpc/frame.h"

namespace vexa::host {

std::vector<uint8_t> build_message(vx::rpc::MessageType type, uint8_t service, uint8_t method,
                                   uint32_t sequence, std::span<const uint8_t> args, uint8_t version) {
  // The method byte comes before the service byte, and the sequence is stored little-endian:
  // 0x01020304 is written as 04 03 02 01 after the version byte.
  std::vector<uint8_t> body{static_cast<uint8_t>(type),
                            method,
                            service,
                            version,
                            static_cast<uint8_t>(sequence),
                            static_cast<uint8_t>(sequence >> 8),
                            static_cast<uint8_t>(sequence >> 16),
                            static_cast<uint8_t>(sequence >> 24)};
  body.insert(body.end(), args.begin(), args.end());
  return body;
}

std::vector<uint8_t> build_frame(std::span<const uint8_t> body) {
  // Only a body longer than 65535 bytes gets the empty result; any smaller body, empty or not, is
  // framed.
  if (body.size() > UINT16_MAX) return {};
  const auto header = vx::rpc::encode_frame_header(body);
  std::vector<uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace vexa::host
