// The connection loop's reaction to each served request, and the client
// error handler. Both work on the process-wide state (vx::core(), the active
// adapter, vx_log), which every test restores.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/vx_core.h"
#include "tests/support/log_capture.h"

namespace vexa::core_test {
namespace {

// The log capture of tests/support keeps "LEVEL text" lines.
using vexa::test::captured_log;
using vexa::test::clear_captured_log;
using vexa::test::LogCapture;

// Each call of the adapter's host-lost hook appends one entry here, and the tests clear it before
// acting, so an expected {1} means exactly one call that carried lost = 1 together with the right
// context.
std::vector<int32_t> g_host_lost;
// Only the address matters: the adapter's context points here, and record_host_lost compares
// against it to prove the hook received its handle's context.
int g_context = 0;
// Records `lost`, and 0 when the hook did not get its handle's context.
void record_host_lost(void* context, int32_t lost) { g_host_lost.push_back(context == &g_context ? lost : 0); }

// Clears the three status bits, turns the watchdog off and drains pending events, so each test
// starts from a disconnected core whatever an earlier test left.
void reset_state() {
  vx::core().clear_status(VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED | VX_STATUS_RUNNING);
  vx::core().enable_watchdog(false);
  vx::core().take_events();
}

// One row per served-request outcome: the state before (connected, watchdog), the status passed to
// vx_link_after_serve, then the expected return value, connected flag, hook calls and log lines.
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
  // The adapter is installed after the reset so the hook records calls, and TearDown removes it
  // before resetting again so no later test sees this fixture's adapter.
  void SetUp() override {
    reset_state();
    adapter_.on_host_lost = record_host_lost;
    adapter_.context = &g_context;
    vx_core_set_adapter(&adapter_);
  }
  void TearDown() override {
    vx_core_set_adapter(nullptr);
    reset_state();
  }

  vx_adapter_t adapter_;
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

TEST_P(AfterServe, SetsOrClearsConnected) {
  const ServeCase& c = GetParam();
  if (c.connected) vx::core().set_status(VX_STATUS_CONNECTED);
  if (c.watchdog) vx::core().enable_watchdog(true);
  // Setting the status or watchdog may raise events and log lines of its own; draining them here
  // leaves the later checks seeing only what vx_link_after_serve produced.
  vx::core().take_events();
  clear_captured_log();
  g_host_lost.clear();

  EXPECT_EQ(vx_link_after_serve(c.status), c.pause);
  EXPECT_EQ(vx::core().is_connected(), c.connected_after);
  EXPECT_EQ(g_host_lost, c.host_lost);
  EXPECT_EQ(captured_log(), c.log);
  // A status-changed event is expected exactly when the connected flag flipped: SuccessConnects
  // goes false to true and expects VX_EVENT_STATUS_CHANGED, while TimeoutWithoutWatchdog stays
  // true and expects 0.
  EXPECT_EQ(vx::core().pending_events(), c.connected == c.connected_after ? 0u : uint32_t{VX_EVENT_STATUS_CHANGED});
}

const std::string kConnectedLine = "INFO Status: 0x0001 [-|-|CONNECTED]\n";
const std::string kClearedLine = "INFO Status: 0x0000 [-|-|-]\n";

// In these rows the error statuses return true (pause), a timeout never pauses and drops the
// connection only with the watchdog on, and the hook and log line appear only when a connected
// host is dropped.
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

// The same drop runs twice, with no adapter and with an adapter on which no hook was assigned;
// both times the call returns true and clears the connected flag.
TEST(AfterServeWithoutHook, ClearsConnectedWithoutAnAdapterOrHook) {
  const LogCapture log;
  vx_adapter_t no_hook;
  for (vx_adapter_t* adapter : {static_cast<vx_adapter_t*>(nullptr), &no_hook}) {
    vx_core_set_adapter(adapter);
    vx::core().set_status(VX_STATUS_CONNECTED);
    EXPECT_TRUE(vx_link_after_serve(vx::rpc::kReceiveFailed));
    EXPECT_FALSE(vx::core().is_connected());
  }
  // There is no fixture here, so the test restores the global adapter and state itself.
  vx_core_set_adapter(nullptr);
  reset_state();
}

// The handler logs the first failure of the process and nothing after it.
TEST(ClientErrorHandler, LogsTheFirstFailureOnly) {
  const LogCapture log;
  vx_link_client_error(vx::rpc::kSuccess, 1);
  EXPECT_TRUE(captured_log().empty()) << "success is never logged";
  // Only the first non-success code is logged, with its number and the function id; the following
  // kSendFailed and the repeated failure add nothing.
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  vx_link_client_error(vx::rpc::kSendFailed, 1);
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  EXPECT_EQ(captured_log(), std::vector<std::string>{"FATAL eRPC encountered an error (11) in function (1)\n"});
}

}  // namespace
}  // namespace vexa::core_test
