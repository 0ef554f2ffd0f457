// Hands notifications from the link's reader thread (and the stop request
// from the signal watcher) over to the main thread, which makes the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexa::tool {

class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;

  // One notification arrived.
  void post();
  // The tool is asked to stop; every wait returns from now on.
  void request_stop();
  bool stop_requested() const;

  // Waits until a notification is waiting, a stop is requested, or
  // `deadline` has passed. Returns the notifications taken (0 after a
  // time-out or with a stop and nothing waiting).
  uint64_t wait_until(Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t waiting_ = 0;
  bool stop_ = false;
};

}  // namespace vexa::tool
