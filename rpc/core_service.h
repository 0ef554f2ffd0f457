// The core service (service id 1): maps each method id onto a core operation,
// decoding the arguments and encoding the results of the method.
#pragma once

#include "rpc/server.h"

namespace vx::rpc {

enum CoreMethod : uint8_t {
  kCoreReset = 1,
  kCorePing = 2,
  kSetEventMask = 3,
  kGetEvents = 4,
  kGetStatus = 5,
  kGetMessage = 6,
  kEnableWatchdog = 7,
  kAddDevice = 8,
  kAddSlot = 9,
  kAddInputSignal = 10,
  kAddOutputSignal = 11,
  kAddParam = 12,
  kAddBusConfig = 13,
  kReservedCall = 14,
  kActivateConfig = 15,
  kGetOutputs = 16,
  kSetInputs = 17,
  kGetWrittenParam = 18,
  kSetParam = 19,
  kGetParam = 20,
  kAddAlarm = 21,
  kRemoveAlarm = 22,
};

class VexaCoreService final : public Service {
 public:
  VexaCoreService() : Service(kCoreServiceId) {}
  Status handle_invocation(uint8_t method, uint32_t sequence, BasicCodec& codec, MessageBufferFactory& factory,
                           MessageBuffer& buffer) override;
};

}  // namespace vx::rpc
