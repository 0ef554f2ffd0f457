// Reads a device description (JSON) into the records of the configuration
// calls and checks it, so that nothing is sent for a description the core
// would store in a broken state.
//
// Format (fields by their record names; omitted fields take the defaults
// named here):
//   device: {name, serial_number (""), webserver_enabled (false)}
//   slots: [{name, input_bitlength, output_bitlength, inputs: [signal],
//            outputs: [signal], params: [param]}]
//     bit lengths default to the end of the slot's last signal;
//   signal: {name, datatype ("UINT16" or 3), bitlength (element size),
//            frame_offset (right after the previous signal), tag, flags,
//            default_value, aux_value1, aux_value2, value (inputs only: a
//            number, or one per element)}
//   param: {name, datatype, bitlength, frame_offset (after the previous
//           parameter), tag, flags, aux_word, default_value, aux_value1,
//           aux_value2}; byte values as "34 12", [52, 18] or a number
//           (little-endian in bitlength / 8 bytes)
//   bus: {type: "mock" | "profinet" | "ethercat" | "ethernetip" | "modbus" |
//         "cclink" or 0..5, and the member's fields; lists as arrays}
// Integers may be written as strings with a 0x prefix.
#pragma once

#include <string>
#include <string_view>

#include "host/tool/description.h"

namespace vexa::tool {

struct ParseResult {
  std::optional<Description> description;
  DescriptionError error;  // meaningful when description is absent
};

ParseResult parse_description(std::string_view json_text);
// Reads and parses a file; a file that cannot be read is an error with an
// empty path.
ParseResult load_description(const std::string& file);

}  // namespace vexa::tool
