// Method ids of the core service (service id 1) as the host calls them: the
// table the core service dispatches on (rpc/core_methods.h).
#pragma once

#include <cstdint>

#include "rpc/core_methods.h"

namespace vexa::host {

using Method = vx::rpc::CoreMethod;

constexpr uint8_t method_id(Method m) { return static_cast<uint8_t>(m); }

}  // namespace vexa::host
