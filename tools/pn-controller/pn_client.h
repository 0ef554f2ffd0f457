// A client of the PROFINET controller simulator's socket (VEXA_PN_SIM_SOCKET,
// the command language of stacks/orvo/orvo_sim_server.h): one command line
// out, one reply line back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vexa::pn {

class SimClient {
 public:
  // Connects to the Unix socket at `path`; nullopt (with the reason in
  // `error` when given) when that fails.
  static std::optional<SimClient> connect(const std::string& path, std::string* error = nullptr);
  ~SimClient();
  SimClient(SimClient&& other) noexcept;
  SimClient& operator=(SimClient&& other) noexcept;
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Sends `line` (a newline is added) and returns the reply line without its
  // newline; nullopt when the connection failed or no reply came within
  // `timeout`.
  std::optional<std::string> command(const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // True for an "ok" reply.
  static bool ok(const std::optional<std::string>& reply) {
    return reply && (*reply == "ok" || reply->rfind("ok ", 0) == 0);
  }

 private:
  explicit SimClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;  // bytes after the last reply line
};

// The command-line client: `vexa-pn-controller SOCKET [COMMAND...]`.
int cli_main(int argc, char** argv);

}  // namespace vexa::pn
