// Bounded waiting: polling a condition with a time limit, and a thread that
// the test waits for with a limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace vexa::test {

// Threads of this process whose name is `name` (-1 when /proc cannot be read).
int threads_named(const std::string& name);
// The thread ids of process `pid` (0: this one) whose name is `name`.
std::vector<int> thread_ids_named(const std::string& name, int pid = 0);

// Polls `done` every millisecond for at most `limit`; returns its last value.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a function on its own thread; the test waits for it with a limit.
// Destroying a Worker whose function has not returned within a further 10 s
// aborts the test program with a message, rather than hang or leave a thread
// running on destroyed objects.
class Worker {
 public:
  explicit Worker(std::function<void()> fn);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // True once the function has returned (the thread is then joined).
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  bool done() const;

 private:
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace vexa::test
