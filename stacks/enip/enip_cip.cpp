/*
 * Reads and writes the Message Router request and response layouts and unwraps Unconnected_Send
 * over the Reader and Writer cursors. Each parser resets *out first, reads several fields, checks
 * r.ok() once for all of them, and fills *out only when every check passes. The spans it stores
 * view the caller's buffer. The builders share put_mr_response_header, which marks the reply
 * service with bit 7.
 */
#include "stacks/enip/enip_cip.h"

namespace enip {

uint8_t parse_mr_request(std::span<const uint8_t> request, MrRequest* out) {
  *out = MrRequest{};
  Reader r(request);
  const uint8_t service = r.u8();
  // The path size counts 16-bit words: a size byte of 3 means 6 path bytes follow.
  const size_t words = r.u8();
  const auto path = r.bytes(2 * words);
  if (!r.ok()) return kCipPathSizeInvalid;
  out->service = service;
  out->path = path;
  out->data = r.rest();
  return kCipSuccess;
}

size_t build_mr_request(std::span<uint8_t> out, uint8_t service, std::span<const uint8_t> path,
                        std::span<const uint8_t> data) {
  // An odd path can't be given in words, and more than 255 words don't fit the size byte, so both
  // are refused with 0 before anything is written.
  if ((path.size() & 1) != 0 || path.size() / 2 > 0xFF) return 0;
  Writer w(out);
  w.u8(service);
  w.u8(static_cast<uint8_t>(path.size() / 2));
  w.bytes(path);
  w.bytes(data);
  return w.result();
}

bool parse_mr_response(std::span<const uint8_t> response, MrResponse* out) {
  *out = MrResponse{};
  Reader r(response);
  const uint8_t service = r.u8();
  const uint8_t reserved = r.u8();
  const uint8_t general = r.u8();
  const size_t words = r.u8();
  const auto additional = r.bytes(2 * words);
  // A reply must have bit 7 set in its service and a zero reserved byte; anything else is not
  // taken as a response.
  if (!r.ok() || (service & kSvcReplyFlag) == 0 || reserved != 0) return false;
  out->service = service;
  out->general_status = general;
  out->additional = additional;
  out->data = r.rest();
  return true;
}

void put_mr_response_header(Writer& w, uint8_t request_service, uint8_t general_status,
                            std::span<const uint16_t> additional) {
  // The additional status count is a single byte, so the writer is failed instead of writing a
  // truncated count.
  if (additional.size() > 0xFF) {
    w.fail();
    return;
  }
  w.u8(request_service | kSvcReplyFlag);
  w.u8(0);
  w.u8(general_status);
  w.u8(static_cast<uint8_t>(additional.size()));
  for (const uint16_t word : additional) w.u16(word);
}

size_t build_mr_response(std::span<uint8_t> out, uint8_t request_service, uint8_t general_status,
                         std::span<const uint16_t> additional, std::span<const uint8_t> data) {
  Writer w(out);
  put_mr_response_header(w, request_service, general_status, additional);
  w.bytes(data);
  return w.result();
}

uint8_t parse_unconnected_send(std::span<const uint8_t> data, UnconnectedSend* out) {
  *out = UnconnectedSend{};
  Reader r(data);
  const uint8_t priority_tick = r.u8();
  const uint8_t timeout_ticks = r.u8();
  const uint16_t size = r.u16();
  const auto request = r.bytes(size);
  if (!r.ok()) return kCipNotEnoughData;
  if (size & 1) r.skip(1);  // pad byte; tolerated when it is the last byte missing
  std::span<const uint8_t> route_path;
  // When nothing follows the request, route_path stays empty and parse_epath still runs on it, so
  // out->route is always set from the route actually parsed.
  if (r.remaining() > 0) {
    const size_t words = r.u8();
    r.skip(1);  // reserved
    route_path = r.bytes(2 * words);
    if (!r.ok()) return kCipPathSizeInvalid;
    if (r.remaining() > 0) return kCipTooMuchData;
  }
  // Only the route is checked here; the embedded request stays unparsed bytes.
  const uint8_t status = parse_epath(route_path, &out->route);
  if (status != kCipSuccess) return status;
  out->priority_tick = priority_tick;
  out->timeout_ticks = timeout_ticks;
  out->request = request;
  out->route_path = route_path;
  return kCipSuccess;
}

}  // namespace enip
