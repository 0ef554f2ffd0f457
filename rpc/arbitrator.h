// Shares one transport between the server (requests from the host) and the
// client (calls towards the host). Receiving hands the server the next
// request and disposes of every other frame on the way: a frame whose header
// cannot be read is dropped, and so is a reply, since the core's only call
// towards the host is oneway and no reply is ever awaited.
#pragma once

#include "rpc/transport.h"

namespace vx::rpc {

class TransportArbitrator final : public Transport {
 public:
  explicit TransportArbitrator(Transport& shared) : shared_(shared) {}

  Status receive(MessageBuffer& buffer) override;
  Status send(std::span<const uint8_t> body) override { return shared_.send(body); }

  uint64_t dropped_frames() const { return dropped_; }

 private:
  Transport& shared_;
  uint64_t dropped_ = 0;  // touched by the receiving thread only
};

}  // namespace vx::rpc
