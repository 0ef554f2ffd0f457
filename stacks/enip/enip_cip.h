// CIP explicit messaging: general statuses, service codes, the Message
// Router request and response, and the Unconnected_Send wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stacks/enip/enip_epath.h"
#include "stacks/enip/enip_wire.h"

namespace enip {

// General status of a CIP response.
constexpr uint8_t kCipSuccess = 0x00;
constexpr uint8_t kCipConnectionFailure = 0x01;
constexpr uint8_t kCipResourceUnavailable = 0x02;
constexpr uint8_t kCipInvalidParameterValue = 0x03;
constexpr uint8_t kCipPathSegmentError = 0x04;
constexpr uint8_t kCipPathDestinationUnknown = 0x05;
constexpr uint8_t kCipServiceNotSupported = 0x08;
constexpr uint8_t kCipInvalidAttributeValue = 0x09;
constexpr uint8_t kCipObjectStateConflict = 0x0C;
constexpr uint8_t kCipAttributeNotSettable = 0x0E;
constexpr uint8_t kCipDeviceStateConflict = 0x10;
constexpr uint8_t kCipReplyDataTooLarge = 0x11;
constexpr uint8_t kCipNotEnoughData = 0x13;
constexpr uint8_t kCipAttributeNotSupported = 0x14;
constexpr uint8_t kCipTooMuchData = 0x15;
constexpr uint8_t kCipObjectDoesNotExist = 0x16;
constexpr uint8_t kCipInvalidParameter = 0x20;
constexpr uint8_t kCipPathSizeInvalid = 0x26;

// Service codes (a response carries the request's code with bit 7 set).
constexpr uint8_t kSvcGetAttributesAll = 0x01;
constexpr uint8_t kSvcReset = 0x05;
constexpr uint8_t kSvcGetAttributeSingle = 0x0E;
constexpr uint8_t kSvcSetAttributeSingle = 0x10;
constexpr uint8_t kSvcForwardClose = 0x4E;
constexpr uint8_t kSvcUnconnectedSend = 0x52;
constexpr uint8_t kSvcForwardOpen = 0x54;
constexpr uint8_t kSvcLargeForwardOpen = 0x5B;
constexpr uint8_t kSvcReplyFlag = 0x80;

// Classes of the objects a target has.
constexpr uint16_t kClassIdentity = 0x01;
constexpr uint16_t kClassMessageRouter = 0x02;
constexpr uint16_t kClassAssembly = 0x04;
constexpr uint16_t kClassConnectionManager = 0x06;
constexpr uint16_t kClassQos = 0x48;
constexpr uint16_t kClassTcpIp = 0xF5;
constexpr uint16_t kClassEthernetLink = 0xF6;

// A general status with its extended status word (0: none).
struct CipStatus {
  uint8_t general = kCipSuccess;
  uint16_t extended = 0;
  bool ok() const { return general == kCipSuccess; }
  friend bool operator==(const CipStatus&, const CipStatus&) = default;
};

// A Message Router request: service, path size in words, EPATH, data (views
// of the request).
struct MrRequest {
  uint8_t service = 0;
  std::span<const uint8_t> path;
  std::span<const uint8_t> data;
};
// kCipSuccess, or kCipPathSizeInvalid when the request is too short to hold
// its service, path size and path. The path is not looked into (parse_epath).
uint8_t parse_mr_request(std::span<const uint8_t> request, MrRequest* out);
// Service, path size and path from a parsed EPATH builder's bytes, then data.
size_t build_mr_request(std::span<uint8_t> out, uint8_t service, std::span<const uint8_t> path,
                        std::span<const uint8_t> data);

// A Message Router response.
struct MrResponse {
  uint8_t service = 0;  // with kSvcReplyFlag
  uint8_t general_status = 0;
  std::span<const uint8_t> additional;  // additional status words, 2 bytes each
  std::span<const uint8_t> data;
};
bool parse_mr_response(std::span<const uint8_t> response, MrResponse* out);
// service | 0x80, reserved 0, general status, additional status size and
// words; then the data the caller writes.
void put_mr_response_header(Writer& w, uint8_t request_service, uint8_t general_status,
                            std::span<const uint16_t> additional = {});
size_t build_mr_response(std::span<uint8_t> out, uint8_t request_service, uint8_t general_status,
                         std::span<const uint16_t> additional = {}, std::span<const uint8_t> data = {});

// Unconnected_Send (0x52, to the Connection Manager): the embedded request
// is answered directly, as by the target at the end of the route.
struct UnconnectedSend {
  uint8_t priority_tick = 0;
  uint8_t timeout_ticks = 0;
  std::span<const uint8_t> request;  // the embedded Message Router request
  std::span<const uint8_t> route_path;
  Epath route;
};
// The service's data (after its own path). kCipNotEnoughData when the
// fixed fields or the embedded request are cut short, kCipPathSizeInvalid
// when the route path is, kCipTooMuchData for bytes after the route path,
// an EPATH status for a malformed route path. An absent route path (the
// data ends after the embedded request and its pad byte) is taken as empty.
uint8_t parse_unconnected_send(std::span<const uint8_t> data, UnconnectedSend* out);

}  // namespace enip
