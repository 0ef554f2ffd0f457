/*
 * Counts posted notifications under one mutex; wait_until takes the whole count at once, so posts
 * made before the main thread wakes come back together.
 */
#include "host/tool/mailbox.h"

namespace vexa::tool {

void Mailbox::post() {
  {
    std::lock_guard lock(mutex_);
    ++waiting_;
  }
  cv_.notify_one();
}

void Mailbox::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // notify_all rather than notify_one, so a stop wakes every waiter.
  cv_.notify_all();
}

bool Mailbox::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

uint64_t Mailbox::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return waiting_ > 0 || stop_; });
  const uint64_t taken = waiting_;
  waiting_ = 0;
  return taken;
}

}  // namespace vexa::tool
