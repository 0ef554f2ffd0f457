// The log: "[LEVEL] " prefix plus the formatted message, written to standard
// output as one piece and flushed at once, so lines of different threads never
// interleave. Short messages are formatted on the stack; longer ones go to
// the heap rather than being cut.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/plat.h"

namespace {

constexpr std::array<std::string_view, 8> kPrefixes = {
    "[DEBUG] ", "[INFO ] ", "[WARN ] ", "[ERROR] ", "[FATAL] ", "", "", "",
};

constexpr size_t kStackBuffer = 512;

void write_out(const char* data, size_t size) {
  flockfile(stdout);
  fwrite(data, 1, size, stdout);
  fflush(stdout);
  funlockfile(stdout);
}

void log_v(uint8_t type, const char* format, va_list args) {
  const std::string_view prefix = kPrefixes[type & 0x7];
  char buffer[kStackBuffer];
  std::memcpy(buffer, prefix.data(), prefix.size());

  va_list first;
  va_copy(first, args);
  const int length = vsnprintf(buffer + prefix.size(), sizeof buffer - prefix.size(), format, first);
  va_end(first);
  if (length < 0) {  // formatting error: still say something
    write_out(prefix.data(), prefix.size());
    return;
  }

  const size_t total = prefix.size() + static_cast<size_t>(length);
  if (total < sizeof buffer) {
    write_out(buffer, total);
    return;
  }
  std::unique_ptr<char[]> heap(new (std::nothrow) char[total + 1]);
  if (heap == nullptr) {  // out of memory: the truncated text is better than none
    write_out(buffer, sizeof buffer - 1);
    return;
  }
  std::memcpy(heap.get(), prefix.data(), prefix.size());
  vsnprintf(heap.get() + prefix.size(), static_cast<size_t>(length) + 1, format, args);
  write_out(heap.get(), total);
}

}  // namespace

void plat_log(uint8_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(type, format, args);
  va_end(args);
}

plat_log_fn vx_log = plat_log;
