/*
 * Maps datatype numbers to a fixed table of seven types and converts between description numbers
 * and image bytes. The datatype number is the table index, and every public function goes through
 * info(), which rejects anything outside the table. Integer ranges are compared in 128-bit
 * arithmetic, so values across the whole int64 and uint64 spans compare without overflow. Bytes
 * are written and read least significant first, and encode_element relies on check_value having
 * passed.
 */
#include "host/tool/datatypes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vexa::tool {
namespace {

struct TypeInfo {
  const char* name;
  uint16_t bits;
  bool is_signed;
  bool is_real;
};

// Order matters, because info() uses the index as the datatype number. REAL32 is marked signed, so
// dtype_signed reports true for it.
constexpr std::array<TypeInfo, 7> kTypes{{
    {"INT8", 8, true, false},
    {"UINT8", 8, false, false},
    {"INT16", 16, true, false},
    {"UINT16", 16, false, false},
    {"INT32", 32, true, false},
    {"UINT32", 32, false, false},
    {"REAL32", 32, true, true},
}};

// Negative values and values of 7 or more give nullptr, which each caller turns into its own empty
// answer: nullptr, 0, false or "?".
const TypeInfo* info(int32_t datatype) {
  if (datatype < 0 || static_cast<size_t>(datatype) >= kTypes.size()) return nullptr;
  return &kTypes[static_cast<size_t>(datatype)];
}

// Each byte is cast to unsigned char before std::toupper, which keeps negative char values out of
// it. Strings of different lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string number_text(const Number& value) {
  char text[64];
  if (const auto* i = std::get_if<int64_t>(&value)) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(*i));
  } else if (const auto* u = std::get_if<uint64_t>(&value)) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(*u));
  } else {
    std::snprintf(text, sizeof text, "%g", std::get<double>(value));
  }
  return text;
}

// The value as an integer when it is one (1.0 counts, 1.5 does not).
std::optional<__int128> integral(const Number& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&value)) return *u;
  const double d = std::get<double>(value);
  // The 1.9e19 bound lies above UINT64_MAX and far inside the __int128 range, so the cast is
  // defined. Values between the two still fail the later range checks. Non-finite and fractional
  // doubles give nullopt.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 1.9e19) return std::nullopt;
  return static_cast<__int128>(d);
}

double as_double(const Number& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&value)) return static_cast<double>(*u);
  return std::get<double>(value);
}

}  // namespace

const char* dtype_name(int32_t datatype) {
  const TypeInfo* t = info(datatype);
  return t ? t->name : nullptr;
}

uint16_t dtype_bits(int32_t datatype) {
  const TypeInfo* t = info(datatype);
  return t ? t->bits : 0;
}

bool dtype_signed(int32_t datatype) {
  const TypeInfo* t = info(datatype);
  return t && t->is_signed;
}

std::optional<int32_t> dtype_from_name(std::string_view name) {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (iequals(name, kTypes[i].name)) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

std::string check_value(int32_t datatype, const Number& value) {
  const TypeInfo* t = info(datatype);
  if (!t) return "unknown data type";
  if (t->is_real) {
    const double d = as_double(value);
    // Any finite value up to float's largest magnitude is accepted, integers included, so 3 is a
    // valid REAL32; lost precision is not checked.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      return "value " + number_text(value) + " is out of range for REAL32";
    }
    return {};
  }
  const auto v = integral(value);
  if (!v) return "value " + number_text(value) + " is not an integer";
  const int bits = t->bits;
  // INT16 gives -32768..32767 and UINT8 gives 0..255.
  const __int128 min = t->is_signed ? -(static_cast<__int128>(1) << (bits - 1)) : 0;
  const __int128 max = t->is_signed ? (static_cast<__int128>(1) << (bits - 1)) - 1 : (static_cast<__int128>(1) << bits) - 1;
  if (*v < min || *v > max) return "value " + number_text(value) + " is out of range for " + t->name;
  return {};
}

void encode_element(int32_t datatype, const Number& value, std::span<uint8_t> out) {
  const TypeInfo* t = info(datatype);
  if (!t) return;
  uint64_t bits = 0;
  if (t->is_real) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(as_double(value)));
  } else {
    // A negative value keeps its two's-complement bits through the uint64 cast, so -1 as INT16
    // writes FF FF.
    bits = static_cast<uint64_t>(integral(value).value_or(0));
  }
  // Writes at most one element's bytes, and fewer when out is shorter; bytes past the element are
  // left untouched.
  const size_t n = std::min<size_t>(out.size(), t->bits / 8u);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::string encode_integer(const Number& value, bool is_signed, std::span<uint8_t> out) {
  if (out.empty()) return "no bytes to hold value " + number_text(value);
  const auto v = integral(value);
  if (!v) return "value " + number_text(value) + " is not an integer";
  // Targets longer than 8 bytes are checked against 64-bit ranges. A 2-byte signed target allows
  // -32768..32767.
  const int bits = static_cast<int>(std::min<size_t>(out.size(), 8) * 8);
  const __int128 min = is_signed ? -(static_cast<__int128>(1) << (bits - 1)) : 0;
  const __int128 max = is_signed ? (static_cast<__int128>(1) << (bits - 1)) - 1 : (static_cast<__int128>(1) << bits) - 1;
  if (*v < min || *v > max) {
    return "value " + number_text(value) + " does not fit " + std::to_string(out.size()) + " bytes (" +
           std::to_string(static_cast<long long>(min)) + ".." +
           (max > INT64_MAX ? std::string("18446744073709551615") : std::to_string(static_cast<long long>(max))) + ")";
  }
  const auto bits_value = static_cast<uint64_t>(*v);
  // Bytes past the eighth are filled with zero, so a 10-byte target holds the value followed by
  // two zero bytes.
  for (size_t i = 0; i < out.size(); ++i) out[i] = i < 8 ? static_cast<uint8_t>(bits_value >> (8 * i)) : 0;
  return {};
}

std::string format_element(int32_t datatype, std::span<const uint8_t> in) {
  const TypeInfo* t = info(datatype);
  if (!t) return "?";
  const size_t n = std::min<size_t>(in.size(), t->bits / 8u);
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= static_cast<uint64_t>(in[i]) << (8 * i);
  char text[48];
  if (t->is_real) {
    std::snprintf(text, sizeof text, "%.7g", static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits))));
  } else if (t->is_signed) {
    // Moving the element's top bit up to bit 63 and shifting back arithmetically sign-extends it,
    // so the INT8 byte FF reads as -1.
    const int shift = 64 - t->bits;
    const int64_t v = static_cast<int64_t>(bits << shift) >> shift;
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bits));
  }
  return text;
}

}  // namespace vexa::tool
