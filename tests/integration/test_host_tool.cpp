// The real vexa-host against the real vexa-core: how the tool leaves the
// core (an orderly end leaves no error in the core's log) and what it does
// when the core goes away (reconnects, and gives up with status 1 after its
// reconnect limit).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "host/client.h"
#include "tests/support/temp_dir.h"

#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

const std::string kActivatedLine = "[INFO ] Configuration activated";
const std::string kHostGoneLine = "[INFO ] Status: 0x0002 [-|CONFIGURED|-]";
const std::string kNotificationError = "eRPC encountered an error";


// vexa-host run for a test (see ChildProcess).
class HostTool : public ChildProcess {
 public:
  HostTool(const std::vector<std::string>& args, std::string log_path)
      : ChildProcess(command(VEXA_HOST_BIN, args), std::move(log_path)) {}
};

class HostToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    start_core();
  }
  void TearDown() override {
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  void start_core() {
    core_ = std::make_unique<CoreProcess>();
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
  }

  std::unique_ptr<HostTool> start_tool(std::vector<std::string> options) {
    std::vector<std::string> args{"--port", std::to_string(core_->rpc_port())};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(std::string(VEXA_EXAMPLES_DIR) + "/mock.json");
    // Not in the core's directory: a restarted core gets a new one.
    return std::make_unique<HostTool>(args, tool_dir_ + "/host.log");
  }

  // Waits until the tool runs the data cycle on an activated core.
  void wait_cycling(const HostTool& tool) {
    ASSERT_TRUE(core_->wait_for_line(kActivatedLine, 1, 10s)) << core_->log() << tool.output();
    ASSERT_TRUE(tool.wait_for_output("status: ", 10s)) << tool.output();
  }

  // True once the core has dealt with the host's going: it logged the
  // status without CONNECTED and has served a later host since, so that
  // any line about a notification that found no host is in the log.
  bool core_saw_host_leave() {
    if (!core_->wait_for_line(kHostGoneLine, 1, 10s)) return false;
    host::Client later;
    if (!later.connect("127.0.0.1", core_->rpc_port())) return false;
    const bool served = later.get_status().has_value();
    later.disconnect();
    return served;
  }

  size_t notification_errors() const {
    size_t n = 0;
    for (const auto& line : core_->lines()) n += line.find(kNotificationError) != std::string::npos;
    return n;
  }

  TempDir tmp_{"vexa-host-test"};
  const std::string tool_dir_ = tmp_.str();
  std::unique_ptr<CoreProcess> core_;
};

