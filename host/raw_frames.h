// Hand-made frames for driving the link from outside the normal call path,
// e.g. to play a misbehaving host with Client::send_raw.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rpc/rpc_status.h"

namespace vexa::host {

// The 8-byte message header followed by `args`. `version` is the codec
// version byte; anything other than 1 makes a frame the core drops.
std::vector<uint8_t> build_message(vx::rpc::MessageType type, uint8_t service, uint8_t method,
                                   uint32_t sequence, std::span<const uint8_t> args = {},
                                   uint8_t version = vx::rpc::kCodecVersion);

// Frame header (length and CRC-16 of `body`) followed by `body`. The length
// field holds the low 16 bits of the body size, so bodies the core refuses
// (empty, or above 1024 bytes) can be built as well; empty result only when
// the body does not fit a 16-bit length at all.
std::vector<uint8_t> build_frame(std::span<const uint8_t> body);

}  // namespace vexa::host
