// Values the host exchanges with the core: results of the core service
// calls and the bits and ids they carry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vexa::host {

using Bytes = std::vector<uint8_t>;

// Called on the connection's reader thread with the sequence number of each
// notification the core sends (service 2, method 1).
using NotificationHandler = std::function<void(uint32_t sequence)>;

// Core status bits (get_status).
inline constexpr uint32_t kStatusConnected = 0x01;
inline constexpr uint32_t kStatusConfigured = 0x02;
inline constexpr uint32_t kStatusRunning = 0x04;

// Event bits (set_event_mask, get_events).
inline constexpr uint32_t kEventNewOutputs = 0x01;
inline constexpr uint32_t kEventInputsRequested = 0x02;
inline constexpr uint32_t kEventParamWritten = 0x04;
inline constexpr uint32_t kEventStatusChanged = 0x08;
inline constexpr uint32_t kEventMessage = 0x10;

// Message ids (get_message).
inline constexpr int32_t kMessageIdError = 1;
inline constexpr int32_t kMessageIdProfinetSignalLed = 2;

struct Events {
  uint32_t events = 0;
  int32_t rc = 0;
  bool operator==(const Events&) const = default;
};

struct CoreStatus {
  uint32_t status = 0;
  int32_t rc = 0;
  bool operator==(const CoreStatus&) const = default;
};

// One queued message. For kMessageIdError `error` is the error code; for
// every other id the wire carries one byte, which `error` holds.
struct Message {
  int32_t id = 0;
  uint32_t error = 0;
  bool operator==(const Message&) const = default;
};

// rc: messages still queued after this one, or -1 when the queue was empty.
struct MessageReply {
  Message message;
  int32_t rc = 0;
  bool operator==(const MessageReply&) const = default;
};

struct WrittenParam {
  uint16_t slot = 0;
  uint16_t param = 0;
  Bytes value;
  int32_t rc = 0;
  bool operator==(const WrittenParam&) const = default;
};

struct ParamValue {
  Bytes value;
  int32_t rc = 0;
  bool operator==(const ParamValue&) const = default;
};

struct Alarm {
  int32_t type = 0;
  uint16_t code = 0;
  bool operator==(const Alarm&) const = default;
};

// What the reader thread has seen on the connection(s) of one client.
struct LinkCounters {
  uint64_t notifications = 0;       // notifications handled
  uint64_t replies = 0;             // replies handed to a waiting call
  uint64_t unexpected_replies = 0;  // replies no call was waiting for
  uint64_t dropped_frames = 0;      // unreadable headers and frames of any other kind
  uint64_t crc_errors = 0;          // frames whose body failed the CRC check
  bool operator==(const LinkCounters&) const = default;
};

}  // namespace vexa::host
