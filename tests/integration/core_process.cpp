#include "core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::test {
using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ is left at -1, so later calls fail on a bad descriptor.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  // Sends small test frames at once instead of holding them back to merge.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE; the loop
    // covers partial writes.
    const ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

std::optional<std::vector<uint8_t>> RawConnection::read(size_t n, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  const auto deadline = Clock::now() + timeout;
  while (got < n) {
    // The time left is recomputed each pass, so the whole wait stays within timeout: with a 500 ms
    // timeout and 200 ms already spent, poll waits at most 300 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    // A return of 0 means the peer closed before n bytes arrived; any partial data is dropped.
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t sink[256];
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 50 ms steps; any incoming data is drained and dropped until recv reports EOF or an
    // error.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd_, sink, sizeof(sink), 0);
    if (r <= 0) return true;
  }
  return false;
}

bool RawConnection::silent_for(std::chrono::milliseconds quiet) {
  pollfd p{fd_, POLLIN, 0};
  // A peer close also wakes poll, so it counts as not silent.
  return poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::stringstream ss(text);
  // Splits on whitespace and parses each token as base 16, keeping the low 8 bits: "0a ff" gives
  // {10, 255}.
  for (std::string byte; ss >> byte;) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string log_path) : log_path_(std::move(log_path)) {
  // Flushes stdio first so buffered output is not written by both processes.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> args;
    // Points into the child's own copy of argv, which stays valid until exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // Waits up to 3 s after SIGTERM, then forces SIGKILL and reaps.
  if (!poll_until(std::chrono::seconds(3), [&] { return !running(); })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return output().find(text) != std::string::npos; });
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child still runs; any result other than its pid is treated as
  // running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  // A death by signal is stored as -1, so wait_exit returns nullopt both for that and for a
  // timeout.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!poll_until(timeout, [&] { return !running(); })) return std::nullopt;
  if (exit_ < 0) return std::nullopt;
  return exit_;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace vexa::test
