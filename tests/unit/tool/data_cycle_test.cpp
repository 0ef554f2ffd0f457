// The host's side of the data cycle against a scripted core.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_core_link.h"
#include "host/tool/data_cycle.h"
#include "host/tool/images.h"
#include "sample_device.h"

namespace vexa::tool::test {
namespace {

using namespace std::chrono_literals;

// The status the fake core reports from SetUp onward: connected and configured, with no running
// bit, so the reconnect tests can tell a core that kept its configuration from one that lost it.
constexpr uint32_t kConfigured = host::kStatusConnected | host::kStatusConfigured;

class DataCycleTest : public testing::Test {
 protected:
  // Each test starts with the link up and the core already configured; tests that want a lost link
  // or a restarted core change these fields from an after_get_events hook.
  void SetUp() override {
    core_.link_up = true;
    core_.status = kConfigured;
    // y (A, UINT8) = 5, z (B, INT16) = -2, both valid.
    core_.outputs = {0x05, 0xFE, 0xFF, 0x01, 0x01};
  }

  CycleOptions options() {
    CycleOptions o;
    // The input image is built from the sample description's signal values; for the sample device
    // it is 07 00 01, as the first test checks.
    o.inputs = build_input_image(d_);
    // Poll and reconnect intervals of a millisecond keep the looping tests fast; the 10s poll in
    // one test is there so that only mailbox posts can wake the loop.
    o.poll = 1ms;
    o.reconnect_attempt = 1ms;
    o.session.configured = 50ms;
    o.session.status_poll = 1ms;
    return o;
  }

  // Each test builds its own DataCycle over the fixture's fake core, description, mailbox and
  // output stream, so the test can script the core and read the printed text after serving events.
  DataCycle cycle(CycleOptions o) { return DataCycle(core_, d_, mailbox_, out_, std::move(o)); }

