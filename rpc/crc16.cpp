/*
 * Builds a 256-entry lookup table at compile time and uses it in crc16 to advance the register one
 * byte at a time instead of one bit at a time.
 */
#include "rpc/crc16.h"

#include <array>

namespace vx::rpc {
namespace {

constexpr uint16_t kPolynomial = 0x1021;
constexpr uint16_t kInitial = 0xEF4A;

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // Shifts out the top bit and XORs in the polynomial when it was set. For i = 1 the single
      // set bit reaches the top after seven shifts, so table[1] == 0x1021.
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ kPolynomial) : static_cast<uint16_t>(reg << 1);
    }
    table[i] = reg;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t reg = kInitial;
  for (uint8_t byte : data) {
    // The register's high byte XORed with the data byte picks the table entry, which is XORed into
    // the register shifted left by eight.
    reg = static_cast<uint16_t>((reg << 8) ^ kTable[((reg >> 8) ^ byte) & 0xFF]);
  }
  return reg;
}

}  // namespace vx::rpc
