// Names the tool prints for the core's status bits, message ids and error
// codes, as the core's own log prints them.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::tool {

// "CONNECTED|CONFIGURED|RUNNING" for the bits that are set; "none" for 0.
std::string status_text(uint32_t status);
// "VX_MESSAGE_ID_ERROR", ...; "UNKNOWN" for other ids.
const char* message_id_name(int32_t id);
// "VX_ERROR_PARAMETER_WRITE", ...; "UNKNOWN" for other codes.
const char* error_name(uint32_t code);

}  // namespace vexa::tool
