// Only the host link's thread talks to the host: the real vexa-core runs
// under strace while a host drives the mock adapter's data cycle, answering
// every notification, and every send on the host connection must come from
// the thread core_server. The mock's thread raises the data events; it may
// wake core_server but never writes to the host itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core_process.h"
#include "host/client.h"
#include "model/vx_model.h"

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

// The process whose parent is `parent`, or -1.
pid_t child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read after ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if ((rest >> state >> ppid) && ppid == parent) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// The name of every thread of `pid`, by thread id.
std::map<pid_t, std::string> thread_names(pid_t pid) {
  std::map<pid_t, std::string> names;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names[static_cast<pid_t>(std::stoi(entry.path().filename()))] = name;
  }
  return names;
}

vx_signal_t byte_signal(const char* name, uint16_t offset) {
  vx_signal_t s;
  s.name = name;
  s.datatype = VX_DTYPE_UINT8;
  s.bitlength = 8;
  s.frame_offset = offset;
  return s;
}

TEST(NotifyThread, OnlyCoreServerSendsToTheHost) {
  const std::string trace = std::filesystem::temp_directory_path() / ("vexa-notify-strace-" + std::to_string(::getpid()));
  CoreProcessOptions options;
  options.binary = "/usr/bin/strace";
  options.args = {"-f", "-qq", "-yy", "-o", trace, "-e", "trace=%network,write,writev", default_core_binary()};
  CoreProcess strace(options);
  ASSERT_TRUE(strace.started());
  ASSERT_TRUE(strace.wait_listening(20s)) << strace.log();
  pid_t core = -1;
  ASSERT_TRUE(poll_until(5s, [&] { return (core = child_of(strace.pid())) > 0; }));

  host::Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", strace.rpc_port()));
  ASSERT_EQ(client.add_device({"demo", "SN-1", false, 1}), 0);
  ASSERT_EQ(client.add_slot(0, {"io", 8, 8, 1, 1, 0}), 0);
  ASSERT_EQ(client.add_input_signal(0, 0, byte_signal("in", 0)), 0);
  ASSERT_EQ(client.add_output_signal(0, 0, byte_signal("out", 0)), 0);
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_MOCK;
  bus.member = vx_mock_config_t{};
  ASSERT_EQ(client.add_bus_config(bus), 0);
  ASSERT_EQ(client.set_event_mask(0x1F), 0);
  ASSERT_TRUE(client.activate_config());

  // The busy host: on every notification it fetches the events and answers
  // them with the images.
  int cycles = 0;
  uint64_t seen = client.notification_count();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (cycles < 100 && std::chrono::steady_clock::now() < deadline) {
    if (!client.wait_notifications(seen + 1, 2s)) continue;
    seen = client.notification_count();
    auto events = client.get_events();
    ASSERT_TRUE(events);
    if (events->events & 0x02) {
      ASSERT_TRUE(client.set_inputs(std::vector<uint8_t>{7, 1}));
    }
    if (events->events & 0x01) {
      ASSERT_TRUE(client.get_outputs());
    }
    if (events->events & 0x03) ++cycles;
  }
  EXPECT_EQ(cycles, 100) << "the mock's data events did not keep coming";
  const std::map<pid_t, std::string> names = thread_names(core);
  client.disconnect();
  // strace ends with its tracee, once the whole trace is written; a signal
  // to strace itself could end it first.
  ::kill(core, SIGTERM);
  ASSERT_TRUE(poll_until(20s, [&] { return !strace.running(); })) << "strace did not end with the core";

  // Sends on the host connection: the core's side of it is the RPC port.
  std::ifstream in(trace);
  ASSERT_TRUE(in) << "no strace output";
  const std::regex send_call(R"(^(\d+) +(write|writev|send|sendto|sendmsg|sendmmsg)\(\d+<TCP(v6)?:\[([^\]]*)\]>)");
  const std::string local = ":" + std::to_string(strace.rpc_port()) + "->";
  std::map<std::string, int> senders;
  std::string line;
  int sends = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, send_call) || m[4].str().find(local) == std::string::npos) continue;
    ++sends;
    const auto tid = static_cast<pid_t>(std::stoi(m[1].str()));
    const auto name = names.find(tid);
    ++senders[name == names.end() ? "thread " + m[1].str() : name->second];
  }
  std::filesystem::remove(trace);
  EXPECT_GE(sends, 200) << "replies and notifications of 100 cycles";
  for (const auto& [name, count] : senders) EXPECT_EQ(name, "core_server") << count << " sends";
}

}  // namespace
}  // namespace vexa::test
