// The core service (service id 1): maps each method id onto a core operation,
// decoding the arguments and encoding the results of the method.
#pragma once

#include "rpc/core_methods.h"
#include "rpc/server.h"

namespace vx::rpc {

class VexaCoreService final : public Service {
 public:
  VexaCoreService() : Service(kCoreServiceId) {}
  Status handle_invocation(uint8_t method, uint32_t sequence, BasicCodec& codec, MessageBufferFactory& factory,
                           MessageBuffer& buffer) override;
};

}  // namespace vx::rpc
