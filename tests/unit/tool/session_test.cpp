// Bringing the core up: the order of the configuration calls, what a
// refusal reports, and that a configured core is left alone.
#include <gtest/gtest.h>

#include "fake_core_link.h"
#include "host/tool/session.h"
#include "sample_device.h"

namespace vexa::tool::test {
namespace {

using namespace std::chrono_literals;

// bring_up hands these bytes to the core with set_inputs; the tests only check that the fake core
// recorded exactly this one write, never what the bytes mean.
const host::Bytes kInputs{0x37, 0x02, 0x01, 0x01};

// Short times keep the failure paths fast: the 20 ms configured wait is the figure that appears in
// the activation time-out message, and status is polled every millisecond.
SessionTimes quick_times() {
  SessionTimes t;
  t.connect = 200ms;
  t.configured = 20ms;
  t.status_poll = 1ms;
  return t;
}

// Each test starts with a reachable fake core, because SetUp raises link_up; tests that need a
// missing core clear it again. d_ is the two-slot sample device with a bus.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override { core_.link_up = true; }
  FakeCoreLink core_;
  Mailbox mailbox_;
  Description d_ = sample_device();
};

// Each slot is followed by its inputs, then outputs, then params, and the bus configuration comes
// last. Signal and parameter indices restart in every slot, so slot 1's first output is "1 0".
// add_device carries the slot count, 2.
TEST_F(SessionTest, ConfigurationCallsFollowTheTreeInOrder) {
  EXPECT_EQ(configure_core(core_, d_), std::nullopt);
  const std::vector<std::string> expected = {
      "add_device Dev 2",   "add_slot 0", "add_input_signal 0 0", "add_output_signal 0 0", "add_param 0 0",
      "add_slot 1",         "add_output_signal 1 0",               "add_param 1 0",         "add_bus_config 4"};
  EXPECT_EQ(core_.calls, expected);
}

// Without a bus the trace ends with slot 1's parameter, the last element of the tree.
TEST_F(SessionTest, NoBusConfigurationIsSentWithoutABus) {
  EXPECT_EQ(configure_core(core_, sample_device(false)), std::nullopt);
  EXPECT_EQ(core_.count("add_bus_config 4"), 0u);
  EXPECT_EQ(core_.calls.back(), "add_param 1 0");
}

// call is the fake's call string that is made to fail. unanswered chooses between no reply at all
// and a refusal with rc -1. message is the exact text configure_core must return.
struct RefusalCase {
  const char* call;
  bool unanswered;
  const char* message;
};

class RefusalTest : public SessionTest, public testing::WithParamInterface<RefusalCase> {};

// The last recorded call being the failed one shows that configure_core stops at the first failure
// and sends nothing after it.
TEST_P(RefusalTest, NamesCallAndElementAndStopsThere) {
  if (GetParam().unanswered) {
    core_.unanswered = GetParam().call;
  } else {
    core_.refuse = GetParam().call;
  }
  EXPECT_EQ(configure_core(core_, d_), GetParam().message);
  EXPECT_EQ(core_.calls.back(), GetParam().call);  // nothing after the refused call
}

// The messages name the element by slot index and name, plus the signal or parameter index and
// name within that slot. Only the add_device message adds the note that the core keeps its device
// until it restarts.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusalTest,
    testing::Values(
        RefusalCase{"add_device Dev 2", false,
                    "add_device(\"Dev\") refused with rc -1; the core's log gives the reason (a core keeps the "
                    "device it was given until it restarts)"},
        RefusalCase{"add_slot 1", false, "add_slot(slot 1 \"B\") refused with rc -1; the core's log gives the reason"},
        RefusalCase{"add_input_signal 0 0", false,
                    "add_input_signal(slot 0 \"A\", signal 0 \"x\") refused with rc -1; the core's log gives the reason"},
        RefusalCase{"add_output_signal 1 0", false,
                    "add_output_signal(slot 1 \"B\", signal 0 \"z\") refused with rc -1; the core's log gives the reason"},
        RefusalCase{"add_param 1 0", false,
                    "add_param(slot 1 \"B\", param 0 \"q\") refused with rc -1; the core's log gives the reason"},
        RefusalCase{"add_bus_config 4", false, "add_bus_config refused with rc -1; the core's log gives the reason"},
        RefusalCase{"add_slot 0", true, "add_slot(slot 0 \"A\"): no reply from the core (link lost or time-out)"}));

