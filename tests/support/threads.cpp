#include "tests/support/threads.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vexa::test {

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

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
