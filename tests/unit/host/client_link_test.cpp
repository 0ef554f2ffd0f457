// What the client does with the frames the core sends, whether a call or
// the reader thread reads them: replies by sequence number, notifications,
// frames to drop, and a connection that goes away under waiting calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "fake_core.h"
#include "host/client.h"
#include "host/raw_frames.h"

namespace vexa::host::test {
namespace {

using namespace std::chrono_literals;

// Answers a ping with its own value, after the frames of `before`.
FakeCore::Responder echo_ping(std::function<Bytes(const Request&)> before = {}) {
  return [before](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    if (!request || request->type != 0 || request->method != 2) return {};
    Bytes out = before ? before(*request) : Bytes{};
    const Bytes reply = reply_frame(2, request->sequence, request->args);
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
  };
}

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.listening());
    core_.set_responder(echo_ping());
    ASSERT_TRUE(client_.connect("127.0.0.1", core_.port(), 5s));
    ASSERT_TRUE(core_.wait_connections(1));
  }

  FakeCore core_;
  Client client_;
};

TEST_F(LinkTest, ReplyFoundPastNotificationAndStrayReply) {
  std::vector<uint32_t> handled;
  client_.set_notification_handler([&](uint32_t sequence) { handled.push_back(sequence); });
  core_.set_responder(echo_ping([](const Request& r) {
    return concat({notification_frame(1), reply_frame(2, r.sequence + 100, le32(99))});
  }));

  EXPECT_EQ(client_.ping(42), 42u);
  ASSERT_TRUE(client_.wait_notifications(1, 5s));
  EXPECT_EQ(handled, std::vector<uint32_t>{1});
  const LinkCounters counters = client_.counters();
  EXPECT_EQ(counters.replies, 1u);
  EXPECT_EQ(counters.unexpected_replies, 1u);
  EXPECT_EQ(counters.notifications, 1u);
  EXPECT_EQ(counters.dropped_frames, 0u);
}

// Replies that carry no result for the waiting call: each is sent just
// before the right reply, and only the right one is taken.
struct StrayReply {
  const char* name;
  std::function<Bytes(const Request&)> frame;
};

void PrintTo(const StrayReply& c, std::ostream* os) { *os << c.name; }

class StrayReplies : public LinkTest, public testing::WithParamInterface<StrayReply> {};

