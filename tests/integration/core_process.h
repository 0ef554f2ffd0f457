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

}  // namespace vexa::test
