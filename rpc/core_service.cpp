/*
 * Serves core-service requests. It switches on the method id, reads that method's arguments from
 * the request, calls the matching vx_ core function and writes the reply into the same buffer
 * through Call. Arguments must all be read before Call::reply, because the reply header overwrites
 * the request from its start. A failed argument read leaves an error in the codec, and
 * handle_invocation returns it, so no reply is sent.
 */
#include "rpc/core_service.h"

#include "core/vx_core.h"

namespace vx::rpc {
namespace {

// Context of one request: the codec over the request buffer and what a reply
// needs.
struct Call {
  BasicCodec& codec;
  MessageBuffer& buffer;
  uint8_t method;
  uint32_t sequence;

  bool args_ok() const { return codec.ok(); }
  void reply() { begin_reply(codec, buffer, kCoreServiceId, method, sequence); }
};

void write_message(BasicCodec& codec, const vx_message_t& message) {
  codec.write_i32(static_cast<int32_t>(message.id));
  // An error message is followed by its u32 error code; any other id is followed by a single zero
  // byte, so the reply keeps one shape for every id.
  if (message.id == VX_MESSAGE_ID_ERROR) {
    codec.write_u32(message.error);
  } else {
    codec.write_u8(0);
  }
}

}  // namespace

Status VexaCoreService::handle_invocation(uint8_t method, uint32_t sequence, BasicCodec& codec,
                                          MessageBufferFactory& /*factory*/, MessageBuffer& buffer) {
  Call call{codec, buffer, method, sequence};
  switch (method) {
    case kCoreReset:
      // Oneway: nothing is written, and the codec status returned is the one left from reading the
      // header.
      vx_core_reset();
      break;
    case kCorePing: {
      uint32_t value = 0;
      codec.read_u32(value);
      if (!call.args_ok()) break;
      call.reply();
      codec.write_u32(value);
      break;
    }
    case kSetEventMask: {
      uint32_t mask = 0;
      codec.read_u32(mask);
      if (!call.args_ok()) break;
      const int32_t rc = vx_set_event_mask(mask);
      call.reply();
      codec.write_i32(rc);
      break;
    }
    case kGetEvents:
    case kGetStatus: {
      uint32_t value = 0;
      // Both methods share one reply layout: the u32 value, then the int32 rc, written even when
      // rc reports a failure.
      const int32_t rc = method == kGetEvents ? vx_get_events(&value) : vx_get_status(&value);
      call.reply();
      codec.write_u32(value);
      codec.write_i32(rc);
      break;
    }
    case kGetMessage: {
      vx_message_t message;
      const int32_t rc = vx_get_message(&message);
      call.reply();
      write_message(codec, message);
      codec.write_i32(rc);
      break;
    }
    case kEnableWatchdog: {
      bool enable = false;
      codec.read_bool(enable);
      if (!call.args_ok()) break;
      const int32_t rc = vx_enable_watchdog(enable);
      call.reply();
      codec.write_i32(rc);
      break;
    }
    default:
      return kInvalidArgument;
  }
  return codec.status();
}

}  // namespace vx::rpc