TEST_P(StrayReplies, AreCountedAndSkipped) {
  core_.set_responder(echo_ping(GetParam().frame));
  EXPECT_EQ(client_.ping(7), 7u);
  EXPECT_EQ(client_.counters().unexpected_replies, 1u);
  EXPECT_EQ(client_.counters().replies, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StrayReplies,
    testing::Values(
        StrayReply{"UnknownSequence", [](const Request& r) { return reply_frame(2, r.sequence + 1, le32(1)); }},
        StrayReply{"OtherMethod", [](const Request& r) { return reply_frame(5, r.sequence, le32(1)); }},
        StrayReply{"OtherService", [](const Request& r) { return frame(body(2, 2, 2, r.sequence, le32(1))); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, LateReplyAfterTimeOutIsUnexpected) {
  client_.set_call_timeout(100ms);
  core_.set_responder({});  // the first ping goes unanswered
  EXPECT_FALSE(client_.ping(1).has_value());
  EXPECT_TRUE(client_.connected());
  ASSERT_TRUE(core_.wait_frames(1));  // seen, and left unanswered

  client_.set_call_timeout(5s);
  core_.set_responder(echo_ping([](const Request& r) { return reply_frame(2, r.sequence - 1, le32(1)); }));
  EXPECT_EQ(client_.ping(2), 2u);
  EXPECT_EQ(client_.counters().unexpected_replies, 1u);
}

TEST_F(LinkTest, NotificationsAreCountedAndHandledInOrder) {
  std::mutex mutex;
  std::vector<uint32_t> handled;
  client_.set_notification_handler([&](uint32_t sequence) {
    std::lock_guard lock(mutex);
    handled.push_back(sequence);
  });
  ASSERT_TRUE(core_.send(concat({notification_frame(1), notification_frame(2), notification_frame(0x01000000)})));

  ASSERT_TRUE(client_.wait_notifications(3, 5s));
  EXPECT_EQ(client_.notification_count(), 3u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, (std::vector<uint32_t>{1, 2, 0x01000000}));
  }
  EXPECT_FALSE(client_.wait_notifications(4, 50ms));
  EXPECT_EQ(client_.counters().dropped_frames, 0u);
}

TEST_F(LinkTest, NotificationsAreCountedWithoutHandler) {
  ASSERT_TRUE(core_.send(notification_frame(9)));
  EXPECT_TRUE(client_.wait_notifications(1, 5s));
}

// A notification written right behind a reply is read by the call into the
// stream's read-ahead buffer, whole or in part; nothing else comes after
// it, so only the link itself can get the background thread to handle it.
TEST_F(LinkTest, NotificationBehindAReplyIsHandledWithNothingAfterIt) {
  core_.set_responder([](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    if (!request || request->type != 0 || request->method != 2) return {};
    return concat({reply_frame(2, request->sequence, request->args), notification_frame(request->sequence)});
  });
  for (uint32_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(client_.ping(i), i);
    ASSERT_TRUE(client_.wait_notifications(i, 5s)) << "notification " << i;
  }
  EXPECT_EQ(client_.counters().dropped_frames, 0u);
}

TEST_F(LinkTest, NotificationSplitBehindAReplyIsHandledOnceTheRestComes) {
  const Bytes notification = notification_frame(7);
  const size_t split = 5;
  core_.set_responder([notification, split](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    if (!request || request->type != 0 || request->method != 2) return {};
    Bytes out = reply_frame(2, request->sequence, request->args);
    out.insert(out.end(), notification.begin(), notification.begin() + split);
    return out;
  });
  for (uint64_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(client_.ping(3), 3u);
    ASSERT_TRUE(core_.send(std::span(notification).subspan(split)));
    ASSERT_TRUE(client_.wait_notifications(i, 5s)) << "notification " << i;
  }
  EXPECT_EQ(client_.counters().dropped_frames, 0u);
}

TEST_F(LinkTest, ThrowingHandlerDoesNotEndTheConnection) {
  client_.set_notification_handler([](uint32_t) { throw std::runtime_error("handler"); });
  ASSERT_TRUE(core_.send(notification_frame(1)));
  ASSERT_TRUE(client_.wait_notifications(1, 5s));
  EXPECT_EQ(client_.ping(3), 3u);
}

// Frames that are neither a reply nor a notification. Each is sent ahead of a
// ping's reply, so by the time the ping returns it has been dealt with.
struct DroppedFrame {
  const char* name;
  Bytes frame;
  uint64_t dropped;
  uint64_t crc_errors;
};

void PrintTo(const DroppedFrame& c, std::ostream* os) { *os << c.name; }

class DroppedFrames : public LinkTest, public testing::WithParamInterface<DroppedFrame> {};

TEST_P(DroppedFrames, AreCountedAndLeaveTheLinkUp) {
  bool handled = false;
  client_.set_notification_handler([&](uint32_t) { handled = true; });
  const Bytes stray = GetParam().frame;
  core_.set_responder(echo_ping([stray](const Request&) { return stray; }));

  EXPECT_EQ(client_.ping(11), 11u);
  const LinkCounters counters = client_.counters();
  EXPECT_EQ(counters.dropped_frames, GetParam().dropped);
  EXPECT_EQ(counters.crc_errors, GetParam().crc_errors);
  EXPECT_EQ(counters.notifications, 0u);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(client_.connected());
}

Bytes with_bad_crc(Bytes f) {
  f[2] ^= 0x01;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DroppedFrames,
    testing::Values(DroppedFrame{"NotificationType", frame(body(3, 2, 1, 1)), 1, 0},
                    DroppedFrame{"HostServiceOtherMethod", frame(body(1, 2, 2, 1)), 1, 0},
                    DroppedFrame{"CoreServiceOneway", frame(body(1, 1, 1, 1)), 1, 0},
                    DroppedFrame{"InvocationOfHostService", frame(body(0, 2, 1, 1)), 1, 0},
                    DroppedFrame{"CodecVersionTwo", frame(body(1, 2, 1, 1, {}, 2)), 1, 0},
                    DroppedFrame{"HeaderCutShort", frame({0x01, 0x01, 0x02, 0x01}), 1, 0},
                    DroppedFrame{"NotificationWithBadCrc", with_bad_crc(notification_frame(1)), 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, FrameLengthOutOfRangeEndsTheConnection) {
  size_t connections = 1;
  for (const uint16_t length : {uint16_t{0}, uint16_t{1025}}) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(client_.reconnect());
    ASSERT_TRUE(core_.wait_connections(++connections));
    ASSERT_TRUE(client_.connected());
    ASSERT_TRUE(core_.send(concat({le16(length), le16(0)})));
    EXPECT_TRUE(eventually([&] { return !client_.connected(); }));
    EXPECT_FALSE(client_.ping(1).has_value());
  }
}

TEST_F(LinkTest, WaitingCallsFailAtOnceWhenTheCoreCloses) {
  constexpr int kCallers = 4;
  constexpr auto kLongTimeout = 20s;
  client_.set_call_timeout(kLongTimeout);
  core_.set_responder({});  // never answers

  std::vector<std::future<std::optional<uint32_t>>> calls;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return client_.ping(static_cast<uint32_t>(i)); }));
  }
  ASSERT_TRUE(core_.wait_frames(kCallers));
  core_.drop_connection();
  for (auto& call : calls) EXPECT_FALSE(call.get().has_value());
  // None of them sat out its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongTimeout);
  EXPECT_FALSE(client_.connected());
  EXPECT_FALSE(client_.ping(1).has_value());
  EXPECT_FALSE(client_.core_reset());
  EXPECT_FALSE(client_.wait_notifications(1, kLongTimeout));  // down: no waiting
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongTimeout);
}