// configured_before starts as the opposite of the expected value, so the test shows that bring_up
// writes it. The event mask goes out first, activation is followed by get_status polling, and
// set_inputs is the final call.
TEST_F(SessionTest, BringUpConfiguresAndActivatesAnUnconfiguredCore) {
  bool configured_before = true;
  EXPECT_EQ(bring_up(core_, d_, mailbox_, quick_times(), true, kInputs, configured_before), std::nullopt);
  EXPECT_FALSE(configured_before);
  EXPECT_EQ(core_.calls.front(), "set_event_mask 31");
  EXPECT_EQ(core_.count("add_device Dev 2"), 1u);
  // Polled until CONFIGURED, then the inputs go out before anything else.
  const auto tail = core_.calls_from("activate_config");
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(tail[1], "get_status");
  EXPECT_EQ(tail.back(), "set_inputs");
  EXPECT_EQ(core_.inputs_written, std::vector<host::Bytes>{kInputs});
}

// A core that already reports CONNECTED and CONFIGURED gets only the event mask and one status
// read: no configuration calls and no inputs.
TEST_F(SessionTest, BringUpLeavesAConfiguredCoreAlone) {
  core_.status = host::kStatusConnected | host::kStatusConfigured;
  bool configured_before = false;
  EXPECT_EQ(bring_up(core_, d_, mailbox_, quick_times(), true, kInputs, configured_before), std::nullopt);
  EXPECT_TRUE(configured_before);
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"set_event_mask 31", "get_status"}));
}

// With the activate argument false, configuration still runs through to the bus call, but
// activate_config is never sent.
TEST_F(SessionTest, ConfigureOnlyDoesNotActivate) {
  bool configured_before = true;
  EXPECT_EQ(bring_up(core_, d_, mailbox_, quick_times(), false, kInputs, configured_before), std::nullopt);
  EXPECT_EQ(core_.count("activate_config"), 0u);
  EXPECT_EQ(core_.count("add_bus_config 4"), 1u);
}

// The fake never raises CONFIGURED after activation, so activate_core waits out
// quick_times().configured (20 ms) and reports the last status it saw.
TEST_F(SessionTest, ActivationThatNeverConfiguresEndsWithAMessage) {
  core_.activation_configures = false;
  const auto error = activate_core(core_, mailbox_, quick_times());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "the core did not report CONFIGURED within 20 ms after activation (status: CONNECTED); the core's log "
            "gives the reason (e.g. \"Failed to configure adapter\")");
}

// A 50 ms budget with every connect failing: connect_core returns false after at least one
// attempt.
TEST_F(SessionTest, ConnectGivesUpWhenTheCoreStaysAway) {
  core_.link_up = false;
  core_.connect_succeeds = false;
  EXPECT_FALSE(connect_core(core_, mailbox_, 50ms));
  EXPECT_GE(core_.count("connect"), 1u);
}

// A stop requested before the call prevents even a first connect attempt, despite the 10 s budget.
TEST_F(SessionTest, ConnectStopsRetryingOnAStopRequest) {
  core_.link_up = false;
  core_.connect_succeeds = false;
  mailbox_.request_stop();
  EXPECT_FALSE(connect_core(core_, mailbox_, 10s));
  EXPECT_EQ(core_.count("connect"), 0u);
}

// Leaving: the mask is cleared first, so that the core has no event to
// send once the host is gone; a core that does not answer is left anyway.
struct LeaveCase {
  // name also names the generated test. link_up and mask_answered set up the fake, and calls is
  // the exact trace expected from leave_core.
  const char* name;
  bool link_up;
  bool mask_answered;
  std::vector<std::string> calls;
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeaveTest : public SessionTest, public testing::WithParamInterface<LeaveCase> {};

// In every case the link ends down. When the link is already down, no call is sent at all.
TEST_P(LeaveTest, ClearsTheEventMaskThenDisconnects) {
  core_.link_up = GetParam().link_up;
  if (!GetParam().mask_answered) core_.unanswered = "set_event_mask 0";
  leave_core(core_);
  EXPECT_EQ(core_.calls, GetParam().calls);
  EXPECT_FALSE(core_.link_up);
}

// The last argument names each instantiation after LeaveCase::name, for example
// "Cases/LeaveTest.ClearsTheEventMaskThenDisconnects/LinkDown".
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaveTest,
    testing::Values(LeaveCase{"LinkUp", true, true, {"set_event_mask 0", "disconnect"}},
                    LeaveCase{"MaskUnanswered", true, false, {"set_event_mask 0", "disconnect"}},
                    LeaveCase{"LinkDown", false, true, {}}),
    [](const testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::tool::test
