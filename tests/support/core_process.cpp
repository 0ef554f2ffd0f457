/*
 * Runs the core binary as a child process and lets tests watch and end it. The constructor makes a
 * temporary working directory, builds the environment and argument vectors, and spawns the binary
 * with standard output sent to a log file. Tests then read that log line by line, wait for the RPC
 * port, and finish with stop or terminate. reap is the one place the wait status is collected, and
 * started_, reaped_ and status_ are shared by every call after it. The destructor kills any child
 * that has not been reaped, then deletes the directory.
 */
#include "tests/support/core_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#ifndef VEXA_CORE_BIN
#error "VEXA_CORE_BIN must name the vexa-core binary"
#endif

namespace vexa::test {
namespace {

// Inodes of the sockets that process `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlink does not add a terminator, so the buffer keeps one byte spare and n places it.
    char target[64];
    const ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    // The inode is the text between the 8-character "socket:[" prefix and the closing bracket:
    // "socket:[12345]" gives "12345".
    target[n] = '\0';
    // "socket:[12345]"
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::string(target + 8, std::strlen(target + 8) - 1));
  }
  ::closedir(dir);
  return inodes;
}

// True when process `pid` holds a TCP socket listening on `port`.
bool listens_on(pid_t pid, uint16_t port) {
  // /proc/net/tcp writes the local port as four uppercase hex digits after a colon, so port 44818
  // gives ":AF12".
  char local[16];
  std::snprintf(local, sizeof(local), ":%04X", port);
  const std::set<std::string> inodes = socket_inodes(pid);
  // This table lists every socket in the process's network namespace; matching inodes ties a row
  // to this process.
  const auto tcp = read_file("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!tcp) return false;
  std::istringstream lines(*tcp);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    // The needed columns are 1 (local address), 3 (state, where "0A" means listening) and 9
    // (inode); shorter rows are skipped.
    for (std::string token; cols >> token && c.size() < 10;) c.push_back(token);
    if (c.size() < 10) continue;
    const bool on_port = c[1].size() >= 5 && c[1].compare(c[1].size() - 5, 5, local) == 0;
    if (on_port && c[3] == "0A" && inodes.count(c[9])) return true;
  }
  return false;
}

// The probe is a real connection to loopback, so the process sees it; wait_listening_unprobed
// avoids this by reading /proc instead.
bool accepts_connection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char* default_core_binary() { return VEXA_CORE_BIN; }

CoreProcess::CoreProcess(Options options) {
  std::string tmpl = options.dir_prefix + "XXXXXX";
  // If mkdtemp fails, the object stays unstarted with an empty dir_. reap then reports done, and
  // the destructor has nothing to remove.
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  log_path_ = options.log_path.empty() ? dir_ + "/stdout.log" : options.log_path;
  // rpc_port_ is set only from VEXA_RPC_PORT in options.env; std::stoi throws on a non-numeric
  // value.
  if (auto it = options.env.find("VEXA_RPC_PORT"); it != options.env.end()) {
    rpc_port_ = static_cast<uint16_t>(std::stoi(it->second));
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
    // Inherited variables are dropped when options.env sets the same name, so each name appears
    // once.
    if (options.clear_vexa_env && name.rfind("VEXA_", 0) == 0) continue;
    if (options.env.count(name)) continue;
    env_text.emplace_back(*e);
  }
  for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into env_text and argv_store, which must stay alive until posix_spawn
  // returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{options.binary};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The log is opened before the chdir, so a
  // relative log_path resolves against the caller's directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (options.log_stderr) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask and default handling of TERM, INT and PIPE keep blocked or ignored signals from
  // passing into the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does not search PATH, so options.binary must be a path.
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  started_ = true;
}

CoreProcess::~CoreProcess() {
  if (started_ && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool CoreProcess::reap(bool block) {
  if (!started_) return true;
  if (reaped_) return true;
  int status = 0;
  // status_ holds the raw wait status and is only meaningful once reaped_ is true.
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

std::string CoreProcess::log() const { return read_file(log_path_).value_or(""); }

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
  return poll_until(timeout, [&] { return accepts_connection(rpc_port_); });
}

bool CoreProcess::wait_listening_unprobed(std::chrono::milliseconds timeout) {
  bool ended = false;
  const bool listening = poll_until(timeout, [&] {
    // A process that exits ends the poll, but the result is then false.
    ended = reap(false);
    return ended || listens_on(pid_, rpc_port_);
  });
  return listening && !ended;
}

bool CoreProcess::running() { return started_ && !reap(false); }

// Returns nullopt if the process was never started, was already reaped, did not exit in time, or
// died by a signal (saved in term_signal_); otherwise returns the exit code.
std::optional<int> CoreProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (!started_ || reaped_) return std::nullopt;
  ::kill(pid_, signal);
  if (!poll_until(timeout, [&] { return reap(false); })) return std::nullopt;
  if (WIFSIGNALED(status_)) {
    term_signal_ = WTERMSIG(status_);
    return std::nullopt;
  }
  return WEXITSTATUS(status_);
}

std::optional<int> CoreProcess::terminate(std::chrono::milliseconds timeout) {
  if (!started_) return std::nullopt;
  // Unlike stop, this returns the raw wait status. If the deadline passes, it sends SIGKILL, reaps
  // with blocking, and returns nullopt.
  if (!reap(false)) ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (reaped_) return status_;
  ::kill(pid_, SIGKILL);
  reap(true);
  return std::nullopt;
}

}  // namespace vexa::test
