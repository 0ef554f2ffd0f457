// Identification and maintenance records (I&M0 to I&M4, record indexes
// 0xAFF0 to 0xAFF4): each a block header (type 0x0020 + n, length, version
// 1.0) followed by fixed-size data, texts padded with blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stacks/orvo/orvo.h"

namespace orvo::im {

inline constexpr uint32_t kIndexIm0 = 0xAFF0;
inline constexpr int kRecords = 5;  // I&M0 to I&M4
inline constexpr size_t kHeaderSize = 6;

// I&M number (0..4) of a record index; nullopt for any other index.
std::optional<int> number_of(uint32_t index);

// Size of the data of I&M `number` after the block header: 54, 54, 16, 54, 54.
size_t data_size(int number);

// I&M0's data from the configuration.
std::vector<uint8_t> im0_data(const Im0& im0);
// The configured data of I&M1 to I&M4.
std::vector<uint8_t> configured_data(const Config& config, int number);

// The whole record: block header, then `data`.
std::vector<uint8_t> record(int number, std::span<const uint8_t> data);

// The data of a record a controller writes to I&M `number`: nullopt unless
// it is exactly one block of that record's type, length and version 1.0.
std::optional<std::vector<uint8_t>> parse_written(int number, std::span<const uint8_t> written);

}  // namespace orvo::im
