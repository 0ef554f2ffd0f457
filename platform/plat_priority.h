// Maps the layer's priority numbers onto Linux scheduling for the calling
// thread: >= 15 time-critical (SCHED_FIFO, else the lowest nice value
// allowed), 5..14 normal, < 5 below normal (nice + 5). Classes are relative to
// the nice value of the process's main thread. Never fails: what the process
// may not do is left as it is.
#pragma once

#include <cstdint>

namespace vexa::plat {

enum class PriorityClass { below_normal, normal, time_critical };

constexpr PriorityClass priority_class(uint32_t priority) {
  if (priority >= 15) return PriorityClass::time_critical;
  if (priority >= 5) return PriorityClass::normal;
  return PriorityClass::below_normal;
}

void apply_priority(uint32_t priority);

}  // namespace vexa::plat
