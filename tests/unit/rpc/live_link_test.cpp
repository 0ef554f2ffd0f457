// The whole host link in one process, over a real loopback connection: the
// TCP transport, the arbitrator, the server with the core service, and the
// client that notifies the host, installed on the process-wide core state.
// A serving thread answers requests while other threads raise events and
// send notifications; the test plays the host and checks every frame it gets.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>

#include "core/vx_core.h"
#include "rpc/arbitrator.h"
#include "rpc/client.h"
#include "app/core_service.h"
#include "rpc/host_notify.h"
#include "rpc/server.h"
#include "rpc/tcp_transport.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::Status;

std::atomic<int> g_notifier_calls{0};
std::atomic<int> g_client_failures{0};

// Installed as the core state's notifier: counts the transitions that the
// state reports, then notifies the host through the installed client.
void counting_notifier() {
  g_notifier_calls.fetch_add(1);
  vx_notify_events();
}

void count_failures(Status status, uint32_t) {
  if (status != vx::rpc::kSuccess) g_client_failures.fetch_add(1);
}

void reset_core_state() {
  vx::CoreState& core = vx::core();
  core.set_notifier(nullptr);
  core.set_event_mask(0);
  vx_message_t message;
  for (int i = 0; i < 20 && core.get_message(message) >= 0; ++i) {
  }
  core.take_events();
}

// The test's side of the connection: sends requests, reads frames, checks
// each one, and sorts replies from notifications.
class Host {
 public:
  explicit Host(int fd) : fd_(fd) {}

  bool send(const Bytes& request_body) { return write_fd(fd_.get(), frame(request_body)); }
  bool send_many(const std::vector<Bytes>& bodies) {
    Bytes all;
    for (const Bytes& b : bodies) {
      const Bytes f = frame(b);
      all.insert(all.end(), f.begin(), f.end());
    }
    return write_fd(fd_.get(), all);
  }

  // Reads frames until the next reply; notifications on the way are
  // recorded. nullopt (with error()) on any malformed or unexpected frame.
  std::optional<Bytes> next_reply() {
    for (int frames = 0; frames < 100000; ++frames) {
      auto b = read_frame(fd_.get(), &error_);
      if (!b) return std::nullopt;
      const auto h = parse_header(*b);
      if (!h || h->version != 1) {
        error_ = "frame without a valid header";
        return std::nullopt;
      }
      if (h->type == 1 && h->service == 2 && h->method == 1) {
        if (*b != notification(h->sequence)) {
          error_ = "notification with extra bytes";
          return std::nullopt;
        }
        ++notifications_[h->sequence];
        ++notification_count_;
        continue;
      }
      if (h->type == 2 && h->service == 1) return b;
      error_ = "unexpected frame type " + std::to_string(h->type);
      return std::nullopt;
    }
    error_ = "no reply within 100000 frames";
    return std::nullopt;
  }

  // Reads until `count` notifications have arrived in total (no reply may
  // come in between).
  bool wait_notifications(size_t count) {
    while (notification_count_ < count) {
      auto b = read_frame(fd_.get(), &error_);
      if (!b) return false;
      if (*b != notification(parse_header(*b) ? parse_header(*b)->sequence : 0)) {
        error_ = "a frame other than a notification";
        return false;
      }
      ++notifications_[parse_header(*b)->sequence];
      ++notification_count_;
    }
    return true;
  }

