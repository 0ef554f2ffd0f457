// The connection loop's reaction to each served request, and the client
// error handler. Both work on the process-wide state (vx::core(), the active
// adapter, vx_log), which every test restores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter.h"
#include "app/link.h"
#include "core/vx_core.h"
#include "platform/plat_clock.h"
#include "rpc/core_methods.h"
#include "rpc/host_notify.h"
#include "rpc/tcp_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/wire.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::core_test {
namespace {

// The log capture of tests/support keeps "LEVEL text" lines.
using vexa::test::captured_log;
using vexa::test::clear_captured_log;
using vexa::test::LogCapture;

std::vector<int32_t> g_host_lost;
int g_context = 0;
// Records `lost`, and 0 when the hook did not get its handle's context.
void record_host_lost(void* context, int32_t lost) { g_host_lost.push_back(context == &g_context ? lost : 0); }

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
  vx::core().take_events();
  clear_captured_log();
  g_host_lost.clear();

  EXPECT_EQ(vx_link_after_serve(c.status), c.pause);
  EXPECT_EQ(vx::core().is_connected(), c.connected_after);
  EXPECT_EQ(g_host_lost, c.host_lost);
  EXPECT_EQ(captured_log(), c.log);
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
  const LogCapture log;
  vx_adapter_t no_hook;
  for (vx_adapter_t* adapter : {static_cast<vx_adapter_t*>(nullptr), &no_hook}) {
    vx_core_set_adapter(adapter);
    vx::core().set_status(VX_STATUS_CONNECTED);
    EXPECT_TRUE(vx_link_after_serve(vx::rpc::kReceiveFailed));
    EXPECT_FALSE(vx::core().is_connected());
  }
  vx_core_set_adapter(nullptr);
  reset_state();
}

// The handler logs the first failure of the process and nothing after it.
TEST(ClientErrorHandler, LogsTheFirstFailureOnly) {
  const LogCapture log;
  vx_link_client_error(vx::rpc::kSuccess, 1);
  EXPECT_TRUE(captured_log().empty()) << "success is never logged";
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  vx_link_client_error(vx::rpc::kSendFailed, 1);
  vx_link_client_error(vx::rpc::kConnectionFailure, 1);
  EXPECT_EQ(captured_log(), std::vector<std::string>{"FATAL eRPC encountered an error (11) in function (1)\n"});
}

// ---- the host link object ------------------------------------------------------

using vexa::test::Bytes;

// A transport that hands out scripted receive results (a body, or a failure
// status, each optionally moving a fake clock) and records what is sent.
// When the script is used up the link is stopped and receives fail.
class ScriptTransport final : public vx::rpc::Transport {
 public:
  struct Step {
    Bytes body;                                 // received when status is kSuccess
    vx::rpc::Status status = vx::rpc::kSuccess;
    uint64_t advance_ns = 0;                    // moves `clock` before returning
  };

  void attach(vx::HostLink* link, vexa::plat::FakeClock* clock = nullptr) {
    link_ = link;
    clock_ = clock;
  }
  std::deque<Step> script;
  std::vector<Bytes> sent;
  int receives = 0;

  vx::rpc::Status receive(vx::rpc::MessageBuffer& buffer) override {
    ++receives;
    if (script.empty()) {
      if (link_ != nullptr) link_->stop();
      return vx::rpc::kConnectionFailure;
    }
    Step step = std::move(script.front());
    script.pop_front();
    if (clock_ != nullptr && step.advance_ns != 0) clock_->advance(step.advance_ns);
    if (step.status != vx::rpc::kSuccess) return step.status;
    std::copy(step.body.begin(), step.body.end(), buffer.data());
    buffer.set_used(step.body.size());
    return vx::rpc::kSuccess;
  }
  vx::rpc::Status send(std::span<const uint8_t> body) override {
    sent.emplace_back(body.begin(), body.end());
    return vx::rpc::kSuccess;
  }

 private:
  vx::HostLink* link_ = nullptr;
  vexa::plat::FakeClock* clock_ = nullptr;
};

Bytes ping(uint32_t sequence, uint32_t value) {
  return vexa::test::request(vx::rpc::kCorePing, sequence, vexa::test::u32(value));
}
Bytes watchdog(uint32_t sequence, bool on) {
  return vexa::test::request(vx::rpc::kEnableWatchdog, sequence, vexa::test::u8(on ? 1 : 0));
}

