// One-line reads of the core's state through the host client, for tests
// that poll it: 0 when the call fails.
#pragma once

#include <cstdint>

#include "host/client.h"

namespace vexa::test {

inline uint32_t status_or_zero(vexa::host::Client& client) {
  auto s = client.get_status();
  return s ? s->status : 0;
}

inline uint32_t events_or_zero(vexa::host::Client& client) {
  auto e = client.get_events();
  return e ? e->events : 0;
}

}  // namespace vexa::test
