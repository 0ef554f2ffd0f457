// Capturing the log: capture_log is a printf-style log function (a
// plat_log_fn) that keeps every line, from any thread, until it is read or
// cleared. Install it as vx_log (LogCapture does so for its lifetime) or hand
// it to whatever takes a log function.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/plat.h"

namespace vexa::test {

struct LogLine {
  int level;  // LOG_INFO, LOG_WARN, ...
  std::string text;
  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os);

inline LogLine info(std::string text) { return {LOG_INFO, std::move(text)}; }
inline LogLine warn(std::string text) { return {LOG_WARN, std::move(text)}; }
inline LogLine error(std::string text) { return {LOG_ERROR, std::move(text)}; }
inline LogLine fatal(std::string text) { return {LOG_FATAL, std::move(text)}; }

// The name of a log level: "DEBUG", "INFO", "WARN", "ERROR", "FATAL", else "NONE".
const char* level_name(int type);

// Keeps the formatted line with its level (the low three bits of `type`).
void capture_log(uint8_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The lines kept so far as "LEVEL text", e.g. "INFO Host reset request\n".
std::vector<std::string> captured_log();
// The lines kept so far, text only.
std::vector<std::string> captured_texts();
// The lines kept so far, which are then forgotten.
std::vector<LogLine> take_captured_log();
void clear_captured_log();

// Replaces vx_log with capture_log for its lifetime, starting from an empty log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged since the last take(), which are then forgotten.
  static std::vector<LogLine> take() { return take_captured_log(); }

 private:
  plat_log_fn saved_;
};

}  // namespace vexa::test
