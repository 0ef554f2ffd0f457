// CRC-16 of a frame body: polynomial 0x1021, MSB first, no reflection,
// initial value 0xEF4A, no final XOR. crc16("abc") == 0xF3D1.
#pragma once

#include <cstdint>
#include <span>

namespace vx::rpc {

uint16_t crc16(std::span<const uint8_t> data);

}  // namespace vx::rpc
