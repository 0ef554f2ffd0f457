// A description as the core stores it once configured: the device tree the
// adapters and the device description files read.
#pragma once

#include "host/tool/description.h"
#include "model/vx_model.h"

namespace vexa::tool {

vx_device_t device_of(const Description& description);

}  // namespace vexa::tool
