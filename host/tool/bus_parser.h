// The bus part of a description: the bus type and the fields of its
// configuration member, checked against the device's slots where the
// adapter relies on them.
#pragma once

#include "host/tool/description.h"
#include "host/tool/json_fields.h"

namespace vexa::tool {

// Reads `bus` (at path "bus") for a device whose slots are already read.
std::optional<vx_busconf_t> parse_bus(const Json& bus, const Description& device, ErrorSink& sink);

// Name of a bus type as the tool prints it ("Profinet"); "bus type N" for others.
std::string bus_type_name(int32_t bustype);

}  // namespace vexa::tool
