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

#ifndef VEXA_CORE_BIN
#error "VEXA_CORE_BIN must name the vexa-core binary"
#endif

namespace vexa::test {
using Clock = std::chrono::steady_clock;

CoreProcess::CoreProcess(Options options) {
  char tmpl[] = "/tmp/vexa-core-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  log_path_ = dir_ + "/stdout.log";
  if (auto it = options.env.find("VEXA_RPC_PORT"); it != options.env.end()) {
    rpc_port_ = static_cast<uint16_t>(std::stoi(it->second));
  }

  std::vector<std::string> argv_store{VEXA_CORE_BIN};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());

  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    const int out = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    for (auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string CoreProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> CoreProcess::lines() const {
  std::vector<std::string> out;
  std::stringstream ss(log());
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

size_t CoreProcess::count(const std::string& line) const {
  size_t n = 0;
  for (const auto& l : lines()) n += (l == line);
  return n;
}

bool CoreProcess::wait_for_line(const std::string& line, size_t times, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return count(line) >= times; });
}

bool CoreProcess::wait_listening(std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] {
    RawConnection probe(rpc_port_);
    return probe.ok();
  });
}

bool CoreProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> CoreProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal);
  int status = 0;
  const bool ended = poll_until(timeout, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) return std::nullopt;
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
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
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd_, sink, sizeof(sink), 0);
    if (r <= 0) return true;
  }
  return false;
}

bool RawConnection::silent_for(std::chrono::milliseconds quiet) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::stringstream ss(text);
  for (std::string byte; ss >> byte;) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

}  // namespace vexa::test
