// Runs the real vexa-core binary for an integration test or a benchmark: in
// a temporary working directory of its own (removed afterwards), with its
// standard output captured to a file, stopped by its process id. Needs no
// test framework.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

// Looks at `pred` every 5 ms until it holds (true) or `timeout` has passed
// (false).
template <typename Pred>
bool poll_until(std::chrono::milliseconds timeout, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// The vexa-core binary of this build.
const char* default_core_binary();

struct CoreProcessOptions {
  std::vector<std::string> args{};           // after the program name
  std::map<std::string, std::string> env{};  // added to the environment
  std::string binary = default_core_binary();
  // The environment starts without any VEXA_* variable of ours.
  bool clear_vexa_env = false;
  // Where standard output goes; empty: stdout.log in the working directory.
  std::string log_path{};
  // Standard error goes to the same file (else it stays ours).
  bool log_stderr = true;
  // Prefix of the temporary working directory.
  std::string dir_prefix = "/tmp/vexa-core-test-";
};

class CoreProcess {
 public:
  using Options = CoreProcessOptions;

  // Starts the process; started() tells whether that worked.
  explicit CoreProcess(Options options = {});
  ~CoreProcess();  // kills the process if it still runs, removes the directory
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  const std::string& log_path() const { return log_path_; }
  uint16_t rpc_port() const { return rpc_port_; }

  // The whole log so far, and its lines.
  std::string log() const;
  std::vector<std::string> lines() const;
  size_t count(const std::string& line) const;  // exact line matches (without "\n")
  // Waits until `line` has appeared at least `times` times.
  bool wait_for_line(const std::string& line, size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the core accepts TCP connections on its RPC port (connects
  // to find out).
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the process has a listening TCP socket on its RPC port,
  // looking in /proc only, so that no connection reaches the core. False
  // once the process has ended.
  bool wait_listening_unprobed(std::chrono::milliseconds timeout);

  // Sends `signal` and waits for the exit; the exit status, or nullopt when
  // it did not end in time or ended by a signal (then see term_signal()).
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // SIGTERM, then waits up to `timeout` for the exit; SIGKILL after that.
  // Returns the wait status, or nullopt when the process had to be killed.
  std::optional<int> terminate(std::chrono::milliseconds timeout);
  int term_signal() const { return term_signal_; }
  bool running();

 private:
  bool reap(bool block);

  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  int status_ = 0;
  uint16_t rpc_port_ = 5150;
  int term_signal_ = 0;
};

}  // namespace vexa::test
