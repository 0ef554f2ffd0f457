// Data types of signals and parameters as the tool knows them: names,
// element sizes, and the image encoding of values (least significant byte
// first, REAL32 as an IEEE 754 single).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/vx_model.h"

namespace vexa::tool {

// Name as the core prints it ("UINT16"); nullptr outside the enumeration.
const char* dtype_name(int32_t datatype);
// Element size in bits (8, 16, 32); 0 outside the enumeration.
uint16_t dtype_bits(int32_t datatype);
bool dtype_signed(int32_t datatype);
// Looks a name up, ignoring case ("uint16" and "UINT16" alike).
std::optional<int32_t> dtype_from_name(std::string_view name);

// A number as the description gives it: JSON keeps integers and floating
// values apart, and so does the encoder.
using Number = std::variant<int64_t, uint64_t, double>;

// Why a number cannot be encoded as a value of a data type; empty when it can.
std::string check_value(int32_t datatype, const Number& value);

// Writes one element of `datatype` into `out` (element size / 8 bytes).
// The value must have passed check_value.
void encode_element(int32_t datatype, const Number& value, std::span<uint8_t> out);

// Writes an integer little-endian into all of `out` (at most 8 bytes);
// returns why it does not fit, or an empty string.
std::string encode_integer(const Number& value, bool is_signed, std::span<uint8_t> out);

// Reads one element of `datatype` from `in` (element size / 8 bytes) and
// formats it: integers in decimal, REAL32 with up to 7 significant digits.
std::string format_element(int32_t datatype, std::span<const uint8_t> in);

}  // namespace vexa::tool
