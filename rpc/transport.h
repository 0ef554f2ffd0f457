// A message transport: receives and sends whole message bodies.
#pragma once

#include <span>

#include "rpc/message_buffer.h"
#include "rpc/rpc_status.h"

namespace vx::rpc {

class Transport {
 public:
  virtual ~Transport() = default;
  // On success the buffer's used length is the body length.
  virtual Status receive(MessageBuffer& buffer) = 0;
  virtual Status send(std::span<const uint8_t> body) = 0;
};

}  // namespace vx::rpc
