// Wire encoding of the device-model records that travel in the core service:
// the device, slot, signal and parameter records of the configuration calls,
// the alarm, the queued message and the bus configuration with every member.
// The core decodes them from requests; the host client encodes them.
//
// Fields go on the wire in declaration order with the basic codec's value
// encodings. Lists carry a uint32 count; where a record keeps a narrower count
// field of its own, the decoder stores the low bits of the wire count there and
// keeps every decoded element in the vector, and the encoder writes the
// vector's size (the count field is not consulted).
//
// Errors stick in the codec like every other read or write:
// - decoding: kBufferOverrun when the message ends early or a list count
//   cannot fit in what is left of it (checked before anything is allocated
//   for that list), kMemoryError when a list cannot be allocated. After an
//   error the record holds what was decoded before it and must be discarded.
// - encoding: kBufferOverrun when the record does not fit the message;
//   kInvalidArgument for a record the wire cannot carry: a signal or
//   parameter without a name, or a bus configuration whose member is not the
//   one its bus type selects.
#pragma once

#include <cstddef>

#include "model/vx_model.h"
#include "rpc/codec.h"

struct vx_message_t;

namespace vx::rpc {

void write_record(BasicCodec& codec, const vx_device_cfg_t& device);
void write_record(BasicCodec& codec, const vx_slot_cfg_t& slot);
void write_record(BasicCodec& codec, const vx_signal_t& signal);
void write_record(BasicCodec& codec, const vx_param_t& param);
void write_record(BasicCodec& codec, const vx_alarm_t& alarm);
void write_record(BasicCodec& codec, const vx_message_t& message);
void write_record(BasicCodec& codec, const vx_busconf_t& busconf);

// Each reader overwrites every field of the record it decodes.
void read_record(BasicCodec& codec, vx_device_cfg_t& device);
void read_record(BasicCodec& codec, vx_slot_cfg_t& slot);
void read_record(BasicCodec& codec, vx_signal_t& signal);
void read_record(BasicCodec& codec, vx_param_t& param);
void read_record(BasicCodec& codec, vx_alarm_t& alarm);
void read_record(BasicCodec& codec, vx_message_t& message);
// A bus type outside 0..5 is followed by nothing: the member is left empty
// (std::monostate) and nothing more is read.
void read_record(BasicCodec& codec, vx_busconf_t& busconf);

// Smallest encoded size of one list element, used to refuse list counts that
// cannot fit in the rest of a message.
namespace wire_size {
constexpr size_t kU8 = 1;
constexpr size_t kU16 = 2;
constexpr size_t kU32 = 4;
constexpr size_t kString = 4;  // the length word of an empty string
constexpr size_t kList = 4;    // the count word of an empty list
constexpr size_t kProfinetModule = kU32 + kU32 + kList;
constexpr size_t kCclinkMapEntry = kU16 + kU8;
constexpr size_t kCclinkSlotMap = kList + kList;
constexpr size_t kEthercatItem = kU16 + kU8 + kU8 + kU16;
constexpr size_t kEthercatList = kString + kU16 + kList;
constexpr size_t kEthercatGroup = kU32 + kList + kList + kList;
}  // namespace wire_size

}  // namespace vx::rpc
