// Method ids of the core service (service id 1), one table for both ends of
// the host link: the core service dispatches on them and the host-side
// client calls them. Header only, so the host library needs nothing of the
// core to use it.
#pragma once

#include <cstdint>

namespace vx::rpc {

enum CoreMethod : uint8_t {
  kCoreReset = 1,          // oneway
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
  kActivateConfig = 15,    // oneway
  kGetOutputs = 16,
  kSetInputs = 17,         // oneway
  kGetWrittenParam = 18,
  kSetParam = 19,
  kGetParam = 20,
  kAddAlarm = 21,
  kRemoveAlarm = 22,
};

}  // namespace vx::rpc
