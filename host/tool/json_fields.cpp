/*
 * Implements JSON reading without exceptions. ErrorSink keeps the first error only. The path
 * helpers build names such as "slots[0].inputs[2]". The scalar readers convert one value and check
 * its range. Fields wraps one object, records every key asked for, and lets finish() reject any
 * member nobody asked for. Every reader returns at once when the sink has already failed, so later
 * reads in a chain yield their fallbacks and leave the first error as it is.
 */
#include "host/tool/json_fields.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace vexa::tool {
namespace {

// For max 255 this gives "(0..255)".
std::string range_text(uint64_t max) { return "(0.." + std::to_string(max) + ")"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned integer written as text: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parse_integer_text(std::string_view text) {
  int base = 10;
  // The prefix needs at least one digit after it. A bare "0x" stays base 10 and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  // The whole text must be consumed, so "12 " and "-1" fail. A value above UINT64_MAX fails with
  // an out-of-range code.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void ErrorSink::fail(std::string path, std::string reason) {
  // Later failures are ignored, so the reported error is the first one met.
  if (!error_) error_ = DescriptionError{std::move(path), std::move(reason)};
}

std::string member_path(std::string_view path, std::string_view key) {
  // A root key gets no leading dot: ("", "slots") gives "slots", and ("slots[0]", "name") gives
  // "slots[0].name".
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string index_path(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

std::string format_error(std::string_view file, const DescriptionError& error) {
  std::string out(file);
  out += ": ";
  if (!error.path.empty()) {
    out += error.path;
    out += ": ";
  }
  out += error.reason;
  return out;
}

std::optional<uint64_t> read_unsigned(const Json& v, const std::string& path, uint64_t max, ErrorSink& sink) {
  if (sink.failed()) return std::nullopt;
  std::optional<uint64_t> value;
  // nlohmann stores non-negative integers as unsigned, so the integer branch below sees only
  // negative values. For max 255, a value of 300 is reported as "value 300 is out of range
  // (0..255)".
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    sink.fail(path, "value " + std::to_string(v.get<int64_t>()) + " is out of range " + range_text(max));
    return std::nullopt;
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // Only whole, non-negative doubles below 1.8e19 are accepted, which stays under the largest
    // uint64_t (about 1.84e19). So 42.0 gives 42, while 1.5 falls through to "expected an
    // integer".
    if (std::trunc(d) == d && d >= 0 && d < 1.8e19) value = static_cast<uint64_t>(d);
  } else if (v.is_string()) {
    value = parse_integer_text(v.get_ref<const std::string&>());
    if (!value) {
      sink.fail(path, "\"" + v.get<std::string>() + "\" is not an integer");
      return std::nullopt;
    }
  }
  // Booleans, arrays, objects and non-whole doubles end up here.
  if (!value) {
    sink.fail(path, "expected an integer");
    return std::nullopt;
  }
  if (*value > max) {
    sink.fail(path, "value " + std::to_string(*value) + " is out of range " + range_text(max));
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> read_string(const Json& v, const std::string& path, ErrorSink& sink) {
  if (sink.failed()) return std::nullopt;
  if (!v.is_string()) {
    sink.fail(path, "expected a string");
    return std::nullopt;
  }
  return v.get<std::string>();
}

std::optional<bool> read_bool(const Json& v, const std::string& path, ErrorSink& sink) {
  if (sink.failed()) return std::nullopt;
  if (!v.is_boolean()) {
    sink.fail(path, "expected true or false");
    return std::nullopt;
  }
  return v.get<bool>();
}

std::optional<Number> read_number(const Json& v, const std::string& path, ErrorSink& sink) {
  if (sink.failed()) return std::nullopt;
  // Unsigned is tested before signed because is_number_integer also holds for unsigned values.
  // Negative integers keep their sign as int64_t.
  if (v.is_number_unsigned()) return Number{v.get<uint64_t>()};
  if (v.is_number_integer()) return Number{v.get<int64_t>()};
  if (v.is_number_float()) return Number{v.get<double>()};
  if (v.is_boolean()) return Number{uint64_t{v.get<bool>() ? 1u : 0u}};
  if (v.is_string()) {
    // A string has no upper limit but must be an unsigned integer: "0x10" gives 16, while "-1" is
    // an error.
    if (const auto value = read_unsigned(v, path, UINT64_MAX, sink)) return Number{*value};
    return std::nullopt;
  }
  sink.fail(path, "expected a number");
  return std::nullopt;
}

std::optional<Bytes> read_byte_string(const Json& v, const std::string& path, ErrorSink& sink) {
  if (sink.failed()) return std::nullopt;
  Bytes out;
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Each element must be 0..255. The path names the element, as in "value[3]".
      const auto byte = read_unsigned(v[i], index_path(path, i), 0xFF, sink);
      if (!byte) return std::nullopt;
      out.push_back(static_cast<uint8_t>(*byte));
    }
    return out;
  }
  if (!v.is_string()) {
    sink.fail(path, "expected a hex byte string or an array of byte values");
    return std::nullopt;
  }
  const std::string& text = v.get_ref<const std::string&>();
  // A 0x prefix is refused, so a little-endian number is not mistaken for bytes listed in order.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    sink.fail(path, "a byte string lists its bytes in order without 0x (\"34 12\"); give a number for a value");
    return std::nullopt;
  }
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      // A separator between the two digits of a byte ends the scan with a digit pending, which the
      // check below reports. So "1 9" fails, while "19 00" and "1900" both give 0x19 0x00.
      if (high >= 0) break;  // a separator between the two digits of a byte
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) {
      sink.fail(path, "\"" + text + "\" is not a hex byte string");
      return std::nullopt;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) {
    sink.fail(path, "\"" + text + "\" is not a hex byte string (two digits per byte)");
    return std::nullopt;
  }
  return out;
}

Fields::Fields(const Json& obj, std::string path, ErrorSink& sink) : path_(std::move(path)), sink_(sink) {
  if (obj.is_object()) {
    // Otherwise obj_ stays null and every get() returns nullptr.
    obj_ = &obj;
  } else {
    sink_.fail(path_, "expected an object");
  }
}

bool Fields::has(std::string_view key) { return get(key) != nullptr; }

const Json* Fields::get(std::string_view key) {
  // The key is recorded before any check, so finish() counts it as read even when it is absent or
  // reading has failed.
  read_.emplace(key);
  if (!obj_ || sink_.failed()) return nullptr;
  const auto it = obj_->find(key);
  // A null member counts as absent, so callers fall back to their defaults.
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* Fields::require(std::string_view key) {
  const Json* v = get(key);
  if (!v) sink_.fail(path_of(key), "missing");
  return v;
}

uint64_t Fields::unsigned_or(std::string_view key, uint64_t max, uint64_t fallback) {
  const Json* v = get(key);
  if (!v) return fallback;
  // A value that fails conversion records its error and still returns the fallback.
  return read_unsigned(*v, path_of(key), max, sink_).value_or(fallback);
}

bool Fields::boolean(std::string_view key, bool fallback) {
  const Json* v = get(key);
  if (!v) return fallback;
  return read_bool(*v, path_of(key), sink_).value_or(fallback);
}

std::string Fields::string_or(std::string_view key, std::string fallback) {
  const Json* v = get(key);
  if (!v) return fallback;
  return read_string(*v, path_of(key), sink_).value_or(std::move(fallback));
}

std::string Fields::required_string(std::string_view key) {
  const Json* v = require(key);
  if (!v) return {};
  return read_string(*v, path_of(key), sink_).value_or(std::string());
}

Bytes Fields::bytes_or_empty(std::string_view key) {
  const Json* v = get(key);
  if (!v) return {};
  return read_byte_string(*v, path_of(key), sink_).value_or(Bytes{});
}

const Json* Fields::array(std::string_view key, size_t max) {
  const Json* v = get(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    sink_.fail(path_of(key), "expected an array");
    return nullptr;
  }
  // The default bound is 0xFFFF elements.
  if (v->size() > max) {
    sink_.fail(path_of(key), std::to_string(v->size()) + " entries, more than " + std::to_string(max));
    return nullptr;
  }
  return v;
}

void Fields::reject(std::string_view key, std::string reason) {
  // get() also marks the key as read, so a rejected member is reported with this reason rather
  // than as unknown.
  if (get(key)) sink_.fail(path_of(key), std::move(reason));
}

void Fields::finish() {
  // Nothing is checked after a failure, so the first error is kept.
  if (!obj_ || sink_.failed()) return;
  for (const auto& [key, value] : obj_->items()) {
    // Members such as "_comment" are skipped. Only the first unread member, in the object's
    // iteration order, is reported.
    if (!key.empty() && key[0] == '_') continue;
    if (read_.find(key) == read_.end()) {
      sink_.fail(path_of(key), "unknown field");
      return;
    }
  }
}

}  // namespace vexa::tool
