// The basic codec of the host link: little-endian values without padding,
// strings and binaries with a uint32 length, lists with a uint32 count, unions
// with an int32 discriminator. The codec keeps the first error it meets and
// ignores every later read or write, so a chain of calls needs one check.
//
// Reads stop at the buffer's used length (what was received); writes stop at
// its capacity. Running past either sets kBufferOverrun.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "rpc/message_buffer.h"
#include "rpc/rpc_status.h"

namespace vx::rpc {

struct MessageHeader {
  MessageType type = MessageType::kInvocation;
  uint8_t service = 0;
  uint8_t method = 0;
  uint32_t sequence = 0;
};

class BasicCodec {
 public:
  BasicCodec() = default;
  explicit BasicCodec(MessageBuffer* buffer) { set_buffer(buffer); }

  void set_buffer(MessageBuffer* buffer);
  MessageBuffer* buffer() const { return buffer_; }
  void reset();  // back to the start of the buffer, status 0

  Status status() const { return status_; }
  bool ok() const { return status_ == kSuccess; }
  // Keeps `status` unless an earlier error is already held.
  void update_status(Status status);

  size_t position() const { return pos_; }
  size_t read_remaining() const;

  void write_header(const MessageHeader& header);
  // A version other than 1 sets kInvalidMessageVersion and reads nothing more.
  void read_header(MessageHeader& header);

  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  void write_u8(uint8_t v) { write_le(v, 1); }
  void write_i8(int8_t v) { write_le(static_cast<uint8_t>(v), 1); }
  void write_u16(uint16_t v) { write_le(v, 2); }
  void write_i16(int16_t v) { write_le(static_cast<uint16_t>(v), 2); }
  void write_u32(uint32_t v) { write_le(v, 4); }
  void write_i32(int32_t v) { write_le(static_cast<uint32_t>(v), 4); }
  void write_u64(uint64_t v) { write_le(v, 8); }
  void write_i64(int64_t v) { write_le(static_cast<uint64_t>(v), 8); }
  void write_float(float v);
  void write_double(double v);
  void write_string(std::string_view v);
  void write_binary(std::span<const uint8_t> v);
  void write_list_count(uint32_t count) { write_u32(count); }
  void write_null_flag(bool absent) { write_u8(absent ? 1 : 0); }

  void read_bool(bool& v);  // any non-zero byte is true
  void read_u8(uint8_t& v) { v = static_cast<uint8_t>(read_le(1)); }
  void read_i8(int8_t& v) { v = static_cast<int8_t>(read_le(1)); }
  void read_u16(uint16_t& v) { v = static_cast<uint16_t>(read_le(2)); }
  void read_i16(int16_t& v) { v = static_cast<int16_t>(read_le(2)); }
  void read_u32(uint32_t& v) { v = static_cast<uint32_t>(read_le(4)); }
  void read_i32(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(read_le(4))); }
  void read_u64(uint64_t& v) { v = read_le(8); }
  void read_i64(int64_t& v) { v = static_cast<int64_t>(read_le(8)); }
  void read_float(float& v);
  void read_double(double& v);
  void read_string(std::string& v);
  void read_binary(std::vector<uint8_t>& v);
  // The same without a copy: `v` views the received bytes in the buffer.
  void read_binary(std::span<const uint8_t>& v);
  // Reads a list count. A count whose elements (at least min_element_size
  // bytes each) cannot fit in what is left of the message sets kBufferOverrun
  // and yields 0, so callers never allocate for a list that cannot be there.
  void read_list_count(uint32_t& count, size_t min_element_size = 1);
  void read_null_flag(bool& absent);

 private:
  void write_le(uint64_t v, size_t n);
  uint64_t read_le(size_t n);
  bool reserve_write(size_t n);
  bool reserve_read(size_t n);
  void write_bytes(const void* p, size_t n);

  MessageBuffer* buffer_ = nullptr;
  size_t pos_ = 0;
  Status status_ = kSuccess;
};

}  // namespace vx::rpc
