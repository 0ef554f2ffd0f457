#include "tests/support/threads.h"

#include <cstdio>
#include <cstdlib>

namespace vexa::test {

using namespace std::chrono_literals;

Worker::Worker(std::function<void()> fn) {
  std::promise<void> promise;
  finished_ = promise.get_future();
  thread_ = std::thread([fn = std::move(fn), promise = std::move(promise)]() mutable {
    fn();
    promise.set_value();
  });
}

Worker::~Worker() {
  if (!wait(10000ms)) {
    std::fprintf(stderr, "a test thread did not finish within its time limit\n");
    std::abort();
  }
}

bool Worker::wait(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (finished_.wait_for(limit) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

bool Worker::done() const {
  return !thread_.joinable() || finished_.wait_for(0ms) == std::future_status::ready;
}

}  // namespace vexa::test
