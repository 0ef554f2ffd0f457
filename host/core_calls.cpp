// Typed calls of the core service: argument encoding and reply decoding in
// the wire order of each method. A reply that is short, malformed or longer
// than its results decodes to std::nullopt.
#include "host/client.h"
#include "host/wire_values.h"
#include "model/model_codec.h"

namespace vexa::host {
namespace {

using vx::rpc::BasicCodec;
using vx::rpc::write_record;

// Returns std::nullopt without calling the core when the argument writer yields no bytes, so a
// failed encoding looks the same to callers as a failed invocation.
std::optional<Bytes> invoke_with(Client& client, Method method, const ArgWriter& args) {
  const auto bytes = args.bytes();
  if (!bytes) return std::nullopt;
  return client.invoke(method, *bytes);
}

// Short-circuits: when the arguments yield no bytes, nothing is sent and the result is false.
bool oneway_with(Client& client, Method method, const ArgWriter& args) {
  const auto bytes = args.bytes();
  return bytes && client.oneway(method, *bytes);
}

// Runs `read(codec, value)` over the reply; the value only when every read
// succeeded and nothing was left over.
template <class T, class Read>
std::optional<T> decode(const std::optional<Bytes>& reply, Read&& read) {
  if (!reply) return std::nullopt;
  ReplyReader reader(*reply);
  // Value-initialised so that the reader lambda always writes into a defined object, even when a
  // read stops part way.
  T value{};
  // The reads are not checked one by one; a failed read is left for reader.complete() to catch,
  // together with leftover bytes.
  read(reader.codec(), value);
  if (!reader.complete()) return std::nullopt;
  return value;
}

// Decoder for the many calls whose reply is a single int32 return code.
std::optional<int32_t> decode_rc(const std::optional<Bytes>& reply) {
  return decode<int32_t>(reply, [](BasicCodec& c, int32_t& rc) { c.read_i32(rc); });
}

// Wire order is slot, then the type as an i32, then the code as a u16. Both add_alarm and
// remove_alarm use it, so they encode the same arguments identically.
void write_alarm(BasicCodec& c, uint16_t slot, const Alarm& alarm) {
  c.write_u16(slot);
  c.write_i32(alarm.type);
  c.write_u16(alarm.code);
}

}  // namespace

// Oneway, so there is no reply: true only means the request was handed to the link.
bool Client::core_reset() { return oneway(Method::kCoreReset); }

std::optional<uint32_t> Client::ping(uint32_t value) {
  ArgWriter args;
  args.codec().write_u32(value);
  // Returns whatever u32 the reply holds; comparing it with `value` is left to the caller.
  return decode<uint32_t>(invoke_with(*this, Method::kCorePing, args), [](BasicCodec& c, uint32_t& v) { c.read_u32(v); });
}

std::optional<int32_t> Client::set_event_mask(uint32_t mask) {
  ArgWriter args;
  args.codec().write_u32(mask);
  return decode_rc(invoke_with(*this, Method::kSetEventMask, args));
}

// Reply order: the event bits as a u32, then the return code.
std::optional<Events> Client::get_events() {
  return decode<Events>(invoke(Method::kGetEvents), [](BasicCodec& c, Events& v) {
    c.read_u32(v.events);
    c.read_i32(v.rc);
  });
}

std::optional<CoreStatus> Client::get_status() {
  return decode<CoreStatus>(invoke(Method::kGetStatus), [](BasicCodec& c, CoreStatus& v) {
    c.read_u32(v.status);
    c.read_i32(v.rc);
  });
}

// The reply layout depends on the id read first, so the reads cannot be fixed in advance.
std::optional<MessageReply> Client::get_message() {
  return decode<MessageReply>(invoke(Method::kGetMessage), [](BasicCodec& c, MessageReply& v) {
    c.read_i32(v.message.id);
    // An error message carries a full u32. Any other id carries a single byte, which is widened
    // into the same field; a byte of 7, for example, reads as error 7.
    if (v.message.id == kMessageIdError) {
      c.read_u32(v.message.error);
    } else {
      uint8_t value = 0;
      c.read_u8(value);
      v.message.error = value;
    }
    c.read_i32(v.rc);
  });
}

std::optional<int32_t> Client::enable_watchdog(bool enable) {
  ArgWriter args;
  args.codec().write_bool(enable);
  return decode_rc(invoke_with(*this, Method::kEnableWatchdog, args));
}

// The data goes out as one binary value and is not interpreted on this side.
std::optional<int32_t> Client::reserved_call(std::span<const uint8_t> data) {
  ArgWriter args;
  args.codec().write_binary(data);
  return decode_rc(invoke_with(*this, Method::kReservedCall, args));
}

// The record's field order on the wire is whatever write_record encodes for vx_device_cfg_t.
std::optional<int32_t> Client::add_device(const vx_device_cfg_t& device) {
  ArgWriter args;
  write_record(args.codec(), device);
  return decode_rc(invoke_with(*this, Method::kAddDevice, args));
}

// The slot number goes ahead of the record, so the core sees the address before the configuration.
std::optional<int32_t> Client::add_slot(uint16_t slot, const vx_slot_cfg_t& config) {
  ArgWriter args;
  args.codec().write_u16(slot);
  write_record(args.codec(), config);
  return decode_rc(invoke_with(*this, Method::kAddSlot, args));
}

// Wire order is slot, signal, then the record. add_output_signal encodes the same way and differs
// only in its method.
std::optional<int32_t> Client::add_input_signal(uint16_t slot, uint16_t signal, const vx_signal_t& config) {
  ArgWriter args;
  args.codec().write_u16(slot);
  args.codec().write_u16(signal);
  write_record(args.codec(), config);
  return decode_rc(invoke_with(*this, Method::kAddInputSignal, args));
}

std::optional<int32_t> Client::add_output_signal(uint16_t slot, uint16_t signal, const vx_signal_t& config) {
  ArgWriter args;
  args.codec().write_u16(slot);
  args.codec().write_u16(signal);
  write_record(args.codec(), config);
  return decode_rc(invoke_with(*this, Method::kAddOutputSignal, args));
}

std::optional<int32_t> Client::add_param(uint16_t slot, uint16_t param, const vx_param_t& config) {
  ArgWriter args;
  args.codec().write_u16(slot);
  args.codec().write_u16(param);
  write_record(args.codec(), config);
  return decode_rc(invoke_with(*this, Method::kAddParam, args));
}

std::optional<int32_t> Client::add_bus_config(const vx_busconf_t& config) {
  ArgWriter args;
  write_record(args.codec(), config);
  return decode_rc(invoke_with(*this, Method::kAddBusConfig, args));
}

// Oneway like core_reset, so a refused activation is not reported here.
bool Client::activate_config() { return oneway(Method::kActivateConfig); }

// The reply holds only the binary image, with no return code after it.
std::optional<Bytes> Client::get_outputs() {
  return decode<Bytes>(invoke(Method::kGetOutputs), [](BasicCodec& c, Bytes& v) { c.read_binary(v); });
}

// The image goes out as one binary value in a oneway call; true does not mean the core accepted
// it.
bool Client::set_inputs(std::span<const uint8_t> image) {
  ArgWriter args;
  args.codec().write_binary(image);
  return oneway_with(*this, Method::kSetInputs, args);
}

std::optional<WrittenParam> Client::get_written_param() {
  // Reply order: slot, param, value bytes, then the return code.
  return decode<WrittenParam>(invoke(Method::kGetWrittenParam), [](BasicCodec& c, WrittenParam& v) {
    c.read_u16(v.slot);
    c.read_u16(v.param);
    c.read_binary(v.value);
    c.read_i32(v.rc);
  });
}

std::optional<int32_t> Client::set_param(uint16_t slot, uint16_t param, std::span<const uint8_t> value) {
  ArgWriter args;
  args.codec().write_u16(slot);
  args.codec().write_u16(param);
  args.codec().write_binary(value);
  return decode_rc(invoke_with(*this, Method::kSetParam, args));
}

// The slot and param arguments go in the same order as for set_param.
std::optional<ParamValue> Client::get_param(uint16_t slot, uint16_t param) {
  ArgWriter args;
  args.codec().write_u16(slot);
  args.codec().write_u16(param);
  return decode<ParamValue>(invoke_with(*this, Method::kGetParam, args), [](BasicCodec& c, ParamValue& v) {
    c.read_binary(v.value);
    c.read_i32(v.rc);
  });
}

std::optional<int32_t> Client::add_alarm(uint16_t slot, const Alarm& alarm) {
  ArgWriter args;
  write_alarm(args.codec(), slot, alarm);
  return decode_rc(invoke_with(*this, Method::kAddAlarm, args));
}

// Uses the same encoding as add_alarm, so an alarm can be removed with the values it was added
// with.
std::optional<int32_t> Client::remove_alarm(uint16_t slot, const Alarm& alarm) {
  ArgWriter args;
  write_alarm(args.codec(), slot, alarm);
  return decode_rc(invoke_with(*this, Method::kRemoveAlarm, args));
}

}  // namespace vexa::host