class HostLinkTest : public testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override {
    vx::core().enable_watchdog(false);
    reset_state();
  }
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

// The loop as the process runs it: the first served request ends the wait
// for a host, the next ones set CONNECTED, a failure loses the host and
// pauses, and the loop ends when the link is stopped.
TEST_F(HostLinkTest, RunServesTheHostUntilStopped) {
  ScriptTransport transport;
  vx::HostLinkOptions options;
  options.error_pause_us = 0;
  vx::HostLink link(transport, options);
  transport.attach(&link);
  transport.script = {{ping(1, 11)}, {ping(2, 22)}, {{}, vx::rpc::kConnectionClosed}, {ping(3, 33)}};

  clear_captured_log();
  link.run();

  EXPECT_TRUE(link.stopping());
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0], vexa::test::reply(vx::rpc::kCorePing, 1, vexa::test::u32(11)));
  EXPECT_EQ(transport.sent[2], vexa::test::reply(vx::rpc::kCorePing, 3, vexa::test::u32(33)));
  EXPECT_EQ(captured_log(), (std::vector<std::string>{"INFO RPC Connected (3)\n", kConnectedLine, kClearedLine,
                                                      kConnectedLine, kClearedLine}));
}

// The keep-alive switch follows the watchdog the host enables and disables.
TEST_F(HostLinkTest, KeepAliveFollowsTheWatchdog) {
  ScriptTransport transport;
  std::vector<bool> switched;
  vx::HostLinkOptions options;
  options.keep_alive = [&switched](bool on) { switched.push_back(on); };
  vx::HostLink link(transport, options);
  transport.script = {{ping(1, 1)}, {watchdog(2, true)}, {ping(3, 3)}, {watchdog(4, false)}};
  link.rpc_link_init();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(link.rpc_serve_one(), vx::rpc::kSuccess) << i;
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
}

// Waiting for a host gives up after its limit, read on the link's clock, and
// the loop then builds the link again.
TEST_F(HostLinkTest, WaitForTheHostEndsAtItsLimit) {
  vexa::plat::FakeClock clock;
  ScriptTransport transport;
  vx::HostLinkOptions options;
  options.clock = &clock;
  options.wait_connect_us = 500000;
  options.error_pause_us = 0;
  vx::HostLink link(transport, options);
  transport.attach(&link, &clock);
  const uint64_t ms100 = 100000000;
  for (int i = 0; i < 5; ++i) transport.script.push_back({{}, vx::rpc::kCrcCheckFailed, ms100});
  link.rpc_link_init();
  EXPECT_EQ(link.rpc_wait_connect(options.wait_connect_us), vx::rpc::kCrcCheckFailed);
  EXPECT_EQ(transport.receives, 5) << "four failures fall inside 500 ms, the fifth reaches it";
  EXPECT_TRUE(transport.script.empty());
}

