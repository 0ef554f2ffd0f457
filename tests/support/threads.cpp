/*
 * Finds threads by name through each task's comm file under /proc, and runs test functions on a
 * thread whose end is signalled through a promise. The promise lets a wait have a time limit,
 * which std::thread::join lacks; the thread is joined only once the future is ready.
 */
#include "tests/support/threads.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vexa::test {

std::vector<int> thread_ids_named(const std::string& name, int pid) {
  std::vector<int> ids;
  const std::string base = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(base + "/" + entry->d_name + "/comm");
    std::string line;
    // getline drops the newline that ends comm; the entry's directory name is the thread id.
    if (std::getline(comm, line) && line == name) ids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return ids;
}

int threads_named(const std::string& name) {
  // Opening the directory separately tells an unreadable /proc (-1) apart from no matching thread
  // (0).
  if (DIR* dir = opendir("/proc/self/task")) {
    closedir(dir);
    return static_cast<int>(thread_ids_named(name).size());
  }
  return -1;
}

using namespace std::chrono_literals;

Worker::Worker(std::function<void()> fn) {
  std::promise<void> promise;
  finished_ = promise.get_future();
  thread_ = std::thread([fn = std::move(fn), promise = std::move(promise)]() mutable {
    fn();
    // Set only after fn returns, so a ready future means the function has finished.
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
  // The future is ready, so join returns promptly.
  thread_.join();
  return true;
}

bool Worker::done() const {
  // A thread already joined counts as done.
  return !thread_.joinable() || finished_.wait_for(0ms) == std::future_status::ready;
}

}  // namespace vexa::test