TEST_F(LinkTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kCallsEach = 25;
  core_.set_reverse_batches(true);
  client_.set_call_timeout(10s);

  std::atomic<uint32_t> wrong{0};
  std::atomic<uint32_t> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kCallsEach; ++i) {
        const uint32_t value = (t << 16) | i;
        const auto reply = client_.ping(value);
        if (!reply) {
          ++failed;
        } else if (*reply != value) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(client_.counters().replies, kThreads * kCallsEach);
  EXPECT_EQ(client_.counters().unexpected_replies, 0u);

  // Every request went out whole and with a sequence number of its own.
  const auto frames = core_.frames();
  std::set<uint32_t> sequences;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.crc_ok);
    sequences.insert(parse_body(f.body).value_or(Request{}).sequence);
  }
  EXPECT_EQ(sequences.size(), kThreads * kCallsEach);
}

TEST_F(LinkTest, NotificationsAndRepliesInterleaveUnderLoad) {
  constexpr uint32_t kCalls = 50;
  std::atomic<uint32_t> handled{0};
  client_.set_notification_handler([&](uint32_t) { ++handled; });
  core_.set_responder(echo_ping([](const Request& r) { return notification_frame(r.sequence); }));
  std::thread pusher([&] {
    for (uint32_t i = 0; i < kCalls; ++i) {
      if (!core_.send(notification_frame(1000 + i))) break;
    }
  });
  for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(client_.ping(i), i);
  pusher.join();
  EXPECT_TRUE(client_.wait_notifications(2 * kCalls, 5s));
  EXPECT_EQ(handled.load(), 2 * kCalls);
}

