/*
 * Builds the oneway notification in the client's single buffer and sends it, all under the buffer
 * lock.
 */
#include "rpc/client.h"

#include "rpc/codec.h"

namespace vx::rpc {

Status ArbitratedClient::notify_events() {
  Status status;
  {
    std::lock_guard lock(buffer_mutex_);
    // fetch_add returns the old value, so the first call sends 1.
    const uint32_t sequence = sequence_.fetch_add(1) + 1;
    MessageBufferFactory::prepare_for_send(buffer_);
    BasicCodec codec(&buffer_);
    codec.write_header({MessageType::kOneway, kHostServiceId, kHostNotifyEventsMethod, sequence});
    status = codec.ok() ? transport_.send(buffer_.bytes()) : codec.status();
  }
  // Runs after unlocking, on success too.
  if (ErrorHandler handler = error_handler_.load()) handler(status, kNotifyEventsFunctionId);
  return status;
}

}  // namespace vx::rpc
