/*
 * Dispatches requests: process decodes the header from the buffer, picks the registered service by
 * id and lets it overwrite the buffer with its reply. serve_one chains receive, process and send
 * over the server's single buffer.
 */
#include "rpc/server.h"

#include <algorithm>

namespace vx::rpc {

void begin_reply(BasicCodec& codec, MessageBuffer& buffer, uint8_t service, uint8_t method, uint32_t sequence) {
  // The used length is cleared before the codec is reset, so the reply is written from the
  // buffer's start. The request bytes have already been read by then.
  MessageBufferFactory::prepare_for_send(buffer);
  codec.reset();
  codec.write_header({MessageType::kReply, service, method, sequence});
}

void SimpleServer::add_service(Service* service) { services_.push_back(service); }

void SimpleServer::remove_service(Service* service) {
  // The erase-remove idiom drops every entry equal to `service`, duplicates included.
  services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
}

Status SimpleServer::process(MessageBuffer& buffer, bool* send_reply) {
  *send_reply = false;
  BasicCodec codec(&buffer);
  MessageHeader header;
  codec.read_header(header);
  if (!codec.ok()) return codec.status();
  // Replies and notifications sent to the server are refused, with no reply.
  if (header.type != MessageType::kInvocation && header.type != MessageType::kOneway) return kInvalidArgument;

  // When several services share an id, the first one registered wins.
  auto it = std::find_if(services_.begin(), services_.end(), [&](Service* s) { return s->id() == header.service; });
  if (it == services_.end()) return kInvalidArgument;

  const Status status = (*it)->handle_invocation(header.method, header.sequence, codec, factory_, buffer);
  // A two-way request is answered with whatever the buffer holds now: the
  // reply, or the request itself when the method wrote none.
  *send_reply = status == kSuccess && header.type != MessageType::kOneway;
  return status;
}

Status SimpleServer::serve_one() {
  Status status = transport_.receive(buffer_);
  if (status != kSuccess) return status;
  bool send_reply = false;
  status = process(buffer_, &send_reply);
  // When a reply is sent, the send status replaces the processing status.
  if (send_reply) status = transport_.send(buffer_.bytes());
  return status;
}

}  // namespace vx::rpc
