/*
 * Turns the core's numeric status bits, message ids and error codes into the names the tool
 * prints, with fixed fallbacks for values it does not know.
 */
#include "host/tool/names.h"

#include <array>

#include "host/types.h"

namespace vexa::tool {

std::string status_text(uint32_t status) {
  std::string out;
  const std::array<std::pair<uint32_t, const char*>, 3> bits{{
      {host::kStatusConnected, "CONNECTED"},
      {host::kStatusConfigured, "CONFIGURED"},
      {host::kStatusRunning, "RUNNING"},
  }};
  // Names are joined with '|' in this fixed order, whatever order the bits have; with only the
  // connected and running bits set the text is "CONNECTED|RUNNING", and other set bits are
  // ignored.
  for (const auto& [bit, name] : bits) {
    if (!(status & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "none" : out;
}

const char* message_id_name(int32_t id) {
  switch (id) {
    case host::kMessageIdError: return "VX_MESSAGE_ID_ERROR";
    case host::kMessageIdProfinetSignalLed: return "VX_MESSAGE_ID_PROFINET_SIGNAL_LED";
    default: return "UNKNOWN";
  }
}

const char* error_name(uint32_t code) {
  static constexpr std::array<const char*, 7> kNames{
      "VX_ERROR_NONE",
      "VX_ERROR_CORE_COMMUNICATION",
      "VX_ERROR_PARAMETER_WRITE",
      "VX_ERROR_PARAMETER_READ",
      "VX_ERROR_INVALID_PROFINET_MODULE_ID",
      "VX_ERROR_INVALID_PROFINET_SUBMODULE_ID",
      "VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX",
  };
  // The code is the array index, so only codes 0 to 6 have names.
  return code < kNames.size() ? kNames[code] : "UNKNOWN";
}

}  // namespace vexa::tool
