#include "rpc/client.h"

#include "rpc/codec.h"

namespace vx::rpc {

Status ArbitratedClient::notify_events() {
  const uint32_t sequence = sequence_.fetch_add(1) + 1;
  Status status = kMemoryError;
  if (MessageBufferPtr buffer = factory_.create()) {
    BasicCodec codec(buffer.get());
    codec.write_header({MessageType::kOneway, kHostServiceId, kHostNotifyEventsMethod, sequence});
    status = codec.ok() ? transport_.send(buffer->bytes()) : codec.status();
  }
  if (ErrorHandler handler = error_handler_.load()) handler(status, kNotifyEventsFunctionId);
  return status;
}

}  // namespace vx::rpc
