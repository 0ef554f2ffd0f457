// SIGINT and SIGTERM as a stop request: the signals are blocked in every
// thread and taken by one watcher thread with sigwait, which tells the
// mailbox. Create it first in main, before any other thread exists, so that
// the threads started later inherit the blocked signals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "host/tool/mailbox.h"

namespace vexa::tool {

class StopSignals {
 public:
  explicit StopSignals(Mailbox& mailbox);
  ~StopSignals();  // ends the watcher; the signals stay blocked
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that asked for the stop, or 0.
  int received() const { return received_.load(); }

 private:
  void watch();

  Mailbox& mailbox_;
  std::atomic<int> received_{0};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace vexa::tool
