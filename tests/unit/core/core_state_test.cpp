// The core state: status word and its log line, pending events and the host
// notification, the message queue, the watchdog switch and the interface
// name. Each test builds its own CoreState with a capturing log and a
// counting notifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/vx_core.h"
#include "tests/support/log_capture.h"

namespace vexa::core_test {
namespace {

// ---- log capture and notifier ------------------------------------------------------

// capture_log (tests/support) keeps "LEVEL text" lines.
using vexa::test::capture_log;
using vexa::test::captured_log;
using vexa::test::clear_captured_log;
using vexa::test::LogCapture;

// Counts notifier calls. It is atomic because raising threads in the concurrency tests may reach
// it, and SetUp resets it.
std::atomic<int> g_notified{0};
void count_notification() { g_notified.fetch_add(1); }

// Each test gets its own CoreState logging through capture_log. It starts with an empty capture, a
// zero notification count and the counting notifier installed.
class CoreStateTest : public testing::Test {
 protected:
  void SetUp() override {
    clear_captured_log();
    g_notified = 0;
    state_.set_notifier(count_notification);
  }

  vx::CoreState state_{capture_log};
};

using Lines = std::vector<std::string>;

// ---- status word -------------------------------------------------------------------

struct StatusCase {
  const char* name;
  // before is applied as setup. The set bits are then set and the clear bits cleared, and a zero
  // in either skips that step.
  uint32_t before;
  uint32_t set;
  uint32_t clear;
  const char* line;  // the status line, or nullptr when nothing changes
};

// Makes gtest print a failing case by its name instead of the raw struct bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLine : public CoreStateTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLine, OneLineAndOneEventPerChange) {
  const StatusCase& c = GetParam();
  // The setup change happens while the mask is still zero, so it notifies nothing. take_events
  // then drops the status event it left pending, so the change under test is a fresh transition
  // that must notify once.
  state_.set_status(c.before);
  state_.take_events();
  clear_captured_log();
  state_.set_event_mask(VX_EVENT_STATUS_CHANGED);

  if (c.set) state_.set_status(c.set);
  if (c.clear) state_.clear_status(c.clear);

  if (c.line) {
    EXPECT_EQ(captured_log(), Lines{std::string("INFO ") + c.line});
    EXPECT_EQ(state_.pending_events(), VX_EVENT_STATUS_CHANGED);
    EXPECT_EQ(g_notified.load(), 1);
  } else {
    EXPECT_TRUE(captured_log().empty());
    EXPECT_EQ(state_.pending_events(), 0u);
    EXPECT_EQ(g_notified.load(), 0);
  }
}

// The line prints the word in four hex digits, then RUNNING, CONFIGURED and CONNECTED for bits 4,
// 2 and 1, with "-" for a clear bit. So 2 plus 4 gives 0x0006 [RUNNING|CONFIGURED|-]. Setting bits
// that are already set, or clearing clear ones, logs nothing. 1 plus 3 logs once, with the full
// new value.
const StatusCase kStatusCases[] = {
    {"AllThree", 0, 7, 0, "Status: 0x0007 [RUNNING|CONFIGURED|CONNECTED]\n"},
    {"ConfiguredAndConnected", 0, 3, 0, "Status: 0x0003 [-|CONFIGURED|CONNECTED]\n"},
    {"ConnectedOnly", 0, 1, 0, "Status: 0x0001 [-|-|CONNECTED]\n"},
    {"RunningAdded", 2, 4, 0, "Status: 0x0006 [RUNNING|CONFIGURED|-]\n"},
    {"ConnectedCleared", 7, 0, 1, "Status: 0x0006 [RUNNING|CONFIGURED|-]\n"},
    {"AllCleared", 7, 0, 7, "Status: 0x0000 [-|-|-]\n"},
    {"SetBitAlreadySet", 3, 1, 0, nullptr},
    {"SetBitsAllAlreadySet", 7, 6, 0, nullptr},
    {"ClearBitAlreadyClear", 2, 0, 1, nullptr},
    {"PartlyNewBits", 1, 3, 0, "Status: 0x0003 [-|CONFIGURED|CONNECTED]\n"},
};

// The test-name suffix is the case's name, so the name must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, StatusLine, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(CoreStateTest, StatusBitsAreReadBack) {
  EXPECT_FALSE(state_.is_connected());
  EXPECT_FALSE(state_.is_configured());
  state_.set_status(VX_STATUS_CONFIGURED);
  EXPECT_FALSE(state_.is_connected());
  EXPECT_TRUE(state_.is_configured());
  // set_status adds bits: CONFIGURED stays set when CONNECTED is added.
  state_.set_status(VX_STATUS_CONNECTED);
  EXPECT_TRUE(state_.is_connected());
  EXPECT_EQ(state_.status(), VX_STATUS_CONNECTED | VX_STATUS_CONFIGURED);
}

