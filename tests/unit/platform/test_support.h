// Helpers shared by the platform tests: owning handles, bounded waiting and
// capturing standard output.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/plat.h"

namespace vexa::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SemDeleter {
  void operator()(plat_sem* p) const { plat_sem_destroy(p); }
};
struct EventDeleter {
  void operator()(plat_event* p) const { plat_event_destroy(p); }
};
struct MboxDeleter {
  void operator()(plat_mbox* p) const { plat_mbox_destroy(p); }
};
struct MutexDeleter {
  void operator()(plat_mutex* p) const { plat_mutex_destroy(p); }
};
struct TimerDeleter {
  void operator()(plat_timer* p) const { plat_timer_destroy(p); }
};
using SemPtr = std::unique_ptr<plat_sem, SemDeleter>;
using EventPtr = std::unique_ptr<plat_event, EventDeleter>;
using MboxPtr = std::unique_ptr<plat_mbox, MboxDeleter>;
using MutexPtr = std::unique_ptr<plat_mutex, MutexDeleter>;
using TimerPtr = std::unique_ptr<plat_timer, TimerDeleter>;

// Polls `done` every millisecond for at most `limit`; returns its last value.
template <class Done>
bool eventually(Done done, milliseconds limit = milliseconds(5000)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

inline double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Redirects file descriptor 1 into a temporary file until finish().
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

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
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* file_;
  int saved_ = -1;
};

}  // namespace vexa::test
