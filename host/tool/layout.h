// Placement of signals and parameters in the images: fills in the offsets
// and slot bit lengths that a description left out, and refuses what would
// break the images' layout rules:
// - a slot's signals lie inside the slot's part of the data area, one after
//   the other in index order, from the first signal's offset;
// - the slots follow each other in the data area, slot 0 first;
// - parameters lie inside the parameter data and do not overlap;
// - image sizes fit in 16 bits, and each image fits in one call of the link.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/tool/description.h"
#include "rpc/message_limits.h"

namespace vexa::tool {

// What the description gave explicitly; absent values are derived.
struct SlotHints {
  std::optional<uint16_t> input_bitlength;
  std::optional<uint16_t> output_bitlength;
  std::vector<std::optional<uint16_t>> input_offsets;   // one per input signal
  std::vector<std::optional<uint16_t>> output_offsets;  // one per output signal
  std::vector<std::optional<uint16_t>> param_offsets;   // one per parameter
};

// The most bytes an image or a parameter value may have to travel in one
// call of the host link (1024-byte messages); the core refuses more.
inline constexpr uint32_t kMaxImageBytes = vx::rpc::kMaxImageBytes;
inline constexpr uint32_t kMaxParamBytes = vx::rpc::kMaxParamValueBytes;

// Sets frame_offset of every signal and parameter, the slots' bit lengths
// and `description.sizes`. The signals' and parameters' bit lengths must be
// set already. `hints` has one entry per slot.
std::optional<DescriptionError> apply_layout(Description& description, const std::vector<SlotHints>& hints);

}  // namespace vexa::tool
