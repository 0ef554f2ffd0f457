// Encoding of call arguments and strict decoding of reply bodies, on top of
// the link's basic codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rpc/codec.h"
#include "rpc/message_buffer.h"

namespace vexa::host {

// Collects the arguments of one call. Encoding errors stick in the codec.
class ArgWriter {
 public:
  ArgWriter() : codec_(&buffer_) {}
  ArgWriter(const ArgWriter&) = delete;
  ArgWriter& operator=(const ArgWriter&) = delete;

  vx::rpc::BasicCodec& codec() { return codec_; }
  // The encoded arguments, or nullopt when they did not fit a message.
  std::optional<std::span<const uint8_t>> bytes() const;

 private:
  vx::rpc::MessageBuffer buffer_;
  vx::rpc::BasicCodec codec_;
};

// Reads the results out of one reply body (the bytes after its header).
class ReplyReader {
 public:
  explicit ReplyReader(std::span<const uint8_t> body);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  vx::rpc::BasicCodec& codec() { return codec_; }
  // True when every read succeeded and the body held nothing more.
  bool complete() const { return codec_.ok() && codec_.read_remaining() == 0; }

 private:
  vx::rpc::MessageBuffer buffer_;
  vx::rpc::BasicCodec codec_;
};

}  // namespace vexa::host
