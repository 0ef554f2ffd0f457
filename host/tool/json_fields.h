// Reading a JSON document into records without exceptions: every accessor
// takes the JSON path of what it reads, and the first problem met sticks in
// an ErrorSink, so a chain of reads needs one check at the end. After a
// failure the accessors return their defaults and record nothing more.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/tool/datatypes.h"
#include "host/tool/description.h"

namespace vexa::tool {

using Json = nlohmann::json;

class ErrorSink {
 public:
  void fail(std::string path, std::string reason);
  bool failed() const { return error_.has_value(); }
  const std::optional<DescriptionError>& error() const { return error_; }

 private:
  std::optional<DescriptionError> error_;
};

std::string member_path(std::string_view path, std::string_view key);
std::string index_path(std::string_view path, size_t index);

// Scalar readers for one JSON value at `path`. Integers may also be given
// as strings, in decimal or with a 0x prefix ("0x002A"), since JSON has no
// hexadecimal numbers.
std::optional<uint64_t> read_unsigned(const Json& v, const std::string& path, uint64_t max, ErrorSink& sink);
std::optional<std::string> read_string(const Json& v, const std::string& path, ErrorSink& sink);
std::optional<bool> read_bool(const Json& v, const std::string& path, ErrorSink& sink);
// A number (or true/false as 1/0); a string is read as an unsigned integer.
std::optional<Number> read_number(const Json& v, const std::string& path, ErrorSink& sink);
// A byte string: hexadecimal digits in byte order ("19 00", "1900",
// separators ' ', ':', '-' allowed), or an array of byte values.
std::optional<Bytes> read_byte_string(const Json& v, const std::string& path, ErrorSink& sink);

// The members of one JSON object. Each accessor notes the key it read;
// finish() reports the first member that nothing read as an unknown field
// (members whose name begins with '_' are comments and always allowed).
class Fields {
 public:
  // Reports "expected an object" when `obj` is not one; the accessors then
  // return their defaults.
  Fields(const Json& obj, std::string path, ErrorSink& sink);

  const std::string& path() const { return path_; }
  std::string path_of(std::string_view key) const { return member_path(path_, key); }
  ErrorSink& sink() { return sink_; }

  bool has(std::string_view key);
  // The member, or nullptr when it is absent (null counts as absent).
  const Json* get(std::string_view key);
  // Like get(), but an absent member is reported as missing.
  const Json* require(std::string_view key);

  uint64_t unsigned_or(std::string_view key, uint64_t max, uint64_t fallback);
  uint8_t u8(std::string_view key, uint8_t fallback = 0) { return static_cast<uint8_t>(unsigned_or(key, 0xFF, fallback)); }
  uint16_t u16(std::string_view key, uint16_t fallback = 0) {
    return static_cast<uint16_t>(unsigned_or(key, 0xFFFF, fallback));
  }
  uint32_t u32(std::string_view key, uint32_t fallback = 0) {
    return static_cast<uint32_t>(unsigned_or(key, 0xFFFFFFFFu, fallback));
  }
  uint64_t u64(std::string_view key, uint64_t fallback = 0) { return unsigned_or(key, UINT64_MAX, fallback); }
  bool boolean(std::string_view key, bool fallback = false);
  std::string string_or(std::string_view key, std::string fallback = {});
  std::string required_string(std::string_view key);
  Bytes bytes_or_empty(std::string_view key);
  // The member as an array, or nullptr when absent (or not an array, which
  // is reported). `max` bounds the number of elements.
  const Json* array(std::string_view key, size_t max = 0xFFFF);

  // Ends the reading of this object: reports an unread member.
  void finish();
  // Reports `reason` for a member that is read but not allowed here.
  void reject(std::string_view key, std::string reason);

 private:
  const Json* obj_ = nullptr;
  std::string path_;
  ErrorSink& sink_;
  std::set<std::string, std::less<>> read_;
};

}  // namespace vexa::tool
