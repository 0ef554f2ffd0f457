/*
 * Collects log lines for tests. capture_log formats each message and appends it, under one mutex,
 * to a process-wide list. The readers then copy, swap out or clear that list under the same mutex.
 * LogCapture empties the list and points vx_log at capture_log, then puts the previous function
 * back when it is destroyed.
 */
#include "tests/support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vexa::test {
namespace {

// Function-local statics are built on first use, so logging works even during static
// initialisation.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}

}  // namespace

const char* level_name(int type) {
  // Only the low three bits count, so values 5 to 7 are all reported as "NONE".
  switch (type & 0x7) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    case 4: return "FATAL";
    default: return "NONE";
  }
}

void PrintTo(const LogLine& line, std::ostream* os) {
  std::string text;
  for (char c : line.text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  *os << level_name(line.level) << " \"" << text << "\"";
}

void capture_log(uint8_t type, const char* format, ...) {
  // vsnprintf cuts longer messages to 2047 characters plus the terminator.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Formatting happens before the lock, so the lock covers only the append.
  std::lock_guard lock(log_mutex());
  log_lines().push_back({type & 0x7, buffer});
}

std::vector<std::string> captured_log() {
  std::lock_guard lock(log_mutex());
  std::vector<std::string> out;
  for (const LogLine& line : log_lines()) out.push_back(std::string(level_name(line.level)) + " " + line.text);
  return out;
}

std::vector<std::string> captured_texts() {
  std::lock_guard lock(log_mutex());
  std::vector<std::string> out;
  for (const LogLine& line : log_lines()) out.push_back(line.text);
  return out;
}

std::vector<LogLine> take_captured_log() {
  std::lock_guard lock(log_mutex());
  std::vector<LogLine> out;
  // Swapping leaves the shared list empty without copying the lines.
  out.swap(log_lines());
  return out;
}

void clear_captured_log() {
  std::lock_guard lock(log_mutex());
  log_lines().clear();
}

LogCapture::LogCapture() : saved_(vx_log) {
  clear_captured_log();
  vx_log = capture_log;
}

// The captured lines stay behind; only the log function is restored.
LogCapture::~LogCapture() { vx_log = saved_; }

}  // namespace vexa::test
