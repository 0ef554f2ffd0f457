// Helpers for the model and adapter tests: capturing the log (by replacing
// the vx_log hook) and standard output (by redirecting descriptor 1), record
// builders and bounded waiting.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "model/vx_model.h"
#include "platform/plat.h"

namespace vexa::test {

// Equality compares both the level and the text, so a test can compare the vector returned by
// take() directly with a list built from info(), warn(), error() and fatal().
struct LogLine {
  int level;  // LOG_INFO, LOG_WARN, ...
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  // Indexed with the level masked to its low three bits, so any level value selects one of these
  // eight entries and never reads past the table.
  static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "?", "?", "?"};
  std::string text;
  // Newlines are printed as the two characters \n so that each captured line shows on one row when
  // gtest prints a failed expectation.
  for (char c : line.text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  *os << kNames[line.level & 7] << " \"" << text << "\"";
}

inline LogLine info(std::string text) { return {LOG_INFO, std::move(text)}; }
inline LogLine warn(std::string text) { return {LOG_WARN, std::move(text)}; }
inline LogLine error(std::string text) { return {LOG_ERROR, std::move(text)}; }
inline LogLine fatal(std::string text) { return {LOG_FATAL, std::move(text)}; }

// Replaces vx_log for its lifetime and keeps every line logged (from any thread).
class LogCapture {
 public:
  // The previous hook is kept for the destructor, and take() discards any lines left from before,
  // so the capture starts empty.
  LogCapture() : saved_(vx_log) {
    take();
    vx_log = &LogCapture::capture;
  }
  // Only the hook is restored; lines captured so far stay in the shared store until the next
  // take().
  ~LogCapture() { vx_log = saved_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged since the last take(), which are then forgotten.
  static std::vector<LogLine> take() {
    // Uses the same mutex as capture(), so a line logged from another thread during the swap is
    // neither lost nor half-moved.
    std::lock_guard lock(mutex());
    std::vector<LogLine> out;
    // Swapping hands back every stored line and leaves the shared store empty in one step under
    // the lock.
    out.swap(lines());
    return out;
  }

 private:
  // Function-local statics are built on first use and shared by every LogCapture and by the static
  // capture hook.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> l;
    return l;
  }
  static void capture(uint8_t type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Messages longer than 1023 characters are cut off by vsnprintf; formatting happens before the
    // lock is taken.
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard lock(mutex());
    // Masked the same way as in PrintTo, so the stored level always indexes that table.
    lines().push_back({type & 7, buffer});
  }

  plat_log_fn saved_;
};

// Redirects file descriptor 1 into a temporary file until finish().
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    // Flushing first keeps output buffered before the capture from ending up in the temporary
    // file.
    std::fflush(stdout);
    // A duplicate of the real descriptor 1, used by restore() to put it back.
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores first, which flushes pending stdio output into the file, then rereads the file from
  // its start through the descriptor.
  std::string finish() {
    restore();
    std::string text;
    char chunk[4096];
    lseek(fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = read(fileno(file_), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
  }

 private:
  void restore() {
    // A negative value means the descriptor was already restored, so the destructor after finish()
    // does nothing twice.
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* file_;
  int saved_ = -1;
};

inline vx_device_cfg_t device_cfg(uint16_t n_slots, const char* name = "dev", bool web = false) {
  vx_device_cfg_t cfg;
  cfg.name = name;
  cfg.serial_number = "SN-1";
  cfg.webserver_enabled = web;
  cfg.n_slots = n_slots;
  return cfg;
}

inline vx_slot_cfg_t slot_cfg(uint16_t in_bits, uint16_t out_bits, uint16_t n_in, uint16_t n_out, uint16_t n_params,
                              const char* name = "slot") {
  vx_slot_cfg_t cfg;
  cfg.name = name;
  cfg.input_bitlength = in_bits;
  cfg.output_bitlength = out_bits;
  cfg.n_inputs = n_in;
  cfg.n_outputs = n_out;
  cfg.n_params = n_params;
  return cfg;
}

inline vx_signal_t signal(const char* name, int32_t datatype, uint16_t bitlength, uint16_t offset,
                          uint32_t flags = 0) {
  vx_signal_t s;
  s.name = name;
  s.datatype = datatype;
  s.bitlength = bitlength;
  s.frame_offset = offset;
  s.flags = flags;
  return s;
}

inline vx_param_t param(const char* name, int32_t datatype, uint16_t bitlength, uint16_t offset,
                        std::vector<uint8_t> default_value = {}, uint32_t flags = 0) {
  vx_param_t p;
  p.name = name;
  p.datatype = datatype;
  p.bitlength = bitlength;
  p.frame_offset = offset;
  p.flags = flags;
  p.default_value = std::move(default_value);
  return p;
}

// Polls `done` every millisecond for at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested once more after the deadline, so a change that happened during the
    // last sleep still counts as success.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vexa::test