  size_t notification_count() const { return notification_count_; }
  // Every sequence number 1..n seen exactly once.
  bool sequences_are_one_to(size_t n) const {
    if (notifications_.size() != n) return false;
    uint32_t expected = 1;
    for (const auto& [sequence, times] : notifications_) {
      if (sequence != expected++ || times != 1) return false;
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  Fd fd_;
  std::map<uint32_t, int> notifications_;
  size_t notification_count_ = 0;
  std::string error_;
};

class LiveLink : public testing::Test {
 protected:
  void SetUp() override {
    reset_core_state();
    g_notifier_calls = 0;
    g_client_failures = 0;

    transport_ = std::make_unique<vx::rpc::TcpTransport>("0.0.0.0", 0);
    transport_->open();
    port_ = transport_->wait_listening(5000);
    ASSERT_NE(port_, 0);
    arbitrator_ = std::make_unique<vx::rpc::TransportArbitrator>(*transport_);
    server_ = std::make_unique<vx::rpc::SimpleServer>(*arbitrator_, server_buffers_);
    server_->add_service(&service_);
    client_ = std::make_shared<vx::rpc::ArbitratedClient>(*arbitrator_);
    client_->set_error_handler(count_failures);
    vx::rpc::set_host_client(client_);
    vx::core().set_notifier(counting_notifier);

    server_thread_ = std::make_unique<Worker>([this] {
      for (int i = 0; i < 1000000; ++i) {
        const Status status = server_->serve_one();
        if (status == vx::rpc::kConnectionFailure) break;  // the transport was stopped
        if (status != vx::rpc::kSuccess) serve_errors_.fetch_add(1);
      }
    });
  }

  void TearDown() override {
    vx::core().set_notifier(nullptr);
    vx::rpc::set_host_client(nullptr);
    if (transport_) transport_->close(true);
    server_thread_.reset();  // waits (bounded) for the serving thread
    reset_core_state();
  }

  std::unique_ptr<Host> connect_host() {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    return std::make_unique<Host>(fd);
  }

  std::unique_ptr<vx::rpc::TcpTransport> transport_;
  uint16_t port_ = 0;
  std::unique_ptr<vx::rpc::TransportArbitrator> arbitrator_;
  vx::rpc::MessageBufferFactory server_buffers_;
  vx::rpc::VexaCoreService service_;
  std::unique_ptr<vx::rpc::SimpleServer> server_;
  std::shared_ptr<vx::rpc::ArbitratedClient> client_;
  std::atomic<int> serve_errors_{0};
  std::unique_ptr<Worker> server_thread_;
  // Last: replaces vx_log after the other members are built and restores it
  // before they are destroyed.
  LogCapture log_;
};

// Rounds of: four threads raising their own event bit many times at once,
// while the host sends back-to-back pings; then the host fetches the events.
// Three of the four bits are enabled, so every round has exactly three
// transitions of an enabled event, and therefore three notifications.
TEST_F(LiveLink, PingsAndEventNotificationsShareTheConnection) {
  constexpr int kRounds = 20;
  constexpr int kRaisesPerThread = 200;
  constexpr int kPingsPerRound = 20;
  constexpr uint32_t kBits[] = {VX_EVENT_NEW_OUTPUTS, VX_EVENT_INPUTS_REQUESTED, VX_EVENT_PARAM_WRITTEN, 0x40};
  constexpr uint32_t kMask = VX_EVENT_NEW_OUTPUTS | VX_EVENT_INPUTS_REQUESTED | VX_EVENT_PARAM_WRITTEN;
  constexpr uint32_t kAllBits = kMask | 0x40;
  constexpr int kEnabledPerRound = 3;

  auto host = connect_host();
  uint32_t sequence = 0;
  ASSERT_TRUE(host->send(request(3, ++sequence, le32(kMask))));
  auto r = host->next_reply();
  ASSERT_TRUE(r) << host->error();
  ASSERT_EQ(*r, reply(3, sequence, le32(0)));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::latch start(5);
    std::vector<std::unique_ptr<Worker>> raisers;
    for (uint32_t bit : kBits) {
      raisers.push_back(std::make_unique<Worker>([bit, &start] {
        start.arrive_and_wait();
        for (int i = 0; i < kRaisesPerThread; ++i) vx_core_raise_event(bit);
      }));
    }

    std::vector<Bytes> pings;
    std::vector<Bytes> expected;
    for (int i = 0; i < kPingsPerRound; ++i) {
      const uint32_t value = static_cast<uint32_t>(round * 1000 + i);
      pings.push_back(request(2, ++sequence, le32(value)));
      expected.push_back(reply(2, sequence, le32(value)));
    }
    start.arrive_and_wait();
    ASSERT_TRUE(host->send_many(pings));
    for (int i = 0; i < kPingsPerRound; ++i) {
      auto got = host->next_reply();
      ASSERT_TRUE(got) << host->error();
      ASSERT_EQ(*got, expected[static_cast<size_t>(i)]) << "ping #" << i;
    }
    for (auto& raiser : raisers) ASSERT_TRUE(raiser->wait());

    // Every notification of this round was sent before the raisers ended, so
    // all of them arrive before the reply to this request.
    ASSERT_TRUE(host->send(request(4, ++sequence)));
    auto events = host->next_reply();
    ASSERT_TRUE(events) << host->error();
    EXPECT_EQ(*events, reply(4, sequence, cat({le32(kAllBits), le32(0)})));
    ASSERT_EQ(host->notification_count(), static_cast<size_t>(kEnabledPerRound * (round + 1)));
  }

  EXPECT_EQ(g_notifier_calls.load(), kEnabledPerRound * kRounds);
  EXPECT_TRUE(host->sequences_are_one_to(static_cast<size_t>(kEnabledPerRound * kRounds)));
  EXPECT_EQ(g_client_failures.load(), 0);
  EXPECT_EQ(serve_errors_.load(), 0);
}

// Many notifications from several threads at once, while the host pings:
// frames never interleave, and every notification arrives once.
TEST_F(LiveLink, NotificationsNeverSplitReplies) {
  constexpr int kThreads = 4;
  constexpr int kNotificationsPerThread = 250;
  constexpr int kPings = 200;
  constexpr int kBatch = 20;

  auto host = connect_host();
  uint32_t sequence = 0;
  // Make sure the connection is the transport's current one before any
  // notification is sent.
  ASSERT_TRUE(host->send(request(2, ++sequence, le32(1))));
  auto first = host->next_reply();
  ASSERT_TRUE(first) << host->error();

  std::latch start(kThreads + 1);
  std::vector<std::unique_ptr<Worker>> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.push_back(std::make_unique<Worker>([&start] {
      start.arrive_and_wait();
      for (int i = 0; i < kNotificationsPerThread; ++i) vx_notify_events();
    }));
  }
  start.arrive_and_wait();
  for (int sent = 0; sent < kPings; sent += kBatch) {
    std::vector<Bytes> pings;
    std::vector<Bytes> expected;
    for (int i = 0; i < kBatch; ++i) {
      const uint32_t value = 0xA0000000u + static_cast<uint32_t>(sent + i);
      pings.push_back(request(2, ++sequence, le32(value)));
      expected.push_back(reply(2, sequence, le32(value)));
    }
    ASSERT_TRUE(host->send_many(pings));
    for (const Bytes& e : expected) {
      auto got = host->next_reply();
      ASSERT_TRUE(got) << host->error();
      ASSERT_EQ(*got, e);
    }
  }
  for (auto& sender : senders) ASSERT_TRUE(sender->wait());
  const size_t total = kThreads * kNotificationsPerThread;
  ASSERT_TRUE(host->wait_notifications(total)) << host->error();
  EXPECT_EQ(host->notification_count(), total);
  EXPECT_TRUE(host->sequences_are_one_to(total));
  EXPECT_EQ(g_client_failures.load(), 0);
  EXPECT_EQ(serve_errors_.load(), 0);
}