// stop() from another thread ends a pause at once, however long it is.
TEST_F(HostLinkTest, StopEndsAPause) {
  class Failing final : public vx::rpc::Transport {
   public:
    vx::rpc::Status receive(vx::rpc::MessageBuffer&) override { return vx::rpc::kReceiveFailed; }
    vx::rpc::Status send(std::span<const uint8_t>) override { return vx::rpc::kSendFailed; }
  } transport;
  vx::HostLinkOptions options;
  options.error_pause_us = 3600u * 1000000u;  // an hour
  vx::HostLink link(transport, options);
  link.rpc_link_init();
  std::atomic<bool> done{false};
  std::thread loop([&] {
    link.rpc_serve_loop();
    done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.stop();
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  loop.join();
}

// A link without a transport to wake sends what is owed after each request;
// what was owed before the link existed had no client and is lost.
TEST_F(HostLinkTest, OwedNotificationsFollowTheRequestAndNoneFromBeforeTheLink) {
  ScriptTransport transport;
  vx::HostLink link(transport, vx::HostLinkOptions{});
  vx::core().set_event_mask(VX_EVENT_MESSAGE);
  vx::core().raise_event(VX_EVENT_MESSAGE);
  link.rpc_link_init();
  transport.script = {{ping(1, 1)}, {ping(2, 2)}};
  EXPECT_EQ(link.rpc_serve_one(), vx::rpc::kSuccess);
  vx::core().take_events();
  vx::core().raise_event(VX_EVENT_MESSAGE);
  EXPECT_EQ(link.rpc_serve_one(), vx::rpc::kSuccess);
  vx::core().set_event_mask(0);
  EXPECT_EQ(transport.sent, (std::vector<Bytes>{vexa::test::reply(vx::rpc::kCorePing, 1, vexa::test::u32(1)),
                                                vexa::test::reply(vx::rpc::kCorePing, 2, vexa::test::u32(2)),
                                                vexa::test::notification(1)}));
}

// ---- notifications raised on other threads ---------------------------------------

// Forwards to the TCP transport and records the thread of every send.
class SendingThreads final : public vx::rpc::Transport {
 public:
  explicit SendingThreads(vx::rpc::Transport& inner) : inner_(inner) {}
  vx::rpc::Status receive(vx::rpc::MessageBuffer& buffer) override { return inner_.receive(buffer); }
  vx::rpc::Status send(std::span<const uint8_t> body) override {
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    return inner_.send(body);
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  vx::rpc::Transport& inner_;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// The process's wiring on a real loopback connection: a thread other than
// the link's raises, the link's thread is woken out of its wait for the
// host and sends the notification, once per transition; the raising thread
// never touches the connection.
TEST_F(HostLinkTest, NotificationsRaisedElsewhereAreSentByTheServingThread) {
  using vexa::rpc_test::read_frame;
  using vexa::rpc_test::write_fd;
  vx::rpc::TcpTransport tcp("127.0.0.1", 0);
  ASSERT_EQ(tcp.open(), vx::rpc::kSuccess);
  const uint16_t port = tcp.wait_listening(5000);
  ASSERT_NE(port, 0);
  SendingThreads transport(tcp);
  vx::HostLinkOptions options = vx::tcp_host_link_options(tcp, vx::rpc::KeepAlive{});
  options.error_pause_us = 0;
  vx::HostLink link(transport, options);
  vx::core().set_notifier(vx::rpc::wake_host_link);
  std::thread::id serving_id;
  std::thread serving([&] {
    serving_id = std::this_thread::get_id();
    link.run();
  });

  vexa::rpc_test::Fd host(vexa::rpc_test::connect_loopback(port));
  ASSERT_GE(host.get(), 0);
  std::string error;
  auto call = [&](const Bytes& request) {
    EXPECT_TRUE(write_fd(host.get(), vexa::test::frame(request)));
    return read_frame(host.get(), &error).value_or(Bytes{});
  };
  EXPECT_EQ(call(vexa::test::request(vx::rpc::kSetEventMask, 1, vexa::test::u32(VX_EVENT_MESSAGE))),
            vexa::test::reply(vx::rpc::kSetEventMask, 1, vexa::test::u32(0)));

  std::thread::id raising_id;
  auto raise_twice = [&] {
    std::thread raiser([&] {
      raising_id = std::this_thread::get_id();
      vx::core().raise_event(VX_EVENT_MESSAGE);
      vx::core().raise_event(VX_EVENT_MESSAGE);  // still pending: nothing more
    });
    raiser.join();
  };
  raise_twice();
  EXPECT_EQ(read_frame(host.get(), &error), vexa::test::notification(1)) << error;
  Bytes events_reply = call(vexa::test::request(vx::rpc::kGetEvents, 2));
  EXPECT_EQ(events_reply, vexa::test::reply(vx::rpc::kGetEvents, 2,
                                            vexa::test::cat({vexa::test::u32(VX_EVENT_MESSAGE), vexa::test::u32(0)})));
  raise_twice();
  EXPECT_EQ(read_frame(host.get(), &error), vexa::test::notification(2)) << error;
  // A ping answered right after: no third notification came in between.
  EXPECT_EQ(call(ping(3, 7)), vexa::test::reply(vx::rpc::kCorePing, 3, vexa::test::u32(7)));

  link.stop();
  tcp.close(true);
  serving.join();
  vx::core().set_notifier(nullptr);
  vx::core().set_event_mask(0);

  const std::vector<std::thread::id> threads = transport.threads();
  EXPECT_EQ(threads.size(), 5u) << "three replies and two notifications";
  for (std::thread::id id : threads) EXPECT_EQ(id, serving_id);
  EXPECT_NE(raising_id, serving_id);
}

}  // namespace
}  // namespace vexa::core_test
