// Ports for servers that tests and benchmarks start on this machine.
#pragma once

#include <cstdint>

namespace vexa::test {

// A TCP port that was free a moment ago (bound on every address, as the
// core binds its own); 0 when none could be had.
uint16_t free_port();

}  // namespace vexa::test
