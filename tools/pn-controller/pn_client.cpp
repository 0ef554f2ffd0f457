/*
 * Runs a line-based command session over a Unix stream socket and wraps it in a command-line tool.
 * SimClient owns the connected descriptor and a buffer of received bytes. command writes one
 * newline-terminated line and returns the next reply line, keeping any bytes past that line for
 * the next call. cli_main connects and can build a connect line from a JSON description or a GSDML
 * file. It then runs connect, prmend, an application-ready poll and ccontrol, sends each remaining
 * argument or standard input line in order, prints the replies and folds them into the exit
 * status.
 */
#include "pn_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "host/tool/description_parser.h"
#include "pn_device.h"
#include "pn_gsdml.h"
#include "stacks/orvo/orvo_sim_server.h"

namespace vexa::pn {

std::optional<SimClient> SimClient::connect(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path of exactly sizeof sun_path bytes is
  // refused; the memcpy below copies that NUL too.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    if (error != nullptr) *error = "socket path empty or too long";
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // On a failed connect the descriptor is closed here, so a nullopt result never leaves a
  // descriptor open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return SimClient(fd);
}

SimClient::~SimClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets fd_ -1, so only one destructor closes the descriptor.
SimClient::SimClient(SimClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

SimClient& SimClient::operator=(SimClient&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before it takes over the other's, so it is not
    // leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

std::optional<std::string> SimClient::command(const std::string& line, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  const std::string out = line + "\n";
  for (size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of SIGPIPE; the
    // loop resends the rest after a partial send and retries after EINTR.
    const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes already buffered are searched first, because an earlier recv may have pulled in more
    // than one line; the part after the newline stays in pending_ for the next call.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string reply = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return reply;
    }
    // The time left is recomputed on every pass, so however many partial reads arrive, the whole
    // wait stays within one timeout; a deadline already passed returns nullopt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the socket, which is treated like an error: no reply.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

namespace {

void usage(std::ostream& out) {
  out << "usage: vexa-pn-controller help\n"
         "       vexa-pn-controller SOCKET [--connect-device DESCRIPTION.json | --connect-gsdml FILE]\n"
         "                          [COMMAND...]\n"
         "  Plays the PROFINET IO controller of a vexa-core started with VEXA_PN_SIM_SOCKET=SOCKET.\n"
         "  Each COMMAND argument is one command line (quote commands with arguments); without\n"
         "  commands, lines are read from standard input. Prints each reply; the exit status is 1\n"
         "  when a reply was an error, 2 when the socket failed. For example\n"
         "    vexa-pn-controller /tmp/pn.sock 'connect 1:1:0x10:0x11:in:2:0' prmend appready? ccontrol\n"
         "  --connect-device first connects as a controller expecting the device of the description\n"
         "  (the JSON vexa-host configured the core with): connect, prmend, waits for application\n"
         "  ready, ccontrol. --connect-gsdml does the same from the device's GSDML file: the DAP\n"
         "  and each module fixed in a slot there, with the data lengths of its DataItems.\n";
}

// `vexa-pn-controller help`: the usage and every command with its syntax.
void help(std::ostream& out) {
  // The syntax list comes from the simulator's own command table, so help shows the commands the
  // server defines.
  usage(out);
  out << "commands:\n";
  for (const char* syntax : orvo::kSimCommandSyntax) out << "  " << syntax << "\n";
}

}  // namespace

// Exit status 2 means a usage, connect, description or socket failure, and 1 means a reply that
// was not "ok" or a missing application ready; the run still goes on after an error reply.
int cli_main(int argc, char** argv) {
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    help(std::cout);
    return 0;
  }
  std::string error;
  auto client = SimClient::connect(argv[1], &error);
  if (!client) {
    std::cerr << "vexa-pn-controller: cannot connect to " << argv[1] << ": " << error << "\n";
    return 2;
  }
  // With --connect-device or --connect-gsdml, argv[3] is the file and the commands start at
  // argv[4]; otherwise they start at argv[2].
  int first = 2;
  std::optional<std::string> connect;
  if (argc > 2 && std::strcmp(argv[2], "--connect-device") == 0) {
    if (argc < 4) {
      usage(std::cerr);
      return 2;
    }
    const vexa::tool::ParseResult parsed = vexa::tool::load_description(argv[3]);
    if (!parsed.description) {
      std::cerr << "vexa-pn-controller: " << vexa::tool::format_error(argv[3], parsed.error) << "\n";
      return 2;
    }
    connect = connect_line(*parsed.description, &error);
    if (!connect) {
      std::cerr << "vexa-pn-controller: " << argv[3] << ": " << error << "\n";
      return 2;
    }
    first = 4;
  } else if (argc > 2 && std::strcmp(argv[2], "--connect-gsdml") == 0) {
    if (argc < 4) {
      usage(std::cerr);
      return 2;
    }
    const std::optional<Gsdml> gsdml = load_gsdml(argv[3], &error);
    if (!gsdml) {
      std::cerr << "vexa-pn-controller: " << argv[3] << ": " << error << "\n";
      return 2;
    }
    connect = connect_line(*gsdml);
    first = 4;
  }
  int status = 0;
  auto run = [&](const std::string& line) {
    // A line of only spaces, tabs or CR is skipped without sending, so blank stdin lines do not
    // wait for a reply.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return true;  // no reply to an empty line
    const auto reply = client->command(line);
    if (!reply) {
      std::cerr << "vexa-pn-controller: no reply to \"" << line << "\"\n";
      status = 2;
      return false;
    }
    // std::endl flushes each reply, so a reader on a pipe sees it before the next command goes
    // out.
    std::cout << *reply << std::endl;
    if (!SimClient::ok(reply)) status = 1;
    return true;
  };
  if (connect) {
    // The sequence stops at the first missing or non-ok reply, and that reply's status (1 or 2)
    // becomes the exit status.
    if (!run(*connect) || status != 0 || !run("prmend") || status != 0) return status;
    // pul_thread signals application ready on its next pass.
    std::optional<std::string> ready;
    // Polls up to 300 times, 10 ms apart, plus each reply's time; "ok 0" means not ready yet, and
    // any other reply ends the loop. Only "ok 1" counts as ready.
    for (int i = 0; i < 300; ++i) {
      ready = client->command("appready?");
      if (!ready || *ready != "ok 0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready || *ready != "ok 1") {
      std::cerr << "vexa-pn-controller: no application ready from the device\n";
      return 1;
    }
    if (!run("ccontrol") || status != 0) return status;
  }
  // Argument commands stop at the first one with no reply; stdin is read only when no command
  // arguments follow.
  if (argc > first) {
    for (int i = first; i < argc; ++i) {
      if (!run(argv[i])) break;
    }
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!run(line)) break;
    }
  }
  return status;
}

}  // namespace vexa::pn
