// What one message of the host link can carry, derived from the 1024-byte
// message buffer and the layouts of the calls that move images and parameter
// values. The core refuses configurations whose images or parameter values
// would not fit (they could never be exchanged), and a host can check its
// description against the same numbers.
#pragma once

#include <cstddef>

#include "rpc/message_buffer.h"

namespace vx::rpc {

// Message header: type, method, service, version (one byte each) and the
// uint32 sequence number.
inline constexpr size_t kMessageHeaderBytes = 8;
// A binary travels as a uint32 length and its bytes.
inline constexpr size_t kBinaryLengthBytes = 4;

// An input or output image travels whole in one binary: the vx_set_inputs
// request and the vx_get_outputs reply are the header and the binary.
inline constexpr size_t kMaxImageBytes = kBufferCapacity - kMessageHeaderBytes - kBinaryLengthBytes;

// A parameter value travels in the vx_get_written_param reply (header, uint16
// slot index, uint16 parameter index, binary, int32 rc) and in the smaller
// vx_get_param reply (header, binary, int32 rc); the first one bounds it.
inline constexpr size_t kWrittenParamReplyFixedBytes = kMessageHeaderBytes + 2 + 2 + kBinaryLengthBytes + 4;
inline constexpr size_t kMaxParamValueBytes = kBufferCapacity - kWrittenParamReplyFixedBytes;

static_assert(kMaxImageBytes == 1012);
static_assert(kMaxParamValueBytes == 1004);

}  // namespace vx::rpc