// ---- events ----------------------------------------------------------------------

TEST_F(CoreStateTest, NewOutputsAndInputsRequestedOnlyWhileConnected) {
  // Even with every event enabled, both calls are ignored while not connected: nothing becomes
  // pending and nothing is notified.
  state_.set_event_mask(0xFF);
  state_.signal_new_outputs();
  state_.request_inputs();
  EXPECT_EQ(state_.pending_events(), 0u);
  EXPECT_EQ(g_notified.load(), 0);

  state_.set_status(VX_STATUS_CONNECTED);
  // Connecting raises the status event. Taking it and resetting the count leaves only the next two
  // raises to be measured.
  state_.take_events();
  g_notified = 0;
  state_.signal_new_outputs();
  EXPECT_EQ(state_.take_events(), VX_EVENT_NEW_OUTPUTS);
  state_.request_inputs();
  EXPECT_EQ(state_.take_events(), VX_EVENT_INPUTS_REQUESTED);
  // There are two notifications because each take_events left the bit clear, so each raise was a
  // new transition.
  EXPECT_EQ(g_notified.load(), 2);

  // Once CONNECTED is cleared, both calls are ignored again.
  state_.clear_status(VX_STATUS_CONNECTED);
  state_.take_events();
  state_.signal_new_outputs();
  state_.request_inputs();
  EXPECT_EQ(state_.pending_events(), 0u);
}

TEST_F(CoreStateTest, NotificationOncePerTransitionOfAnEnabledEvent) {
  state_.set_event_mask(VX_EVENT_MESSAGE);
  state_.send({VX_MESSAGE_ID_ERROR, 2});
  EXPECT_EQ(g_notified.load(), 1);
  // A second message while MESSAGE is still pending is queued but does not notify.
  state_.send({VX_MESSAGE_ID_ERROR, 3});
  EXPECT_EQ(g_notified.load(), 1) << "the event is still pending";
  EXPECT_EQ(state_.take_events(), VX_EVENT_MESSAGE);
  state_.send({VX_MESSAGE_ID_ERROR, 4});
  EXPECT_EQ(g_notified.load(), 2) << "after the host fetched the events, the next message notifies again";
}

TEST_F(CoreStateTest, NothingIsNotifiedWithMaskZero) {
  state_.send({VX_MESSAGE_ID_ERROR, 2});
  // With mask zero, the raised bits, the message and the status change all still become pending.
  // The mask only gates the notification.
  state_.raise_event(0x1F);
  state_.set_status(VX_STATUS_RUNNING);
  EXPECT_EQ(g_notified.load(), 0);
  EXPECT_EQ(state_.pending_events(), 0x1Fu);
}

TEST_F(CoreStateTest, EventsOutsideTheMaskDoNotNotify) {
  state_.set_event_mask(VX_EVENT_INPUTS_REQUESTED);
  state_.raise_event(VX_EVENT_NEW_OUTPUTS | VX_EVENT_PARAM_WRITTEN);
  EXPECT_EQ(g_notified.load(), 0);
  state_.raise_event(VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED);
  EXPECT_EQ(g_notified.load(), 1) << "one raise with a newly pending enabled bit notifies once";
  // Bits outside the mask are still pending and are returned with the others.
  EXPECT_EQ(state_.take_events(), VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED | VX_EVENT_PARAM_WRITTEN);
}

