/*
 * Reads frames from the shared transport until one is an invocation or oneway request. Each other
 * frame is counted in dropped_ and discarded, and transport errors pass straight out.
 */
#include "rpc/arbitrator.h"

#include "rpc/codec.h"

namespace vx::rpc {

Status TransportArbitrator::receive(MessageBuffer& buffer) {
  for (;;) {
    const Status status = shared_.receive(buffer);
    if (status != kSuccess) return status;

    BasicCodec codec(&buffer);
    MessageHeader header;
    codec.read_header(header);
    if (codec.ok() &&
        (header.type == MessageType::kInvocation || header.type == MessageType::kOneway)) {
      return kSuccess;
    }
    ++dropped_;
  }
}

}  // namespace vx::rpc
