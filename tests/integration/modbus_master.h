// A libmodbus master for the integration tests: connect (retrying while
// the server does not listen), read and write holding registers.
#pragma once

#include <modbus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_process.h"

namespace vexa::test {

using Regs = std::vector<uint16_t>;

// Wraps one libmodbus TCP context for a single server and unit; construction only prepares the
// context, and read and write need a successful connect() first.
class Master {
 public:
  explicit Master(uint16_t port, int unit = 1, const std::string& address = "127.0.0.1")
      : ctx_(modbus_new_tcp(address.c_str(), port)) {
    if (ctx_ != nullptr) {
      modbus_set_slave(ctx_, unit);
      // Each request gives up after 2 s plus 0 µs without an answer, so a silent server fails a
      // read or write instead of hanging the test.
      modbus_set_response_timeout(ctx_, 2, 0);
    }
  }
  ~Master() {
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Connects, retrying until the server listens (bounded).
  bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Returns false at once when modbus_new_tcp gave no context; otherwise modbus_connect is
    // retried until it returns 0 or the time-out passes.
    return ctx_ != nullptr && poll_until(timeout, [&] { return modbus_connect(ctx_) == 0; });
  }
  void close() { modbus_close(ctx_); }
  std::optional<Regs> read(int address, int count) {
    Regs regs(static_cast<size_t>(count));
    // Any result other than count, including a short read or -1, yields nullopt, so a returned
    // vector always holds exactly count registers.
    if (modbus_read_registers(ctx_, address, count, regs.data()) != count) return std::nullopt;
    return regs;
  }
  bool write(int address, const Regs& regs) {
    return modbus_write_registers(ctx_, address, static_cast<int>(regs.size()), regs.data()) ==
           static_cast<int>(regs.size());
  }
  // libmodbus returns 1 for the one register written and -1 on failure.
  bool write_one(int address, uint16_t value) { return modbus_write_register(ctx_, address, value) == 1; }

 private:
  modbus_t* ctx_;
};

}  // namespace vexa::test