// Calls read the connection themselves, each until its own reply has come.
// Three calls are made at once; the core answers none of them until it has
// all three requests and then writes the frames of the case in one go, so
// that one read usually brings several of them: whichever call reads hands
// the others their replies (or the token, with frames still in the read
// buffer), and notifications it meets go to the handler on the reader
// thread, in order.
struct Notify {
  uint32_t sequence;
};
struct ReplyTo {
  size_t request;  // in the order the requests arrived
};
using ScriptItem = std::variant<Notify, ReplyTo>;

struct SharedReads {
  const char* name;
  std::vector<ScriptItem> script;
};

void PrintTo(const SharedReads& c, std::ostream* os) { *os << c.name; }

class CallersReadForEachOther : public LinkTest, public testing::WithParamInterface<SharedReads> {};

TEST_P(CallersReadForEachOther, EveryCallGetsItsReplyAndTheHandlerSeesEveryNotification) {
  constexpr size_t kCallers = 3;
  const auto& script = GetParam().script;
  std::vector<uint32_t> notifications;
  for (const auto& item : script) {
    if (const auto* n = std::get_if<Notify>(&item)) notifications.push_back(n->sequence);
  }

  auto requests = std::make_shared<std::vector<Request>>();
  core_.set_responder([requests, script](const ReceivedFrame& f) -> Bytes {
    const auto request = parse_body(f.body);
    if (!request) return {};
    requests->push_back(*request);
    if (requests->size() < kCallers) return {};
    Bytes out;
    for (const auto& item : script) {
      Bytes next;
      if (const auto* n = std::get_if<Notify>(&item)) {
        next = notification_frame(n->sequence);
      } else {
        const Request& r = (*requests)[std::get<ReplyTo>(item).request];
        next = reply_frame(2, r.sequence, r.args);
      }
      out.insert(out.end(), next.begin(), next.end());
    }
    return out;
  });

  std::mutex mutex;
  std::vector<uint32_t> handled;
  std::vector<std::thread::id> handler_threads;
  client_.set_notification_handler([&](uint32_t sequence) {
    std::lock_guard lock(mutex);
    handled.push_back(sequence);
    handler_threads.push_back(std::this_thread::get_id());
  });
  client_.set_call_timeout(10s);

  std::vector<std::thread::id> caller_threads(kCallers);
  std::vector<std::optional<uint32_t>> results(kCallers);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      caller_threads[i] = std::this_thread::get_id();
      results[i] = client_.ping(static_cast<uint32_t>(0xC0DE00 + i));
    });
  }
  for (auto& caller : callers) caller.join();

  for (size_t i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], 0xC0DE00 + i) << "caller " << i;
  ASSERT_TRUE(client_.wait_notifications(notifications.size(), 5s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, notifications);
    for (const auto& id : handler_threads) {
      EXPECT_NE(id, std::this_thread::get_id());
      EXPECT_EQ(std::count(caller_threads.begin(), caller_threads.end(), id), 0) << "handler ran on a caller";
    }
  }
  const LinkCounters counters = client_.counters();
  EXPECT_EQ(counters.replies, kCallers);
  EXPECT_EQ(counters.unexpected_replies, 0u);
  EXPECT_EQ(counters.notifications, notifications.size());
  EXPECT_EQ(counters.dropped_frames, 0u);
  EXPECT_TRUE(client_.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CallersReadForEachOther,
    testing::Values(
        SharedReads{"RepliesInCallOrder", {ReplyTo{0}, ReplyTo{1}, ReplyTo{2}}},
        SharedReads{"RepliesReversed", {ReplyTo{2}, ReplyTo{1}, ReplyTo{0}}},
        SharedReads{"NotificationsBetweenReplies",
                    {Notify{1}, ReplyTo{1}, Notify{2}, ReplyTo{2}, Notify{3}, ReplyTo{0}, Notify{4}}},
        // Left in the read buffer once every call has its reply: the reader
        // thread must be woken for them, the socket has nothing more to say.
        SharedReads{"NotificationsAfterTheLastReply", {ReplyTo{0}, ReplyTo{1}, ReplyTo{2}, Notify{7}, Notify{8}}},
        SharedReads{"NotificationsFirst", {Notify{5}, Notify{6}, ReplyTo{2}, ReplyTo{0}, ReplyTo{1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler may take its time: calls read their replies themselves and do
// not wait for it. Notifications that come meanwhile are handled after it,
// in order.
TEST_F(LinkTest, SlowHandlerDoesNotHoldUpCalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<uint32_t> handled;
  client_.set_notification_handler([&, released](uint32_t sequence) {
    if (sequence == 1) released.wait_for(20s);
    std::lock_guard lock(mutex);
    handled.push_back(sequence);
  });
  core_.set_responder(echo_ping([](const Request& r) { return notification_frame(r.sequence); }));
  client_.set_call_timeout(5s);
  client_.set_next_sequence(1);

  EXPECT_EQ(client_.ping(10), 10u);  // notification 1 comes first; its handler blocks
  EXPECT_EQ(client_.ping(20), 20u);  // notification 2
  EXPECT_EQ(client_.notification_count(), 0u);
  release.set_value();
  ASSERT_TRUE(client_.wait_notifications(2, 5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<uint32_t>{1, 2}));
}

// A call that gives up while it holds the read token hands the token to a
// call still waiting, which then reads its own reply when it comes.
TEST_F(LinkTest, TokenPassesOnWhenTheReadingCallTimesOut) {
  core_.set_responder({});  // the test answers by hand
  client_.set_call_timeout(200ms);
  auto first = std::async(std::launch::async, [this] { return client_.ping(1); });
  ASSERT_TRUE(core_.wait_frames(1));
  client_.set_call_timeout(10s);
  auto second = std::async(std::launch::async, [this] { return client_.ping(2); });
  ASSERT_TRUE(core_.wait_frames(2));

  EXPECT_FALSE(first.get().has_value());
  const auto request = parse_body(core_.frames()[1].body);
  ASSERT_TRUE(request);
  ASSERT_TRUE(core_.send(reply_frame(2, request->sequence, request->args)));
  EXPECT_EQ(second.get(), 2u);
  EXPECT_EQ(client_.counters().replies, 1u);
}

TEST_F(LinkTest, SendRawWritesBytesAsGiven) {
  const Bytes ping9 = build_frame(build_message(vx::rpc::MessageType::kInvocation, 1, 2, 9, le32(77)));
  // Written in two pieces: the core sees one frame.
  ASSERT_TRUE(client_.send_raw(std::span(ping9).first(5)));
  ASSERT_TRUE(client_.send_raw(std::span(ping9).subspan(5)));
  ASSERT_TRUE(core_.wait_frames(1));
  EXPECT_EQ(core_.frames()[0].raw, ping9);
  // Its reply finds no waiting call.
  EXPECT_TRUE(eventually([&] { return client_.counters().unexpected_replies == 1; }));
  EXPECT_TRUE(client_.connected());
}

TEST_F(LinkTest, HandlerMayOnlyMakeOnewayCalls) {
  std::promise<std::pair<bool, bool>> outcome;
  client_.set_notification_handler([&](uint32_t) {
    const bool two_way = client_.ping(1).has_value();  // refused at once on this thread
    const bool connect = client_.reconnect();          // refused as well
    client_.set_inputs(Bytes{0xAB});
    outcome.set_value({two_way, connect});
  });
  ASSERT_TRUE(core_.send(notification_frame(1)));
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(false, false));
  ASSERT_TRUE(core_.wait_frames(1));
  const auto request = parse_body(core_.frames()[0].body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, 17);
  EXPECT_TRUE(client_.connected());
  EXPECT_EQ(core_.connections(), 1u);
}

TEST_F(LinkTest, HandlerMayDisconnect) {
  client_.set_notification_handler([&](uint32_t) { client_.disconnect(); });
  ASSERT_TRUE(core_.send(notification_frame(1)));
  EXPECT_TRUE(eventually([&] { return !client_.connected(); }));
  EXPECT_TRUE(core_.wait_connection_closed());
}

}  // namespace
}  // namespace vexa::host::test