// Queued messages with the message event enabled, through the wire: one
// notification per transition, none while the event is still pending.
TEST_F(LiveLink, MessageEventNotifiesOncePerFetch) {
  auto host = connect_host();
  ASSERT_TRUE(host->send(request(3, 1, le32(VX_EVENT_MESSAGE))));
  ASSERT_TRUE(host->next_reply()) << host->error();

  vx_send_error(VX_ERROR_PARAMETER_WRITE);
  vx_send_error(VX_ERROR_PARAMETER_READ);  // the event is still pending: no notification
  ASSERT_TRUE(host->send(request(4, 2)));
  auto events = host->next_reply();
  ASSERT_TRUE(events) << host->error();
  EXPECT_EQ(*events, reply(4, 2, cat({le32(VX_EVENT_MESSAGE), le32(0)})));
  EXPECT_EQ(host->notification_count(), 1u);

  vx_send_error(VX_ERROR_PARAMETER_WRITE);
  ASSERT_TRUE(host->send(request(6, 3)));
  auto message = host->next_reply();
  ASSERT_TRUE(message) << host->error();
  EXPECT_EQ(*message, reply(6, 3, cat({le32(VX_MESSAGE_ID_ERROR), le32(VX_ERROR_PARAMETER_WRITE), le32(2)})));
  EXPECT_EQ(host->notification_count(), 2u);
  EXPECT_TRUE(host->sequences_are_one_to(2));
}

}  // namespace
}  // namespace vexa::rpc_test
