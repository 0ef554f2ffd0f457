// Time: CLOCK_MONOTONIC read as microseconds and as a nanosecond tick counter
// (frequency 1 GHz), and the millisecond sleeps built on it.
#include "platform/plat.h"
#include "platform/plat_clock.h"

namespace {
constexpr uint64_t kTickFrequency = vexa::plat::kNsPerSec;  // ticks per second
constexpr uint64_t kTicksPerMs = kTickFrequency / 1000;
constexpr uint64_t kTicksPerUs = kTickFrequency / 1000000;
}  // namespace

uint64_t plat_get_time_us() { return vexa::plat::mono_ns() / vexa::plat::kNsPerUs; }

uint64_t plat_tick_current() { return vexa::plat::mono_ns(); }

uint64_t plat_tick_from_us(uint64_t us) { return us * kTicksPerUs; }

void plat_tick_sleep(uint64_t ticks) { vexa::plat::sleep_ms(ticks / kTicksPerMs); }

void plat_usleep(uint32_t us) { vexa::plat::sleep_ms(us / 1000); }