TEST_F(CoreStateTest, SettingTheMaskDoesNotNotifyForPendingEvents) {
  state_.raise_event(VX_EVENT_PARAM_WRITTEN);
  // Enabling a bit that is already pending is not a transition, so nothing is notified, and
  // raising that bit again does not count either.
  state_.set_event_mask(VX_EVENT_PARAM_WRITTEN);
  EXPECT_EQ(g_notified.load(), 0);
  EXPECT_EQ(state_.event_mask(), VX_EVENT_PARAM_WRITTEN);
  state_.raise_event(VX_EVENT_PARAM_WRITTEN);
  EXPECT_EQ(g_notified.load(), 0) << "still pending since before the mask was set";
}

TEST_F(CoreStateTest, TakeEventsClearsThem) {
  state_.raise_event(VX_EVENT_PARAM_WRITTEN);
  state_.raise_event(VX_EVENT_NEW_OUTPUTS);
  // take_events returns all pending bits and clears them, so a second call gets 0.
  EXPECT_EQ(state_.take_events(), VX_EVENT_PARAM_WRITTEN | VX_EVENT_NEW_OUTPUTS);
  EXPECT_EQ(state_.take_events(), 0u);
}

TEST_F(CoreStateTest, WithoutNotifierEventsStillBecomePending) {
  // A null notifier is accepted, and events still collect.
  state_.set_notifier(nullptr);
  state_.set_event_mask(0xFF);
  state_.raise_event(VX_EVENT_PARAM_WRITTEN);
  EXPECT_EQ(state_.pending_events(), VX_EVENT_PARAM_WRITTEN);
  EXPECT_EQ(g_notified.load(), 0);
}

// ---- message queue -------------------------------------------------------------------

TEST_F(CoreStateTest, QueueHoldsTenAndDropsTheEleventh) {
  // Ten messages fill the queue. Their MESSAGE event and log lines are cleared so that only the
  // overflow is observed.
  for (uint32_t code = 1; code <= 10; ++code) state_.send({VX_MESSAGE_ID_ERROR, code});
  state_.take_events();
  clear_captured_log();

  // The eleventh message still gets its send line, then a warning naming its id, and is not
  // queued.
  state_.send({VX_MESSAGE_ID_PROFINET_SIGNAL_LED, 0});
  EXPECT_EQ(captured_log(), (Lines{"INFO vx_send id=2 VX_MESSAGE_ID_PROFINET_SIGNAL_LED\n",
                                   "WARN Message queue full. Dropping message with id 2\n"}));
  EXPECT_EQ(state_.pending_events(), 0u) << "a dropped message raises no event";

  for (uint32_t code = 1; code <= 10; ++code) {
    vx_message_t m{99, 99};
    // get_message returns how many remain after the one it takes: 9 for the first message, 0 for
    // the tenth.
    EXPECT_EQ(state_.get_message(m), static_cast<int32_t>(10 - code));
    EXPECT_EQ(m.id, uint32_t{VX_MESSAGE_ID_ERROR});
    EXPECT_EQ(m.error, code) << "messages leave in the order they entered";
  }
  vx_message_t m{99, 99};
  // On an empty queue it returns -1 and zeroes both fields; the 99 values show that they were
  // written.
  EXPECT_EQ(state_.get_message(m), -1);
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.error, 0u);
}

TEST_F(CoreStateTest, QueueKeepsOrderAcrossWrapAround) {
  // Move the ring's indexes part-way round, then fill it completely.
  uint32_t next_in = 1;
  // next_in counts messages that must arrive and next_out those that did. The two meet only if
  // none is lost or reordered, and the dropped 999 is outside both counts.
  uint32_t next_out = 1;
  vx_message_t m;
  // After seven in and seven out, the ten that follow must wrap past the end of the ten-entry
  // ring.
  for (int i = 0; i < 7; ++i) state_.send({VX_MESSAGE_ID_ERROR, next_in++});
  for (int i = 0; i < 7; ++i) {
    ASSERT_GE(state_.get_message(m), 0);
    EXPECT_EQ(m.error, next_out++);
  }
  for (int i = 0; i < 10; ++i) state_.send({VX_MESSAGE_ID_ERROR, next_in++});
  state_.send({VX_MESSAGE_ID_ERROR, 999});  // dropped
  for (int i = 0; i < 4; ++i) {
    ASSERT_GE(state_.get_message(m), 0);
    EXPECT_EQ(m.error, next_out++);
  }
  for (int i = 0; i < 4; ++i) state_.send({VX_MESSAGE_ID_ERROR, next_in++});
  // Four drained and four added leave the queue full again, so the remaining counts run from 9
  // down to 0.
  for (int32_t left = 9; left >= 0; --left) {
    ASSERT_EQ(state_.get_message(m), left);
    EXPECT_EQ(m.error, next_out++);
  }
  EXPECT_EQ(state_.get_message(m), -1);
  EXPECT_EQ(next_out, next_in);
}