// An orderly end: the tool's own (duration, cycles) or a stop signal.
struct EndCase {
  const char* name;
  std::vector<std::string> options;
  int stop_signal;  // 0: the tool ends by itself
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class OrderlyEnd : public HostToolRun, public ::testing::WithParamInterface<EndCase> {};

TEST_P(OrderlyEnd, LeavesNoNotificationErrorInTheCoreLog) {
  const EndCase& c = GetParam();
  auto tool = start_tool(c.options);
  ASSERT_NO_FATAL_FAILURE(wait_cycling(*tool));
  if (c.stop_signal != 0) tool->signal(c.stop_signal);
  EXPECT_EQ(tool->wait_exit(20s), 0) << tool->output();
  EXPECT_NE(tool->output().find("summary: "), std::string::npos) << tool->output();
  ASSERT_TRUE(core_saw_host_leave()) << core_->log();
  EXPECT_EQ(notification_errors(), 0u) << core_->log();
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderlyEnd,
                         ::testing::Values(EndCase{"DurationEnds", {"--duration", "1"}, 0},
                                           EndCase{"CyclesDone", {"--cycles", "50"}, 0},
                                           EndCase{"SigInt", {}, SIGINT},
                                           EndCase{"SigTerm", {}, SIGTERM}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(HostToolRun, CoreThatStaysAwayEndsTheToolWithStatus1AfterTheReconnectLimit) {
  auto tool = start_tool({"--reconnect-limit", "2"});
  ASSERT_NO_FATAL_FAILURE(wait_cycling(*tool));
  core_->stop(SIGKILL);
  ASSERT_FALSE(core_->running());
  EXPECT_EQ(tool->wait_exit(30s), 1) << tool->output();
  const std::string output = tool->output();
  EXPECT_NE(output.find("link lost; reconnecting\n"), std::string::npos) << output;
  EXPECT_NE(output.find("vexa-host: the link to the core was lost and 2 reconnect attempts in a row failed "
                        "(--reconnect-limit 2)\n"),
            std::string::npos)
      << output;
}

TEST_F(HostToolRun, CoreRestartedWithinTheLimitIsBroughtUpAgain) {
  auto tool = start_tool({"--reconnect-limit", "5", "--duration", "6"});
  ASSERT_NO_FATAL_FAILURE(wait_cycling(*tool));
  core_->stop(SIGKILL);
  start_core();
  ASSERT_TRUE(tool->wait_for_output("reconnected; the core had no configuration and was configured again\n", 15s))
      << tool->output();
  EXPECT_EQ(tool->wait_exit(20s), 0) << tool->output();
  EXPECT_EQ(core_->count(kActivatedLine), 1u) << core_->log();
  ASSERT_TRUE(core_saw_host_leave()) << core_->log();
  EXPECT_EQ(notification_errors(), 0u) << core_->log();
}

// ---- scripts/run.sh and the interface a bus needs ---------------------------------

// The repository and the build directory that holds vexa-core and vexa-host.
std::filesystem::path source_root() { return std::filesystem::path(VEXA_EXAMPLES_DIR).parent_path(); }
std::filesystem::path build_root() { return std::filesystem::path(VEXA_HOST_BIN).parent_path().parent_path().parent_path(); }

// The README's way, `bash scripts/run.sh examples/X.json`, for every example
// (on the programs already built): each device comes up, the buses that work
// on an interface get one, and the core names nothing missing.
TEST(RunScript, EveryExampleComesUp) {
  struct Case {
    const char* example;
    bool interface;  // run.sh hands the core "lo"
  };
  const Case cases[] = {{"mock", false}, {"modbus", false}, {"ethernetip", true}, {"profinet", true}, {"cclink", true}};
  TempDir tmp{"vexa-run-script"};
  ::setenv("VEXA_RUN_BIN_DIR", build_root().c_str(), 1);
  ::setenv("VEXA_RUN_SECONDS", "2", 1);
  ::unsetenv("VEXA_RUN_INTERFACE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string script = (source_root() / "scripts" / "run.sh").string();
    const std::string example = (source_root() / "examples" / (std::string(c.example) + ".json")).string();
    ChildProcess run({"bash", script, example}, tmp.str() + "/" + c.example + ".log");
    EXPECT_EQ(run.wait_exit(30s), 0) << run.output();
    const std::string output = run.output();
    EXPECT_NE(output.find("configured and activated\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("core| [INFO ] Using interface lo\n") != std::string::npos, c.interface) << output;
    EXPECT_EQ(output.find("network interface"), std::string::npos) << output;
    EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
  }
}

// Without the interface a bus needs, or with one the machine lacks, the
// core says so in one line when the adapter starts.
TEST(MissingInterface, IsNamedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* example;
    const char* line;
  };
  const Case cases[] = {
      {{}, "ethernetip",
       "[ERROR] EtherNet/IP needs a network interface: start vexa-core with its name, e.g. \"vexa-core eth0\" "
       "(\"vexa-core lo\" for this machine only)"},
      {{"vxnone0"}, "ethernetip",
       "[ERROR] EtherNet/IP: this machine has no network interface \"vxnone0\" (\"ip link\" lists them)"},
      {{}, "profinet",
       "[ERROR] PROFINET needs a network interface: start vexa-core with its name, e.g. \"vexa-core eth0\" "
       "(\"vexa-core lo\" for this machine only)"},
      {{"lo,vxp1,lo"}, "profinet",
       "[ERROR] PROFINET: this machine has no network interface \"vxp1\" (\"ip link\" lists them)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CoreProcess core(CoreProcess::Options{.args = c.args});
    ASSERT_TRUE(core.wait_listening()) << core.log();
    HostTool tool({"--port", std::to_string(core.rpc_port()), "--duration", "1",
                   std::string(VEXA_EXAMPLES_DIR) + "/" + c.example + ".json"},
                  core.dir() + "/host.log");
    EXPECT_TRUE(core.wait_for_line(c.line, 1, 10s)) << core.log();
    tool.wait_exit(20s);
    EXPECT_EQ(core.count(c.line), 1u) << core.log();
  }
}

}  // namespace
}  // namespace vexa::test
