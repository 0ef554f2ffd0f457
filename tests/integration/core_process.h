// Helpers of the integration tests: the core process (tests/support) and a
// raw TCP connection for byte-exact exchanges with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/core_process.h"

namespace vexa::test {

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

// A program the test runs (vexa-host, a peer tool, ip ...), its standard
// output and error in one file. Ended by its process id: SIGTERM, then
// SIGKILL after 3 s, if it outlives the object.
class ChildProcess {
 public:
  // argv[0] is looked up on the PATH when it has no slash.
  ChildProcess(std::vector<std::string> argv, std::string log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string output() const;
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  void signal(int sig) const;
  bool running();
  // The exit status; nullopt when it did not end within the time-out (it
  // keeps running) or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::string log_path_;
  int pid_ = -1;
  int exit_ = -1;
};

// `program` followed by `args`, as an argv for ChildProcess.
std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args);

}  // namespace vexa::test
