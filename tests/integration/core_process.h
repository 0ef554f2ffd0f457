// Runs the real vexa-core binary for a test: in a temporary working
// directory, with its standard output captured to a file, stopped by its
// process id.
#pragma once

#include <sys/types.h>

#include <chrono>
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

class CoreProcess {
 public:
  struct Options {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // added to the environment
  };

  explicit CoreProcess(Options options = {});
  ~CoreProcess();  // kills the process if it still runs, removes the directory
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  uint16_t rpc_port() const { return rpc_port_; }

  // The whole log so far, and its lines.
  std::string log() const;
  std::vector<std::string> lines() const;
  size_t count(const std::string& line) const;  // exact line matches (without "\n")
  // Waits until `line` has appeared at least `times` times.
  bool wait_for_line(const std::string& line, size_t times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the core accepts TCP connections on its RPC port.
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Sends `signal` and waits for the exit; the exit status, or nullopt when
  // it did not end in time or ended by a signal (then see term_signal()).
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int term_signal() const { return term_signal_; }
  bool running();

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  uint16_t rpc_port_ = 5150;
  int term_signal_ = 0;
};

// A raw TCP connection for byte-exact exchanges with the core.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  bool ok() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& bytes);
  // Reads exactly n bytes within the time-out; nullopt on time-out or EOF.
  std::optional<std::vector<uint8_t>> read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // True when the peer closed (EOF or reset) within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // True when nothing arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);
  void close();

 private:
  int fd_ = -1;
};

std::vector<uint8_t> hex(const std::string& text);

}  // namespace vexa::test
