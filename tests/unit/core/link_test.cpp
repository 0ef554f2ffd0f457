// The connection loop's reaction to each served request, and the client
// error handler. Both work on the process-wide state (vx::core(), the active
// adapter, vx_log), which every test restores.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/vx_core.h"

namespace vexa::core_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void capture(uint8_t type, const char* format, ...) {
  static const char* const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE", "NONE", "NONE"};
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::string(kLevels[type & 7]) + " " + buffer);
}

std::vector<std::string> lines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

void clear_lines() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

std::vector<int32_t> g_host_lost;
void record_host_lost(int32_t lost) { g_host_lost.push_back(lost); }

void reset_state() {
  vx::core().clear_status(VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  vx::core().enable_watchdog(false);
  vx::core().take_events();
}

struct ServeCase {
  const char* name;
  bool connected;
  bool watchdog;
  vx::rpc::Status status;
  bool pause;
  bool connected_after;
  std::vector<int32_t> host_lost;
  std::vector<std::string> log;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class AfterServe : public testing::TestWithParam<ServeCase> {
 protected:
  void SetUp() override {
    saved_ = vx_log;
    vx_log = capture;
    reset_state();
    adapter_.on_host_lost = record_host_lost;
    vx_core_set_adapter(&adapter_);
  }
  void TearDown() override {
    vx_core_set_adapter(nullptr);
    reset_state();
    vx_log = saved_;
    clear_lines();
  }

  plat_log_fn saved_ = nullptr;
  vx_adapter_t adapter_;
};

TEST_P(AfterServe, SetsOrClearsConnected) {
  const ServeCase& c = GetParam();
  if (c.connected) vx::core().set_status(VX_STATUS_CONNECTED);
  if (c.watchdog) vx::core().enable_watchdog(true);
  vx::core().take_events();
  clear_lines();
  g_host_lost.clear();

  EXPECT_EQ(vx_link_after_serve(c.status), c.pause);
  EXPECT_EQ(vx::core().is_connected(), c.connected_after);
  EXPECT_EQ(g_host_lost, c.host_lost);
  EXPECT_EQ(lines(), c.log);
  EXPECT_EQ(vx::core().pending_events(), c.connected == c.connected_after ? 0u : uint32_t{VX_EVENT_STATUS_CHANGED});
}

const std::string kConnectedLine = "INFO Status: 0x0001 [-|-|CONNECTED]\n";
const std::string kClearedLine = "INFO Status: 0x0000 [-|-|-]\n";

const ServeCase kServeCases[] = {
    {"SuccessConnects", false, false, vx::rpc::kSuccess, false, true, {}, {kConnectedLine}},
    {"SuccessWhileConnectedChangesNothing", true, false, vx::rpc::kSuccess, false, true, {}, {}},
    {"UnknownMethodLosesTheHost", true, false, vx::rpc::kInvalidArgument, true, false, {1}, {kClearedLine}},
    {"CrcErrorLosesTheHost", true, false, vx::rpc::kCrcCheckFailed, true, false, {1}, {kClearedLine}},
    {"PeerCloseLosesTheHost", true, false, vx::rpc::kConnectionClosed, true, false, {1}, {kClearedLine}},
    {"ErrorWhileNotConnectedOnlyPauses", false, false, vx::rpc::kConnectionClosed, true, false, {}, {}},
    {"TimeoutWithoutWatchdogChangesNothing", true, false, vx::rpc::kTimeout, false, true, {}, {}},
    {"TimeoutWithWatchdogLosesTheHost", true, true, vx::rpc::kTimeout, false, false, {1}, {kClearedLine}},
    {"TimeoutWithWatchdogWhileNotConnected", false, true, vx::rpc::kTimeout, false, false, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AfterServe, testing::ValuesIn(kServeCases),
                         [](const testing::TestParamInfo<ServeCase>& info) { return std::string(info.param.name); });

TEST(AfterServeWithoutHook, ClearsConnectedWithoutAnAdapterOrHook) {
  const plat_log_fn saved = vx_log;
  vx_log = capture;
  vx_adapter_t no_hook;
  for (vx_adapter_t* adapter : {static_cast<vx_adapter_t*>(nullptr), &no_hook}) {
    vx_core_set_adapter(adapter);
    vx::core().set_status(VX_STATUS_CONNECTED);
    EXPECT_TRUE(vx_link_after_serve(vx::rpc::kReceiveFailed));
    EXPECT_FALSE(vx::core().is_connected());
  }
  vx_core_set_adapter(nullptr);
  reset_state();
  vx_log = saved;
  clear_lines();
}

// The handler logs the first failure of the process and nothing after it.
TEST(ClientErrorHandler, LogsTheFirstFailureOnly) {
  const plat_log_fn saved = vx_log;
  vx_log = capture;
  clear_lines();
  vx_link_client_error(vx::rpc::kSuccess, 1);
  EXPECT_TRUE(lines().empty()) << "success is never logged";
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  vx_link_client_error(vx::rpc::kSendFailed, 1);
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"FATAL eRPC encountered an error (11) in function (1)\n"});
  vx_log = saved;
  clear_lines();
}

}  // namespace
}  // namespace vexa::core_test
