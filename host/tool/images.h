// The process images as the host sees them: the input image it writes (data
// area from the description's values, then one status byte per input
// signal) and the decoding of the output image the core returns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/tool/description.h"

namespace vexa::tool {

// Status byte of an input signal whose value the host declares valid.
inline constexpr uint8_t kInputValid = 0x01;

// The whole input image from the values in the description; every status
// byte says valid.
Bytes build_input_image(const Description& d);

// An input image given on the command line as hex digits ("0A 0B", "0a0b",
// "0x0a0b"; separators ' ', ':', '-', '_'). The data area alone gets the
// status bytes appended; the whole image is taken as it is. Anything else
// is an error, whose text is returned in `error`.
std::optional<Bytes> input_image_from_hex(std::string_view hex, const Description& d, std::string& error);

// One output signal's value as text: "1200", or "[1, 2, 3]" for an array.
std::string format_signal(const vx_signal_t& signal, std::span<const uint8_t> data_area);

// Every output signal as "slot.signal=value", separated by blanks; a
// signal whose status byte is 0 is marked "(invalid)". Empty when `image`
// does not have the expected size.
std::string format_outputs(const Description& d, std::span<const uint8_t> image);

// A parameter value decoded by its data type, followed by its bytes:
// "25 (19 00)".
std::string format_param_value(const vx_param_t& param, std::span<const uint8_t> value);

std::string hex_bytes(std::span<const uint8_t> bytes);

}  // namespace vexa::tool
