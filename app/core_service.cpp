/*
 * Turns each invocation of the core service into a call of a core or model operation.
 * handle_invocation serves the core methods itself and passes every other method id to
 * handle_model_method, which answers an unknown id with kInvalidArgument. Each case reads all its
 * arguments from the codec and runs the operation only when they all decoded. It then starts the
 * reply on that same codec with the request's method and sequence and writes the results after it.
 * A case whose decoding fails writes nothing, and the codec's status is returned to the server.
 */
#include "app/core_service.h"

#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "adapters/adapter.h"
#include "core/vx_core.h"
#include "adapters/vx_activate.h"
#include "model/vx_config.h"
#include "model/vx_images.h"
#include "rpc/message_limits.h"
#include "model/model_codec.h"

namespace vx::rpc {
namespace {

// Context of one request: the codec over the request buffer and what a reply
// needs.
struct Call {
  BasicCodec& codec;
  MessageBuffer& buffer;
  uint8_t method;
  uint32_t sequence;

  // Each case checks this once, after its last read, so one check stands for all of its arguments.
  bool args_ok() const { return codec.ok(); }
  void reply() { begin_reply(codec, buffer, kCoreServiceId, method, sequence); }
  // Header, then the operation's int32 result code: the whole reply of the add and set methods.
  void reply_rc(int32_t rc) {
    reply();
    codec.write_i32(rc);
  }
};

// Methods 8 to 22: configuration, activation, process data, parameters and
// alarms. Arguments are decoded into records owned here; the operation runs
// only when every argument decoded, and copies what it keeps (the bus
// configuration alone is handed over).
Status handle_model_method(Call& call) {
  BasicCodec& codec = call.codec;
  switch (call.method) {
    case kAddDevice: {
      vx_device_cfg_t device;
      read_record(codec, device);
      if (!call.args_ok()) break;
      call.reply_rc(vx_add_device(&device));
      break;
    }
    case kAddSlot: {
      uint16_t slot_index = 0;
      vx_slot_cfg_t slot;
      codec.read_u16(slot_index);
      read_record(codec, slot);
      if (!call.args_ok()) break;
      call.reply_rc(vx_add_slot(slot_index, &slot));
      break;
    }
    case kAddInputSignal:
    case kAddOutputSignal: {
      uint16_t slot_index = 0;
      uint16_t signal_index = 0;
      vx_signal_t signal;
      codec.read_u16(slot_index);
      codec.read_u16(signal_index);
      read_record(codec, signal);
      if (!call.args_ok()) break;
      call.reply_rc(call.method == kAddInputSignal ? vx_add_input_signal(slot_index, signal_index, &signal)
                                                   : vx_add_output_signal(slot_index, signal_index, &signal));
      break;
    }
    case kAddParam: {
      uint16_t slot_index = 0;
      uint16_t param_index = 0;
      vx_param_t param;
      codec.read_u16(slot_index);
      codec.read_u16(param_index);
      read_record(codec, param);
      if (!call.args_ok()) break;
      call.reply_rc(vx_add_param(slot_index, param_index, &param));
      break;
    }
    case kAddBusConfig: {
      // Allocated without throwing, so a failed allocation returns kMemoryError before anything is
      // read. Ownership passes to vx_add_bus_config; the records of the other cases stay local.
      std::unique_ptr<vx_busconf_t> busconf(new (std::nothrow) vx_busconf_t());
      if (!busconf) return kMemoryError;
      read_record(codec, *busconf);
      if (!call.args_ok()) break;
      call.reply_rc(vx_add_bus_config(std::move(busconf)));
      break;
    }
    // The binary argument is decoded and discarded. A request whose argument decodes is answered
    // with -1, and a malformed one gets no reply.
    case kReservedCall: {
      vx_binary_t ignored;
      codec.read_binary(ignored);
      if (!call.args_ok()) break;
      call.reply_rc(-1);
      break;
    }
    // One-way: nothing is read and no reply is written; the host learns the outcome from
    // CONFIGURED or the log.
    case kActivateConfig:
      vx_activate_config();
      break;
    case kGetOutputs: {
      // Written from the image itself, under its lock: the cyclic
      // exchange with the host allocates nothing.
      call.reply();
      // The header is begun first because the callback writes the output bytes straight after it.
      vx_read_outputs([&](std::span<const uint8_t> outputs) { codec.write_binary(outputs); });
      break;
    }
    case kSetInputs: {
      std::span<const uint8_t> inputs;
      codec.read_binary(inputs);
      if (!call.args_ok()) break;
      vx_set_inputs(inputs);
      break;
    }
    case kGetWrittenParam: {
      // Slot, parameter, value and result code are written whatever the result, so these start at
      // 0xFFFF in case the lookup leaves them unset.
      uint16_t slot_index = 0xFFFF;
      uint16_t param_index = 0xFFFF;
      vx_binary_t value;
      // The flag of the parameter found is cleared only when this reply can
      // carry its value.
      const int32_t rc = vx_get_written_param(&slot_index, &param_index, &value, kMaxParamValueBytes);
      call.reply();
      codec.write_u16(slot_index);
      codec.write_u16(param_index);
      codec.write_binary(value);
      codec.write_i32(rc);
      break;
    }
    case kSetParam: {
      uint16_t slot_index = 0;
      uint16_t param_index = 0;
      vx_binary_t value;
      codec.read_u16(slot_index);
      codec.read_u16(param_index);
      codec.read_binary(value);
      if (!call.args_ok()) break;
      call.reply_rc(vx_set_param(slot_index, param_index, std::span<const uint8_t>(value)));
      break;
    }
    case kGetParam: {
      uint16_t slot_index = 0;
      uint16_t param_index = 0;
      codec.read_u16(slot_index);
      codec.read_u16(param_index);
      if (!call.args_ok()) break;
      // Declared after the argument check, so a failed decode skips both the lookup and the reply.
      vx_binary_t value;
      const int32_t rc = vx_get_param(slot_index, param_index, &value);
      call.reply();
      codec.write_binary(value);
      codec.write_i32(rc);
      break;
    }
    case kAddAlarm:
    case kRemoveAlarm: {
      uint16_t slot_index = 0;
      vx_alarm_t alarm;
      codec.read_u16(slot_index);
      read_record(codec, alarm);
      if (!call.args_ok()) break;
      call.reply_rc(call.method == kAddAlarm ? vx_add_alarm(slot_index, &alarm)
                                             : vx_remove_alarm(slot_index, &alarm));
      break;
    }
    default:
      return kInvalidArgument;
  }
  // Reached after a break: the codec's status, so a case that stopped on a failed decode reports
  // that failure.
  return codec.status();
}

}  // namespace

// The factory goes unused; each reply is begun through begin_reply on the buffer passed in.
Status VexaCoreService::handle_invocation(uint8_t method, uint32_t sequence, BasicCodec& codec,
                                          MessageBufferFactory& /*factory*/, MessageBuffer& buffer) {
  Call call{codec, buffer, method, sequence};
  switch (method) {
    case kCoreReset:
      vx_core_reset();
      break;
    // Echoes the 32-bit value unchanged, so a ping with 7 is answered with 7.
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
    // Both write the value first and then the result code; the value is 0 in the reply if the call
    // leaves it unset.
    case kGetEvents:
    case kGetStatus: {
      uint32_t value = 0;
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
      write_record(codec, message);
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
      return handle_model_method(call);
  }
  return codec.status();
}

}  // namespace vx::rpc
