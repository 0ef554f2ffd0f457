/*
 * Encodes and decodes values in little-endian order over a MessageBuffer, through one cursor pos_
 * and one sticky status_. Every value passes through write_le or read_le. These check room with
 * reserve_write or reserve_read before touching bytes, and both refuse once status_ holds an
 * error, so later calls do nothing. Writes extend the buffer's used length, and reads stop at it.
 */
#include "rpc/codec.h"

#include <bit>
#include <cstring>

namespace vx::rpc {

void BasicCodec::set_buffer(MessageBuffer* buffer) {
  buffer_ = buffer;
  reset();
}

void BasicCodec::reset() {
  pos_ = 0;
  // A codec without a buffer starts failed, so every call on it is refused.
  status_ = buffer_ ? kSuccess : kMemoryError;
}

void BasicCodec::update_status(Status status) {
  if (status_ == kSuccess) status_ = status;
}

size_t BasicCodec::read_remaining() const {
  if (!buffer_ || pos_ >= buffer_->used()) return 0;
  return buffer_->used() - pos_;
}

bool BasicCodec::reserve_write(size_t n) {
  if (status_ != kSuccess) return false;
  // Subtracting from capacity avoids adding n to pos_, which a huge n would wrap.
  if (n > MessageBuffer::capacity() - pos_) {
    status_ = kBufferOverrun;
    return false;
  }
  return true;
}

bool BasicCodec::reserve_read(size_t n) {
  if (status_ != kSuccess) return false;
  if (n > read_remaining()) {
    status_ = kBufferOverrun;
    return false;
  }
  return true;
}

void BasicCodec::write_bytes(const void* p, size_t n) {
  if (!reserve_write(n)) return;
  if (n) std::memcpy(buffer_->data() + pos_, p, n);
  pos_ += n;
  // Rewriting bytes inside the used length leaves it unchanged; only writes past the end extend
  // it.
  if (pos_ > buffer_->used()) buffer_->set_used(static_cast<uint16_t>(pos_));
}

void BasicCodec::write_le(uint64_t v, size_t n) {
  uint8_t bytes[8];
  // Low byte first: 0x0A0B0C0D with n = 4 is written as 0D 0C 0B 0A.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  write_bytes(bytes, n);
}

uint64_t BasicCodec::read_le(size_t n) {
  // On failure returns 0 and leaves pos_ unchanged.
  if (!reserve_read(n)) return 0;
  uint64_t v = 0;
  const uint8_t* p = buffer_->data() + pos_;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  pos_ += n;
  return v;
}

void BasicCodec::write_header(const MessageHeader& h) {
  // Service 2 and method 1 give 0x00020100, with the version in the top byte and the type in the
  // lowest, which goes first on the wire.
  const uint32_t word = (uint32_t{kCodecVersion} << 24) | (uint32_t{h.service} << 16) |
                        (uint32_t{h.method} << 8) | static_cast<uint8_t>(h.type);
  write_u32(word);
  write_u32(h.sequence);
}

void BasicCodec::read_header(MessageHeader& h) {
  uint32_t word = 0;
  read_u32(word);
  if (!ok()) return;
  // Checked before any field is stored, so a bad version leaves h untouched.
  if ((word >> 24) != kCodecVersion) {
    status_ = kInvalidMessageVersion;
    return;
  }
  h.service = static_cast<uint8_t>(word >> 16);
  h.method = static_cast<uint8_t>(word >> 8);
  // The type is not checked against known values; callers compare it.
  h.type = static_cast<MessageType>(word & 0xFF);
  read_u32(h.sequence);
}

// bit_cast copies the bits unchanged, so the value round-trips exactly.
void BasicCodec::write_float(float v) { write_u32(std::bit_cast<uint32_t>(v)); }
void BasicCodec::write_double(double v) { write_u64(std::bit_cast<uint64_t>(v)); }

void BasicCodec::read_float(float& v) {
  uint32_t raw = 0;
  read_u32(raw);
  v = std::bit_cast<float>(raw);
}

void BasicCodec::read_double(double& v) {
  uint64_t raw = 0;
  read_u64(raw);
  v = std::bit_cast<double>(raw);
}

void BasicCodec::read_bool(bool& v) {
  uint8_t raw = 0;
  read_u8(raw);
  v = raw != 0;
}

void BasicCodec::write_string(std::string_view v) {
  // The length prefix is 32 bits, and update_status keeps any earlier error.
  if (v.size() > UINT32_MAX) {
    update_status(kBufferOverrun);
    return;
  }
  write_u32(static_cast<uint32_t>(v.size()));
  write_bytes(v.data(), v.size());
}

void BasicCodec::write_binary(std::span<const uint8_t> v) {
  if (v.size() > UINT32_MAX) {
    update_status(kBufferOverrun);
    return;
  }
  write_u32(static_cast<uint32_t>(v.size()));
  write_bytes(v.data(), v.size());
}

void BasicCodec::read_string(std::string& v) {
  uint32_t n = 0;
  read_u32(n);
  v.clear();
  // Fails when the length read failed or n exceeds the remaining bytes, leaving v empty.
  if (!reserve_read(n)) return;
  v.assign(reinterpret_cast<const char*>(buffer_->data() + pos_), n);
  pos_ += n;
}

void BasicCodec::read_binary(std::vector<uint8_t>& v) {
  std::span<const uint8_t> view;
  read_binary(view);
  v.assign(view.begin(), view.end());
}

void BasicCodec::read_binary(std::span<const uint8_t>& v) {
  uint32_t n = 0;
  read_u32(n);
  v = {};
  if (!reserve_read(n)) return;
  // The view points into the buffer and is valid only while it holds these bytes.
  v = std::span<const uint8_t>(buffer_->data() + pos_, n);
  pos_ += n;
}

void BasicCodec::read_list_count(uint32_t& count, size_t min_element_size) {
  count = 0;
  uint32_t n = 0;
  read_u32(n);
  if (!ok()) return;
  // Zero becomes 1 to avoid dividing by zero, still demanding a byte per element.
  if (min_element_size == 0) min_element_size = 1;
  // Division avoids overflowing n * min_element_size: with 12 bytes left and size 4, a count of 3
  // passes and 4 fails.
  if (n > read_remaining() / min_element_size) {
    status_ = kBufferOverrun;
    return;
  }
  count = n;
}

void BasicCodec::read_null_flag(bool& absent) {
  uint8_t raw = 0;
  read_u8(raw);
  // A non-zero byte means absent, matching write_null_flag.
  absent = raw != 0;
}

}  // namespace vx::rpc
