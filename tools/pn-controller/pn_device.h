// The controller's expectation of a device, from its description (the JSON
// that vexa-host configures the core with): the "connect" command line that
// expects the DAP (subslots 1, 0x8000, 0x8001) and each configured slot's
// module and submodule with its data lengths, as the Profinet adapter plugs
// them (core slot i in PROFINET slot i + 1; the stack holds four slots).
#pragma once

#include <optional>
#include <string>

#include "host/tool/description.h"

namespace vexa::pn {

// nullopt (with the reason) when the description has no PROFINET bus or a
// slot names a module entry that does not exist.
std::optional<std::string> connect_line(const vexa::tool::Description& description, std::string* error = nullptr);

}  // namespace vexa::pn
