// A device description as the tool sends it: the records of the
// configuration calls, the initial input values, and the image sizes that
// follow from them. Built and checked by parse_description().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/vx_model.h"

namespace vexa::tool {

using Bytes = std::vector<uint8_t>;

struct SlotDescription {
  vx_slot_cfg_t cfg;  // counts match the vectors below
  std::vector<vx_signal_t> inputs;
  std::vector<vx_signal_t> outputs;
  std::vector<vx_param_t> params;
  // Per input signal: its bytes in the data area of the input image
  // (bitlength / 8 bytes), from `value` or else from `default_value`.
  std::vector<Bytes> input_values;
};

// Sizes of the images in bytes, as the core computes them at activation.
struct ImageSizes {
  uint16_t input_data = 0;
  uint16_t input_whole = 0;   // data area and one status byte per input signal
  uint16_t output_data = 0;
  uint16_t output_whole = 0;
  uint16_t param_data = 0;    // data part of the parameter image
};

struct Description {
  vx_device_cfg_t device;  // n_slots matches `slots`
  std::vector<SlotDescription> slots;
  std::optional<vx_busconf_t> bus;  // absent: no bus configuration is sent (mock)
  ImageSizes sizes;
};

// Where a description went wrong: a JSON path such as
// "slots[1].inputs[0].datatype" (empty for the file as a whole) and why.
struct DescriptionError {
  std::string path;
  std::string reason;
  bool operator==(const DescriptionError&) const = default;
};

// "FILE: PATH: REASON", or "FILE: REASON" without a path.
std::string format_error(std::string_view file, const DescriptionError& error);

}  // namespace vexa::tool
