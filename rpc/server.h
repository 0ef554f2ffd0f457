// The simple server: serves one request at a time through a transport and
// hands it to the registered service with the request's service id.
#pragma once

#include <cstdint>
#include <vector>

#include "rpc/codec.h"
#include "rpc/transport.h"

namespace vx::rpc {

class Service {
 public:
  explicit Service(uint8_t id) : id_(id) {}
  virtual ~Service() = default;
  uint8_t id() const { return id_; }

  // Reads the arguments from `codec` (pointed at `buffer`), runs the method
  // and, for a method with a reply, rewrites `buffer` with the reply. Returns
  // the codec status, or kInvalidArgument for a method the service lacks.
  virtual Status handle_invocation(uint8_t method, uint32_t sequence, BasicCodec& codec,
                                   MessageBufferFactory& factory, MessageBuffer& buffer) = 0;

 private:
  uint8_t id_;
};

// Writes the reply header for a request into the request's own buffer.
void begin_reply(BasicCodec& codec, MessageBuffer& buffer, uint8_t service, uint8_t method, uint32_t sequence);

class SimpleServer {
 public:
  SimpleServer(Transport& transport, MessageBufferFactory& factory) : transport_(transport), factory_(factory) {}

  void add_service(Service* service);
  void remove_service(Service* service);

  // Receives and serves exactly one request; the reply (if any) is sent.
  // One thread at a time: every request and its reply use the server's one
  // buffer, so serving allocates nothing of its own.
  Status serve_one();

  // Serves a request already in `buffer`; on success with a reply to send,
  // *send_reply is true and `buffer` holds it. No I/O.
  Status process(MessageBuffer& buffer, bool* send_reply);

 private:
  Transport& transport_;
  MessageBufferFactory& factory_;
  std::vector<Service*> services_;
  MessageBuffer buffer_;
};

}  // namespace vx::rpc
