// Method ids of the core service (service id 1) as the host calls them.
#pragma once

#include <cstdint>

namespace vexa::host {

enum class Method : uint8_t {
  kCoreReset = 1,          // oneway
  kPing = 2,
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

constexpr uint8_t method_id(Method m) { return static_cast<uint8_t>(m); }

}  // namespace vexa::host
