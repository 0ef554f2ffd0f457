// Message buffers of the host link: a fixed 1024-byte array with a used
// length. Every request and every host-bound call uses one buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace vx::rpc {

constexpr uint16_t kBufferCapacity = 1024;

class MessageBuffer {
 public:
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  static constexpr uint16_t capacity() { return kBufferCapacity; }
  uint16_t used() const { return used_; }
  void set_used(uint16_t used) { used_ = used <= kBufferCapacity ? used : kBufferCapacity; }
  std::span<const uint8_t> bytes() const { return {data_, used_}; }

  // Replaces the content with `bytes` (at most the capacity); returns false
  // when they did not fit.
  bool assign(std::span<const uint8_t> bytes);
  void swap(MessageBuffer& other);

 private:
  uint8_t data_[kBufferCapacity]{};
  uint16_t used_ = 0;
};

using MessageBufferPtr = std::unique_ptr<MessageBuffer>;

// Hands out fresh buffers; safe to use from several threads at once.
class MessageBufferFactory {
 public:
  // nullptr when memory is exhausted.
  MessageBufferPtr create() const;
  // Lets a request's buffer carry its reply.
  static void prepare_for_send(MessageBuffer& buffer) { buffer.set_used(0); }
};

}  // namespace vx::rpc