struct SendCase {
  const char* name;
  vx_message_t message;
  const char* line;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendLine : public CoreStateTest, public testing::WithParamInterface<SendCase> {};

TEST_P(SendLine, LogsTheMessage) {
  state_.send(GetParam().message);
  EXPECT_EQ(captured_log(), Lines{std::string("INFO ") + GetParam().line});
}

// Id 1 prints the code in decimal with its name: UNKNOWN for codes past 6, and 0xFFFFFFFF as
// 4294967295. Other ids print no code, and ids without a name print UNKNOWN.
const SendCase kSendCases[] = {
    {"ErrorWithName", {1, 4}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=4 VX_ERROR_INVALID_PROFINET_MODULE_ID\n"},
    {"ErrorNone", {1, 0}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=0 VX_ERROR_NONE\n"},
    {"ErrorCoreCommunication", {1, 1}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=1 VX_ERROR_CORE_COMMUNICATION\n"},
    {"ErrorParameterWrite", {1, 2}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=2 VX_ERROR_PARAMETER_WRITE\n"},
    {"ErrorParameterRead", {1, 3}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=3 VX_ERROR_PARAMETER_READ\n"},
    {"ErrorSubmodule", {1, 5}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=5 VX_ERROR_INVALID_PROFINET_SUBMODULE_ID\n"},
    {"ErrorParameterIndex", {1, 6},
     "vx_send id=1 VX_MESSAGE_ID_ERROR code=6 VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX\n"},
    {"ErrorUnknownCode", {1, 7}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=7 UNKNOWN\n"},
    {"ErrorLargeCodeIsUnsigned", {1, 0xFFFFFFFF}, "vx_send id=1 VX_MESSAGE_ID_ERROR code=4294967295 UNKNOWN\n"},
    {"SignalLed", {2, 0}, "vx_send id=2 VX_MESSAGE_ID_PROFINET_SIGNAL_LED\n"},
    {"UnknownId", {7, 0}, "vx_send id=7 UNKNOWN\n"},
    {"UnknownIdCodeNotPrinted", {7, 4}, "vx_send id=7 UNKNOWN\n"},
    {"IdZero", {0, 0}, "vx_send id=0 UNKNOWN\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SendLine, testing::ValuesIn(kSendCases),
                         [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// ---- watchdog --------------------------------------------------------------------------

TEST_F(CoreStateTest, WatchdogLines) {
  EXPECT_FALSE(state_.watchdog());
  state_.enable_watchdog(true);
  EXPECT_TRUE(state_.watchdog());
  state_.enable_watchdog(false);
  EXPECT_FALSE(state_.watchdog());
  state_.enable_watchdog(false);
  // Every call logs, a repeated disable included, and none of them raises an event.
  EXPECT_EQ(captured_log(), (Lines{"INFO Enable watchdog\n", "INFO Disable watchdog\n", "INFO Disable watchdog\n"}));
  EXPECT_EQ(state_.pending_events(), 0u);
}

// ---- concurrency -------------------------------------------------------------------------

// Threads raise their own event bits while another thread fetches: every
// transition of an enabled bit to pending is notified once, so the
// notifications equal the enabled bits fetched plus those still pending.
TEST_F(CoreStateTest, ConcurrentRaisesNotifyOncePerTransition) {
  // 0x02 is outside the mask, so its raises never notify. The other three bits can each become
  // pending many times.
  constexpr uint32_t kBits[] = {0x01, 0x02, 0x04, 0x10};
  constexpr uint32_t kMask = 0x01 | 0x04 | 0x10;
  constexpr int kRaises = 20000;
  state_.set_event_mask(kMask);

  std::atomic<bool> raising{true};
  std::atomic<int> enabled_fetched{0};
  // Five parties, the fetcher and the four raisers, start together so that the raises overlap with
  // the fetching.
  std::latch start(5);
  std::thread fetcher([&] {
    start.arrive_and_wait();
    // The loop is bounded so the fetcher still ends if it never sees raising cleared. It counts
    // only the enabled bits it takes.
    for (long i = 0; raising.load() && i < 100000000; ++i) enabled_fetched += std::popcount(state_.take_events() & kMask);
  });
  std::vector<std::thread> raisers;
  for (uint32_t bit : kBits) {
    raisers.emplace_back([&, bit] {
      start.arrive_and_wait();
      for (int i = 0; i < kRaises; ++i) state_.raise_event(bit);
    });
  }
  for (auto& t : raisers) t.join();
  raising = false;
  fetcher.join();
  // One last take picks up bits raised after the fetcher stopped. Each notified transition is then
  // counted either here or by the fetcher.
  enabled_fetched += std::popcount(state_.take_events() & kMask);

  EXPECT_EQ(g_notified.load(), enabled_fetched.load());
  // The owed count the raises built up must match the notifications delivered, and taking it
  // returns that total.
  EXPECT_EQ(state_.take_owed_notifications(), static_cast<uint32_t>(enabled_fetched.load()));
  // Each of the three enabled bits becomes pending at least once.
  EXPECT_GE(g_notified.load(), 3);
}

// Raising only counts the notifications owed; the sender takes them. A mask
// change drops those owed under the old mask, from a raise on any thread
// (the host, which changes the mask on the sending thread, then never gets a
// notification that saw the old mask after the reply); events raised after
// it count under the new one.
TEST_F(CoreStateTest, RaisesOweNotificationsThatAMaskChangeDrops) {
  state_.set_event_mask(VX_EVENT_MESSAGE | VX_EVENT_NEW_OUTPUTS);
  std::thread([&] {
    // The first raise owes one for MESSAGE. The second owes one more, for NEW_OUTPUTS only,
    // because MESSAGE is still pending. PARAM_WRITTEN is outside the mask.
    state_.raise_event(VX_EVENT_MESSAGE);
    state_.raise_event(VX_EVENT_NEW_OUTPUTS | VX_EVENT_MESSAGE);
    state_.raise_event(VX_EVENT_PARAM_WRITTEN);
  }).join();
  EXPECT_EQ(state_.owed_notifications(), 2u);
  EXPECT_EQ(g_notified.load(), 2) << "the sender is woken for each";

  // A mask change drops every owed notification, leaving zero here.
  state_.set_event_mask(0);
  EXPECT_EQ(state_.owed_notifications(), 0u);
  EXPECT_EQ(state_.take_owed_notifications(), 0u);

  state_.set_event_mask(VX_EVENT_MESSAGE | VX_EVENT_STATUS_CHANGED);
  // MESSAGE has stayed pending, so raising it owes nothing.
  state_.raise_event(VX_EVENT_MESSAGE);
  EXPECT_EQ(state_.owed_notifications(), 0u) << "still pending since before the mask was set";
  state_.take_events();
  // After the take, this raise and the status change each owe one, making 2; taking them leaves 0.
  state_.raise_event(VX_EVENT_MESSAGE);
  state_.set_status(VX_STATUS_RUNNING);
  EXPECT_EQ(state_.take_owed_notifications(), 2u);
  EXPECT_EQ(state_.take_owed_notifications(), 0u);
  EXPECT_EQ(state_.event_mask(), uint32_t{VX_EVENT_MESSAGE | VX_EVENT_STATUS_CHANGED});
}

// Threads each toggle their own status bit: every change takes effect, so
// each one logs exactly one line, and each line is consistent in itself.
TEST_F(CoreStateTest, ConcurrentStatusChangesLogOneLineEach) {
  // Only its own thread touches each bit, so every set and every clear changes the word: 3 bits ×
  // 2 × 500 gives 3000 lines.
  constexpr uint32_t kBits[] = {VX_STATUS_CONNECTED, VX_STATUS_CONFIGURED, VX_STATUS_RUNNING};
  constexpr int kToggles = 500;
  std::latch start(3);
  std::vector<std::thread> threads;
  for (uint32_t bit : kBits) {
    threads.emplace_back([&, bit] {
      start.arrive_and_wait();
      for (int i = 0; i < kToggles; ++i) {
        state_.set_status(bit);
        state_.clear_status(bit);
      }
    });
  }
  for (auto& t : threads) t.join();

  const Lines lines = captured_log();
  EXPECT_EQ(lines.size(), 3u * 2 * kToggles);
  for (const std::string& line : lines) {
    unsigned value = 0;
    // sscanf reads the hex value and the three words between the bracket and bars. Each word must
    // agree with the value on the same line, so a line that mixes two states fails.
    char words[3][16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO Status: 0x%4X [%15[^|]|%15[^|]|%15[^]]]", &value, words[0], words[1],
                          words[2]),
              4)
        << line;
    EXPECT_STREQ(words[0], (value & VX_STATUS_RUNNING) ? "RUNNING" : "-") << line;
    EXPECT_STREQ(words[1], (value & VX_STATUS_CONFIGURED) ? "CONFIGURED" : "-") << line;
    EXPECT_STREQ(words[2], (value & VX_STATUS_CONNECTED) ? "CONNECTED" : "-") << line;
  }
  // Each thread ends with a clear, so the word returns to zero.
  EXPECT_EQ(state_.status(), 0u);
}

// Producers queue messages while a consumer fetches: nothing is lost or
// duplicated, every drop is logged, and each producer's order is kept.
TEST_F(CoreStateTest, ConcurrentQueueingLosesOnlyWhatItReports) {
  constexpr int kProducers = 3;
  // The producer number goes in the high 16 bits and the index in the low 16; 3000 fits below
  // 65536.
  constexpr uint32_t kPerProducer = 3000;
  std::atomic<bool> producing{true};
  std::vector<vx_message_t> fetched;
  std::latch start(kProducers + 1);
  std::thread consumer([&] {
    start.arrive_and_wait();
    vx_message_t m;
    // Bounded like the event fetcher; fetched is read only after the join.
    for (long i = 0; producing.load() && i < 100000000; ++i) {
      if (state_.get_message(m) >= 0) fetched.push_back(m);
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (uint32_t i = 0; i < kPerProducer; ++i) state_.send({VX_MESSAGE_ID_ERROR, p << 16 | i});
    });
  }
  for (auto& t : producers) t.join();
  producing = false;
  consumer.join();
  vx_message_t m;
  // The queue holds at most ten messages, so twenty tries empty it.
  for (int i = 0; i < 20 && state_.get_message(m) >= 0; ++i) fetched.push_back(m);

  const Lines lines = captured_log();
  // Only WARN lines for id 1 count as drops, since every message sent here is an error.
  const auto dropped = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "WARN Message queue full. Dropping message with id 1\n";
  });
  // Every message is either fetched or reported dropped, and none is counted twice.
  EXPECT_EQ(fetched.size() + static_cast<size_t>(dropped), size_t{kProducers} * kPerProducer);
  std::map<uint32_t, int64_t> last_per_producer;
  for (const vx_message_t& m : fetched) {
    const uint32_t producer = m.error >> 16;
    const int64_t index = m.error & 0xFFFF;
    // Each producer starts at -1, below any real index. Its messages must arrive in strictly
    // increasing order, with gaps allowed for drops.
    auto [it, fresh] = last_per_producer.try_emplace(producer, -1);
    EXPECT_GT(index, it->second) << "producer " << producer;
    it->second = index;
  }
}

// ---- process-wide operations ---------------------------------------------------------------

// vx_send_error and the host operations work on vx::core(), which logs
// through vx_log.
class ProcessWide : public testing::Test {
 protected:
  // vx::core() is shared by the whole process, so each test leaves it drained, with mask 0, the
  // watchdog off and its pending events fetched. The queue holds ten, so twenty tries are enough.
  void TearDown() override {
    vx_message_t m;
    for (int i = 0; i < 20 && vx_get_message(&m) >= 0; ++i) {
    }
    vx::core().set_event_mask(0);
    vx::core().enable_watchdog(false);
    uint32_t events;
    vx_get_events(&events);
  }
  LogCapture log_;  // vx_log replaced by capture_log, from an empty log
};

TEST_F(ProcessWide, SendErrorQueuesAnErrorMessage) {
  // The message is queued as id 1 with code 4 and raises the MESSAGE event.
  vx_send_error(VX_ERROR_INVALID_PROFINET_MODULE_ID);
  EXPECT_EQ(captured_log(),
            Lines{"INFO vx_send id=1 VX_MESSAGE_ID_ERROR code=4 VX_ERROR_INVALID_PROFINET_MODULE_ID\n"});
  vx_message_t m;
  EXPECT_EQ(vx_get_message(&m), 0);
  EXPECT_EQ(m.id, uint32_t{VX_MESSAGE_ID_ERROR});
  EXPECT_EQ(m.error, uint32_t{VX_ERROR_INVALID_PROFINET_MODULE_ID});
  uint32_t events = 0;
  EXPECT_EQ(vx_get_events(&events), 0);
  EXPECT_EQ(events, uint32_t{VX_EVENT_MESSAGE});
}

TEST_F(ProcessWide, HostOperationsReturnZero) {
  EXPECT_EQ(vx_set_event_mask(0x1F), 0);
  EXPECT_EQ(vx::core().event_mask(), 0x1Fu);
  EXPECT_EQ(vx_enable_watchdog(true), 0);
  EXPECT_TRUE(vx::core().watchdog());
  uint32_t status = 99;
  EXPECT_EQ(vx_get_status(&status), 0);
  EXPECT_EQ(status, vx::core().status());
  // Of the three operations, only enabling the watchdog writes a line.
  EXPECT_EQ(captured_log(), Lines{"INFO Enable watchdog\n"});
}

TEST_F(ProcessWide, ResetOnlyLogs) {
  vx_set_event_mask(0x10);
  vx_send_error(2);
  const uint32_t status = vx::core().status();
  const uint32_t events = vx::core().pending_events();
  clear_captured_log();
  // Reset writes its line and changes nothing else: status, pending events, mask and queue all
  // keep their values.
  vx_core_reset();
  EXPECT_EQ(captured_log(), Lines{"INFO Host reset request\n"});
  EXPECT_EQ(vx::core().status(), status);
  EXPECT_EQ(vx::core().pending_events(), events);
  EXPECT_EQ(vx::core().event_mask(), 0x10u);
  vx_message_t m;
  EXPECT_EQ(vx_get_message(&m), 0) << "the queued message is still there";
}

// ---- interface name ----------------------------------------------------------------------------

TEST(InterfaceName, KeepsAtMost255Characters) {
  std::string long_name(300, 'x');
  // A repeating a-to-z pattern makes the cut-off point visible; only the first 255 characters are
  // kept.
  for (size_t i = 0; i < long_name.size(); ++i) long_name[i] = static_cast<char>('a' + i % 26);
  vx_core_set_interface_name(long_name.c_str());
  EXPECT_EQ(std::strlen(vx_core_interface_name()), 255u);
  EXPECT_EQ(std::string(vx_core_interface_name()), long_name.substr(0, 255));

  // A shorter name afterwards ends right after its last character.
  vx_core_set_interface_name("eth0");
  EXPECT_STREQ(vx_core_interface_name(), "eth0");

  // A name of exactly 255 characters is kept whole.
  const std::string exact(255, 'e');
  vx_core_set_interface_name(exact.c_str());
  EXPECT_EQ(std::string(vx_core_interface_name()), exact);

  vx_core_set_interface_name("");
  EXPECT_STREQ(vx_core_interface_name(), "");
}

}  // namespace
}  // namespace vexa::core_test
