// Status numbers of the host link. 0 is success; every layer keeps the first
// non-zero status it meets.
#pragma once

#include <cstdint>

namespace vx::rpc {

using Status = uint32_t;

enum : Status {
  kSuccess = 0,
  kFail = 1,
  kInvalidArgument = 4,
  kTimeout = 5,
  kInvalidMessageVersion = 6,
  kExpectedReply = 7,
  kCrcCheckFailed = 8,
  kBufferOverrun = 9,
  kConnectionFailure = 11,
  kConnectionClosed = 12,
  kMemoryError = 13,
  kServerIsDown = 14,
  kReceiveFailed = 16,
  kSendFailed = 17,
};

enum class MessageType : uint8_t {
  kInvocation = 0,
  kOneway = 1,
  kReply = 2,
  kNotification = 3,
};

constexpr uint8_t kCodecVersion = 1;
constexpr uint8_t kCoreServiceId = 1;  // VX_CORE_SERVICE_ID
constexpr uint8_t kHostServiceId = 2;  // VX_HOST_SERVICE_ID
constexpr uint8_t kHostNotifyEventsMethod = 1;
constexpr uint16_t kDefaultRpcPort = 5150;

}  // namespace vx::rpc