  // Scripted core that records each call by name, so the tests can count calls with count() and
  // read the order after a connect with calls_from().
  FakeCoreLink core_;
  // Posts here count as notifications, and request_stop() ends run() before any event fetch.
  Mailbox mailbox_;
  // Collects everything the cycle prints, so the expected text is compared byte for byte.
  std::ostringstream out_;
  Description d_ = sample_device();
};

TEST_F(DataCycleTest, InputsRequestedWritesTheWholeInputImage) {
  auto c = cycle(options());
  // serve() returns true for a handled event; one input request writes the whole image once and
  // counts as one data cycle.
  EXPECT_TRUE(c.serve(host::kEventInputsRequested));
  ASSERT_EQ(core_.inputs_written.size(), 1u);
  EXPECT_EQ(core_.inputs_written[0], (Bytes{0x07, 0x00, 0x01}));
  EXPECT_EQ(c.stats().cycles, 1u);
}

TEST_F(DataCycleTest, GivenInputImageReplacesTheDescriptionsValues) {
  CycleOptions o = options();
  // Bytes given in the options are written unchanged instead of the image built from the
  // description.
  o.inputs = {0xAB, 0xCD, 0x00};
  auto c = cycle(o);
  c.serve(host::kEventInputsRequested);
  ASSERT_EQ(core_.inputs_written.size(), 1u);
  EXPECT_EQ(core_.inputs_written[0], (Bytes{0xAB, 0xCD, 0x00}));
}

TEST_F(DataCycleTest, MessagesAreFetchedUntilTheQueueIsEmpty) {
  // An error with code 2, a signal LED message and id 9, which has no name and is printed as
  // UNKNOWN.
  core_.messages = {{host::kMessageIdError, 2}, {host::kMessageIdProfinetSignalLed, 0}, {9, 0}};
  auto c = cycle(options());
  EXPECT_TRUE(c.serve(host::kEventMessage));
  EXPECT_EQ(core_.count("get_message"), 4u);  // three messages and the -1
  EXPECT_EQ(out_.str(),
            "message: VX_MESSAGE_ID_ERROR VX_ERROR_PARAMETER_WRITE (code 2)\n"
            "message: VX_MESSAGE_ID_PROFINET_SIGNAL_LED\n"
            "message: UNKNOWN\n");
  EXPECT_EQ(c.stats().cycles, 0u);  // not a data cycle
}

TEST_F(DataCycleTest, WrittenParametersArePrintedWithNamesAndValues) {
  // Slots 0 and 1 exist in the description, so their names and decoded values are printed, e.g.
  // bytes 19 00 read as 25; slot 7 does not, so only the raw bytes are shown.
  core_.written = {{0, 0, {0x19, 0x00}, 0}, {1, 0, {0x03}, 0}, {7, 2, {0xAA}, 0}};
  auto c = cycle(options());
  EXPECT_TRUE(c.serve(host::kEventParamWritten));
  EXPECT_EQ(core_.count("get_written_param"), 4u);
  EXPECT_EQ(out_.str(),
            "param written: slot 0 \"A\" param 0 \"p\" = 25 (19 00)\n"
            "param written: slot 1 \"B\" param 0 \"q\" = 3 (03)\n"
            "param written: slot 7 param 2 = aa\n");
}

// The first image and the changed one are printed; the identical second image is fetched but not
// printed, so get_outputs is called three times for two lines.
TEST_F(DataCycleTest, OutputsArePrintedWhenTheyChange) {
  CycleOptions o = options();
  o.show_outputs = true;
  auto c = cycle(o);
  c.serve(host::kEventNewOutputs);
  c.serve(host::kEventNewOutputs);
  core_.outputs[0] = 0x06;
  c.serve(host::kEventNewOutputs);
  EXPECT_EQ(core_.count("get_outputs"), 3u);
  EXPECT_EQ(out_.str(), "outputs: A.y=5 B.z=-2\noutputs: A.y=6 B.z=-2\n");
}

// With verbose every event prints, even an unchanged image, and the raw bytes follow the decoded
// values.
TEST_F(DataCycleTest, VerboseOutputsArePrintedOnEveryEvent) {
  CycleOptions o = options();
  o.show_outputs = true;
  o.verbose = true;
  auto c = cycle(o);
  c.serve(host::kEventNewOutputs);
  c.serve(host::kEventNewOutputs);
  EXPECT_EQ(out_.str(), "outputs: A.y=5 B.z=-2 [05 fe ff 01 01]\noutputs: A.y=5 B.z=-2 [05 fe ff 01 01]\n");
}

TEST_F(DataCycleTest, OutputsAreFetchedButNotPrintedWithoutShowOutputs) {
  auto c = cycle(options());
  c.serve(host::kEventNewOutputs);
  EXPECT_EQ(core_.count("get_outputs"), 1u);
  EXPECT_EQ(out_.str(), "");
}

// 9 bytes against the 5 the description gives: the mismatch is warned about on the first event
// only, and no values are decoded from either event.
TEST_F(DataCycleTest, OutputImageOfAnotherSizeIsReportedOnce) {
  core_.outputs = Bytes(9, 0x55);
  CycleOptions o = options();
  o.show_outputs = true;
  auto c = cycle(o);
  c.serve(host::kEventNewOutputs);
  c.serve(host::kEventNewOutputs);
  EXPECT_EQ(out_.str(), "warning: the core's output image has 9 bytes, the description gives 5\n");
}

TEST_F(DataCycleTest, StatusIsPrintedOnlyWhenItChanges) {
  auto c = cycle(options());
  // Telling the cycle the current status makes the first event silent; only the change to RUNNING
  // prints, and the repeat of it does not.
  c.set_known_status(kConfigured);
  c.serve(host::kEventStatusChanged);
  core_.status = kConfigured | host::kStatusRunning;
  c.serve(host::kEventStatusChanged);
  c.serve(host::kEventStatusChanged);
  EXPECT_EQ(out_.str(), "status: CONNECTED|CONFIGURED|RUNNING\n");
}

TEST_F(DataCycleTest, RunStopsAfterTheGivenNumberOfCycles) {
  // With nothing scripted the fake answers every fetch with both events, so each fetch makes one
  // cycle and one outputs read.
  core_.events_when_empty = host::kEventNewOutputs | host::kEventInputsRequested;
  CycleOptions o = options();
  o.cycles = 5;
  auto c = cycle(o);
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(c.stats().cycles, 5u);
  EXPECT_EQ(core_.inputs_written.size(), 5u);
  EXPECT_EQ(core_.count("get_outputs"), 5u);
}

TEST_F(DataCycleTest, RunCountsNotificationsHandedOver) {
  core_.events_when_empty = host::kEventInputsRequested;
  CycleOptions o = options();
  o.cycles = 1;
  o.poll = 10s;  // only the notifications wake the loop after the first fetch
  // After the first fetch, two posts are the only thing that can wake the loop; both count as
  // notifications, while the one pending request makes a single cycle.
  core_.after_get_events = [this](FakeCoreLink& core) {
    if (core.count("get_events") == 1) {
      core.events_when_empty = host::kEventInputsRequested;
      mailbox_.post();
      mailbox_.post();
    }
  };
  core_.events = {0};  // the first fetch finds nothing pending
  auto c = cycle(o);
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(c.stats().notifications, 2u);
  EXPECT_EQ(c.stats().cycles, 1u);
}

TEST_F(DataCycleTest, RunEndsAtOnceOnAStopRequest) {
  // A stop requested before run() ends it with no error and without a single event fetch.
  mailbox_.request_stop();
  auto c = cycle(options());
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(core_.count("get_events"), 0u);
}

TEST_F(DataCycleTest, LostLinkIsReconnectedWithoutReconfiguringAConfiguredCore) {
  core_.events_when_empty = host::kEventInputsRequested;
  core_.after_get_events = [](FakeCoreLink& core) {
    // The link drops at the second fetch while the status stays configured, so the reconnect must
    // not add the device or activate a configuration again.
    if (core.count("get_events") == 2) core.link_up = false;
  };
  CycleOptions o = options();
  o.cycles = 4;
  auto c = cycle(o);
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(c.stats().reconnects, 1u);
  EXPECT_EQ(core_.count("add_device Dev 2"), 0u);
  EXPECT_EQ(core_.count("activate_config"), 0u);
  const auto after = core_.calls_from("connect");
  ASSERT_GE(after.size(), 3u);
  // Right after the connect the event mask is set again, before any other call to the core.
  EXPECT_EQ(after[1], "set_event_mask 31");
  EXPECT_NE(out_.str().find("reconnected; the core kept its configuration\n"), std::string::npos) << out_.str();
}

TEST_F(DataCycleTest, CoreThatLostItsConfigurationIsBroughtUpAgain) {
  core_.events_when_empty = host::kEventInputsRequested;
  core_.after_get_events = [](FakeCoreLink& core) {
    if (core.count("get_events") == 2) {
      core.link_up = false;
      // Status 0 after the drop makes the reconnect run the whole configuration again: the device
      // is added and the configuration activated once each.
      core.status = 0;  // a restarted core
    }
  };
  CycleOptions o = options();
  o.cycles = 4;
  auto c = cycle(o);
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(c.stats().reconnects, 1u);
  EXPECT_EQ(core_.count("add_device Dev 2"), 1u);
  EXPECT_EQ(core_.count("activate_config"), 1u);
  EXPECT_NE(out_.str().find("reconnected; the core had no configuration and was configured again\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(DataCycleTest, RefusedReconfigurationEndsTheRun) {
  // Every fetch drops the link and clears the status, and the fake refuses add_slot for slot 1, so
  // the reconfiguration fails and run() returns its message.
  core_.after_get_events = [](FakeCoreLink& core) {
    core.link_up = false;
    core.status = 0;
  };
  core_.refuse = "add_slot 1";
  auto c = cycle(options());
  EXPECT_EQ(c.run(), "after reconnecting: add_slot(slot 1 \"B\") refused with rc -1; the core's log gives the reason");
}

// How a run ends when the link is lost (at the second fetch of events) and
// the core is not reached again.
struct LostLinkCase {
  // Test name used by PrintTo and by the generated case names.
  const char* name;
  uint32_t reconnect_limit;
  std::chrono::milliseconds duration;
  // When true, a stop is requested at the moment the link is lost, which must end the run without
  // an error.
  bool stop_when_lost;
  std::optional<std::string> error;
  int connects;  // connect attempts made, or -1 when it depends on timing
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LostLinkCase& c, std::ostream* os) { *os << c.name; }

class LostLinkTest : public DataCycleTest, public testing::WithParamInterface<LostLinkCase> {};

TEST_P(LostLinkTest, EndsTheRunAsExpected) {
  const LostLinkCase& c = GetParam();
  core_.events_when_empty = host::kEventInputsRequested;
  // Every connect attempt fails, so the run can end only through the limit, the duration or a
  // stop.
  core_.connect_succeeds = false;
  core_.after_get_events = [&](FakeCoreLink& core) {
    if (core.count("get_events") != 2) return;
    core.link_up = false;
    if (c.stop_when_lost) mailbox_.request_stop();
  };
  CycleOptions o = options();
  o.reconnect_limit = c.reconnect_limit;
  o.duration = c.duration;
  auto run = cycle(o);
  EXPECT_EQ(run.run(), c.error);
  // With a duration limit the number of attempts depends on timing, so only at least one attempt
  // is checked.
  if (c.connects >= 0) {
    EXPECT_EQ(core_.count("connect"), static_cast<size_t>(c.connects));
  } else {
    EXPECT_GE(core_.count("connect"), 1u);
  }
  // No case ever reconnects, since every attempt fails.
  EXPECT_EQ(run.stats().reconnects, 0u);
}

// Limit 3 gives up after 3 failed attempts; limit 0 gives up without trying; a limit too large to
// reach ends when the 300ms run does; a stop ends quietly without any attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, LostLinkTest,
    testing::Values(
        LostLinkCase{"LimitReached", 3, 30s, false,
                     "the link to the core was lost and 3 reconnect attempts in a row failed (--reconnect-limit 3)",
                     3},
        LostLinkCase{"LimitZeroGivesUpAtOnce", 0, 30s, false,
                     "the link to the core was lost (no reconnect with --reconnect-limit 0)", 0},
        LostLinkCase{"RunEndsWhileTheLinkIsDown", 1000000, 300ms, false,
                     "the link to the core was lost and not re-established before the end of the run", -1},
        LostLinkCase{"StopWhileTheLinkIsDown", 3, 30s, true, std::nullopt, 0}),
    [](const testing::TestParamInfo<LostLinkCase>& info) { return std::string(info.param.name); });

TEST_F(DataCycleTest, ReconnectLimitCountsFailedAttemptsInARow) {
  core_.events_when_empty = host::kEventInputsRequested;
  // The link is lost twice; each time two attempts fail and the third succeeds.
  core_.after_get_events = [](FakeCoreLink& core) {
    const size_t n = core.count("get_events");
    if (n == 2 || n == 4) {
      core.link_up = false;
      // Two failures and then a success, so the three failures in a row that limit 3 needs are
      // never reached; two losses give six connect calls and two reconnects.
      core.connect_results = {false, false, true};
    }
  };
  CycleOptions o = options();
  o.reconnect_limit = 3;
  o.cycles = 5;
  o.duration = 30s;
  auto c = cycle(o);
  EXPECT_EQ(c.run(), std::nullopt);
  EXPECT_EQ(c.stats().reconnects, 2u);
  EXPECT_EQ(core_.count("connect"), 6u);
  EXPECT_EQ(c.stats().cycles, 5u);
}

}  // namespace
}  // namespace vexa::tool::test
