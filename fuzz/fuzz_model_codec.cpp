// Arbitrary bytes, as one request's arguments, decoded as every record kind of
// the core service. Whatever decodes is encoded again; that encoding must have
// the length the decoder consumed and must decode and re-encode to the very
// same bytes. Equal encodings mean equal values: every field is written, and
// the narrow count fields are derived from the lists by the decoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/vx_core.h"
#include "rpc/codec.h"
#include "model/model_codec.h"

namespace {

using namespace vx::rpc;
using Bytes = std::vector<uint8_t>;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
bool decode(const uint8_t* data, size_t size, T& value, size_t& consumed) {
  auto buffer = std::make_unique<MessageBuffer>();
  if (!buffer->assign({data, size})) return false;
  BasicCodec codec(buffer.get());
  read_record(codec, value);
  consumed = codec.position();
  require(consumed <= size);
  return codec.ok();
}

template <class T>
Bytes encode(const T& value) {
  auto buffer = std::make_unique<MessageBuffer>();
  BasicCodec codec(buffer.get());
  write_record(codec, value);
  require(codec.ok());  // what decoded from one message fits one message
  return Bytes(buffer->bytes().begin(), buffer->bytes().end());
}

template <class T>
void round_trip(const uint8_t* data, size_t size) {
  T first{};
  size_t consumed = 0;
  if (!decode(data, size, first, consumed)) return;
  const Bytes encoded = encode(first);
  require(encoded.size() == consumed);

  T second{};
  size_t consumed_again = 0;
  require(decode(encoded.data(), encoded.size(), second, consumed_again));
  require(consumed_again == encoded.size());
  require(encode(second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kBufferCapacity) size = kBufferCapacity;
  round_trip<vx_device_cfg_t>(data, size);
  round_trip<vx_slot_cfg_t>(data, size);
  round_trip<vx_signal_t>(data, size);
  round_trip<vx_param_t>(data, size);
  round_trip<vx_alarm_t>(data, size);
  round_trip<vx_message_t>(data, size);
  round_trip<vx_busconf_t>(data, size);
  return 0;
}
