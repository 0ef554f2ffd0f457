/*
 * Implements MessageBuffer's copy-in and swap, and the factory's allocation.
 */
#include "rpc/message_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vx::rpc {

bool MessageBuffer::assign(std::span<const uint8_t> bytes) {
  // Input that is too long is cut to the capacity: 1500 bytes store 1024, set used to 1024 and
  // return false.
  const size_t n = std::min<size_t>(bytes.size(), kBufferCapacity);
  if (n) std::memcpy(data_, bytes.data(), n);
  used_ = static_cast<uint16_t>(n);
  return n == bytes.size();
}

void MessageBuffer::swap(MessageBuffer& other) {
  std::swap(data_, other.data_);
  std::swap(used_, other.used_);
}

MessageBufferPtr MessageBufferFactory::create() const {
  // With nothrow new, exhaustion yields nullptr instead of an exception.
  return MessageBufferPtr(new (std::nothrow) MessageBuffer());
}

}  // namespace vx::rpc
