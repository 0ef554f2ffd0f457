// A non-owning reference to something callable: what the stack hands to a
// hook that must run it (under a lock, say) without a copy or an allocation.
// Valid only while the referenced callable lives (the call it is passed to).
#pragma once

#include "platform/plat_function_ref.h"

namespace enip {

using vexa::plat::FunctionRef;

}  // namespace enip
