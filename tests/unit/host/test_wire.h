// The test side's own encoder of host-link frames, written from the frame
// and header tables, so expected bytes never come from the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vexa::host::test {

using Bytes = std::vector<uint8_t>;

// CRC-16 of a frame body, bit by bit: polynomial 0x1021, MSB first,
// initial value 0xEF4A, no reflection, no final XOR.
uint16_t crc16_bitwise(std::span<const uint8_t> data);

Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes concat(std::initializer_list<Bytes> parts);

// Message body: type, method, service, version 1 (unless given), sequence,
// then the payload.
Bytes body(uint8_t type, uint8_t service, uint8_t method, uint32_t sequence, const Bytes& payload = {},
           uint8_t version = 1);
// Length, CRC, body.
Bytes frame(const Bytes& body);

Bytes reply_frame(uint8_t method, uint32_t sequence, const Bytes& payload);
Bytes notification_frame(uint32_t sequence);

struct Request {
  uint8_t type = 0;
  uint8_t method = 0;
  uint8_t service = 0;
  uint8_t version = 0;
  uint32_t sequence = 0;
  Bytes args;
};
std::optional<Request> parse_body(const Bytes& body);

// Polls `condition` every millisecond until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace vexa::host::test
