// The TCP server transport over real loopback connections: waiting for a
// host, frames that end or keep the connection, hosts that go away or are
// replaced, stopping, the accept thread and its log lines. Every socket of
// the test has time limits and every thread is waited for with a limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rpc/tcp_transport.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::MessageBuffer;
using vx::rpc::Status;
using vx::rpc::TcpTransport;

// kPing and kPing2 differ in both sequence and value, so a test can tell which host's frame was
// read.
const Status kOk = vx::rpc::kSuccess;
const Bytes kPing = request(2, 7, le32(5));
const Bytes kPing2 = request(2, 8, le32(6));

// One receive running on its own thread.
class AsyncReceive {
 public:
  // The worker lambda captures this, so the object must stay at one address while the thread runs;
  // Tcp keeps each one behind a unique_ptr for that.
  explicit AsyncReceive(TcpTransport& transport)
      : worker_([this, &transport] {
          MessageBuffer buffer;
          status_ = transport.receive(buffer);
          body_.assign(buffer.bytes().begin(), buffer.bytes().end());
        }) {}
  // false means the limit passed and the receive is still blocked; several tests use a short limit
  // to show that a receive is waiting.
  bool wait(std::chrono::milliseconds limit = 5000ms) { return worker_.wait(limit); }
  Status status() const { return status_; }
  const Bytes& body() const { return body_; }

 private:
  // 0xFFFF is what status() reports if the receive never wrote its result.
  Status status_ = 0xFFFF;
  Bytes body_;
  // Members are built in declaration order, so status_ and body_ exist before the thread that
  // writes them starts.
  Worker worker_;  // last: starts once the results above exist
};

class Tcp : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port. wait_listening returns the bound port, or 0 if
  // nothing listens within the limit.
  void SetUp() override {
    transport_ = std::make_unique<TcpTransport>("0.0.0.0", 0);
    ASSERT_EQ(transport_->open(), kOk);
    port_ = transport_->wait_listening(5000);
    ASSERT_NE(port_, 0);
  }
  // Stops the transport before the receives are waited for, so that none of
  // them can stay blocked.
  void TearDown() override {
    // close(true) also shuts the listener, which makes any receive still waiting for a host return
    // (see StoppingWakesAReceiveThatWaitsForAConnection).
    transport_->close(true);
    receives_.clear();
  }

  // emplace_back returns a reference to the new unique_ptr. The pointed-to object does not move
  // when the vector grows, so the reference handed out stays valid.
  AsyncReceive& start_receive() { return *receives_.emplace_back(std::make_unique<AsyncReceive>(*transport_)); }

  // Receives one frame on this thread; the connection must exist already or
  // arrive within the worker's limit.
  std::pair<Status, Bytes> receive_now() {
    // On timeout the pair is (0xFFFF, empty), which compares unequal to any expected (kOk, body)
    // pair instead of blocking the test.
    AsyncReceive& r = start_receive();
    if (!r.wait()) return {0xFFFF, {}};
    return {r.status(), r.body()};
  }

  Fd connect_host() {
    Fd host(connect_loopback(port_));
    EXPECT_GE(host.get(), 0) << "cannot connect to port " << port_;
    return host;
  }

  // A host that the transport has taken as its current connection. Only
  // meaningful while the transport has no connection yet.
  Fd connected_host() {
    // connect() can return before the transport has accepted the connection, so this waits until
    // has_connection is true. Callers can then rely on the host being current before they write.
    EXPECT_FALSE(transport_->has_connection()) << "an earlier connection is still current";
    Fd host = connect_host();
    EXPECT_TRUE(eventually([&] { return transport_->has_connection(); })) << "connection not accepted";
    return host;
  }

  std::unique_ptr<TcpTransport> transport_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<AsyncReceive>> receives_;
};

TEST_F(Tcp, ReceiveWaitsForAConnection) {
  AsyncReceive& r = start_receive();
  EXPECT_FALSE(r.wait(100ms)) << "no host is connected, the receive must wait";
  Fd host = connect_host();
  ASSERT_TRUE(write_fd(host.get(), frame(kPing)));
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status(), kOk);
  EXPECT_EQ(r.body(), kPing);
}

TEST_F(Tcp, RepliesReachTheHostAsFrames) {
  Fd host = connected_host();
  ASSERT_TRUE(write_fd(host.get(), frame(kPing)));
  ASSERT_EQ(receive_now(), std::make_pair(kOk, kPing));
  const Bytes answer = reply(2, 7, le32(5));
  ASSERT_EQ(transport_->send(answer), kOk);
  std::string error;
  EXPECT_EQ(read_frame(host.get(), &error), answer) << error;
}

// Both a length of 0 and a length of 1025 end the connection, even though the 1025-byte frame
// carries a correct CRC. The trace rebuilds the little-endian length field, e.g. bytes 0x01, 0x04
// give 1025.
TEST_F(Tcp, BadLengthEndsTheConnectionAndTheNextHostIsServed) {
  const Bytes too_long(1025, 0x11);
  const Bytes bad_frames[] = {raw_frame(0, 0, text("abcd")), raw_frame(1025, crc16_bitwise(too_long), too_long)};
  for (const Bytes& bad : bad_frames) {
    SCOPED_TRACE(testing::Message() << "length field " << int{bad[0] | bad[1] << 8});
    Fd host = connected_host();
    ASSERT_TRUE(write_fd(host.get(), bad));
    EXPECT_EQ(receive_now().first, vx::rpc::kReceiveFailed);
    EXPECT_TRUE(peer_closed(host.get())) << "the host must see its connection end";
    EXPECT_TRUE(eventually([&] { return !transport_->has_connection(); }));
    EXPECT_EQ(transport_->send(reply(2, 7, le32(5))), vx::rpc::kConnectionFailure);

    Fd next = connect_host();
    ASSERT_TRUE(write_fd(next.get(), frame(kPing2)));
    EXPECT_EQ(receive_now(), std::make_pair(kOk, kPing2));

    // Leave no connection behind for the next round.
    next.reset();
    // Closing next makes the transport drop it, so connected_host in the next round finds no
    // current connection.
    EXPECT_EQ(receive_now().first, vx::rpc::kConnectionClosed);
  }
}

// Flipping the CRC's top bit fails only the check. The frame's length was valid, so the whole bad
// frame is consumed and the next frame is read intact on the same connection.
TEST_F(Tcp, BadCrcKeepsTheConnection) {
  Fd host = connected_host();
  const Bytes bad = raw_frame(static_cast<uint16_t>(kPing.size()), crc16_bitwise(kPing) ^ 0x8000, kPing);
  ASSERT_TRUE(write_fd(host.get(), cat({bad, frame(kPing2)})));
  EXPECT_EQ(receive_now().first, vx::rpc::kCrcCheckFailed);
  EXPECT_EQ(receive_now(), std::make_pair(kOk, kPing2));
  EXPECT_TRUE(transport_->has_connection());
  const Bytes answer = reply(2, 8, le32(6));
  ASSERT_EQ(transport_->send(answer), kOk);
  std::string error;
  EXPECT_EQ(read_frame(host.get(), &error), answer) << error;
}

// The scope ends r's host before the second half, so only one host is connected at any time.
TEST_F(Tcp, PeerCloseIsReportedThenANewHostIsServed) {
  {
    Fd host = connected_host();
    AsyncReceive& r = start_receive();
    EXPECT_FALSE(r.wait(50ms));
    host.reset();  // the host closes
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.status(), vx::rpc::kConnectionClosed);
  }
  EXPECT_TRUE(eventually([&] { return !transport_->has_connection(); }));
  EXPECT_EQ(transport_->send(reply(2, 7, le32(5))), vx::rpc::kConnectionFailure);

  // The next receive waits for the next host.
  AsyncReceive& r = start_receive();
  EXPECT_FALSE(r.wait(50ms));
  Fd next = connect_host();
  ASSERT_TRUE(write_fd(next.get(), frame(kPing2)));
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status(), kOk);
  EXPECT_EQ(r.body(), kPing2);
}

// The host closes after 7 bytes of the frame: a frame cut short counts as a closed connection, not
// as a frame.
TEST_F(Tcp, PeerCloseInsideAFrameIsReported) {
  Fd host = connected_host();
  const Bytes whole = frame(kPing);
  ASSERT_TRUE(write_fd(host.get(), Bytes(whole.begin(), whole.begin() + 7)));
  host.reset();
  EXPECT_EQ(receive_now().first, vx::rpc::kConnectionClosed);
}

// The second connect replaces the first even though the first host's frame is still unread; that
// frame and anything written after the replacement are never delivered.
TEST_F(Tcp, SecondHostReplacesTheFirst) {
  Fd first = connected_host();
  // A frame of the first host that nobody has read yet.
  ASSERT_TRUE(write_fd(first.get(), frame(kPing)));

  Fd second = connect_host();
  EXPECT_TRUE(peer_closed(first.get())) << "the replaced connection must be shut down";

  AsyncReceive& r = start_receive();
  EXPECT_FALSE(r.wait(50ms)) << "the first host's frame must not be read";
  // The result is ignored on purpose: the first connection is already shut down, so this write may
  // fail or go nowhere.
  write_fd(first.get(), frame(request(2, 99, le32(99))));  // may fail: the connection is gone
  ASSERT_TRUE(write_fd(second.get(), frame(kPing2)));
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status(), kOk);
  EXPECT_EQ(r.body(), kPing2);

  const Bytes answer = reply(2, 8, le32(6));
  ASSERT_EQ(transport_->send(answer), kOk);
  std::string error;
  EXPECT_EQ(read_frame(second.get(), &error), answer) << error;
}

TEST_F(Tcp, SecondHostWakesAReceiveBlockedOnTheFirst) {
  Fd first = connected_host();
  AsyncReceive& blocked = start_receive();
  EXPECT_FALSE(blocked.wait(50ms));
  Fd second = connect_host();
  ASSERT_TRUE(blocked.wait()) << "a receive on the replaced connection must end";
  // Only a non-success status is required here; which failure ends the replaced receive is not
  // fixed.
  EXPECT_NE(blocked.status(), kOk);
  EXPECT_TRUE(peer_closed(first.get()));

  ASSERT_TRUE(write_fd(second.get(), frame(kPing2)));
  EXPECT_EQ(receive_now(), std::make_pair(kOk, kPing2));
}

TEST_F(Tcp, SendWithoutAConnection) {
  EXPECT_EQ(transport_->send(reply(2, 7, le32(5))), vx::rpc::kConnectionFailure);
}

// With no host connected at all, stopping makes the waiting receive return kConnectionFailure.
TEST_F(Tcp, StoppingWakesAReceiveThatWaitsForAConnection) {
  AsyncReceive& r = start_receive();
  EXPECT_FALSE(r.wait(50ms));
  transport_->close(true);
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.status(), vx::rpc::kConnectionFailure);
}

TEST_F(Tcp, StoppingWakesAReceiveBlockedOnAConnection) {
  Fd host = connected_host();
  AsyncReceive& r = start_receive();
  EXPECT_FALSE(r.wait(50ms));
  transport_->close(true);
  ASSERT_TRUE(r.wait());
  EXPECT_NE(r.status(), kOk);
  EXPECT_TRUE(peer_closed(host.get()));
  EXPECT_EQ(transport_->send(reply(2, 7, le32(5))), vx::rpc::kConnectionFailure);
}

// close(false) drops only the current connection and keeps the listener, so a later host is still
// accepted and served.
TEST_F(Tcp, ClosingTheConnectionKeepsAccepting) {
  Fd host = connected_host();
  ASSERT_EQ(transport_->close(false), kOk);
  EXPECT_TRUE(peer_closed(host.get()));
  EXPECT_FALSE(transport_->has_connection());

  Fd next = connect_host();
  ASSERT_TRUE(write_fd(next.get(), frame(kPing2)));
  EXPECT_EQ(receive_now(), std::make_pair(kOk, kPing2));
}

// open succeeds even though the port is taken; the failure shows only as wait_listening returning
// 0.
TEST(TcpListen, PortInUseLeavesTheTransportWithoutListener) {
  TcpTransport first("0.0.0.0", 0);
  first.open();
  const uint16_t port = first.wait_listening(5000);
  ASSERT_NE(port, 0);
  TcpTransport second("0.0.0.0", port);
  second.open();
  EXPECT_EQ(second.wait_listening(200), 0) << "the port is taken";
  second.close(true);  // must return although no listener was ever set up
  first.close(true);
}


// connect_host rather than connected_host, since each earlier host is still current when the next
// one connects. After the burst, only the last host's frame is read.
TEST_F(Tcp, BurstOfHostsLeavesTheLastOneCurrent) {
  Fd first = connect_host();
  Fd second = connect_host();
  Fd third = connect_host();
  EXPECT_TRUE(peer_closed(first.get())) << "every replaced connection is shut down";
  EXPECT_TRUE(peer_closed(second.get()));
  ASSERT_TRUE(write_fd(third.get(), frame(kPing2)));
  EXPECT_EQ(receive_now(), std::make_pair(kOk, kPing2));
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  // Reads each thread's name from /proc/self/task/<tid>/comm, which Linux offers; names set there
  // are cut to 15 characters, and rpc_accept fits.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The expected log line carries the port that the system chose, so it can only be built after
// wait_listening returns.
TEST(TcpListen, ListensLogsAndFreesThePortOnStop) {
  vexa::test::LogCapture log;
  auto transport = std::make_unique<TcpTransport>("127.0.0.1", 0);
  ASSERT_EQ(transport->open(), kOk);
  const uint16_t port = transport->wait_listening(5000);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(has_thread("rpc_accept"));
  EXPECT_EQ(log.take(), std::vector{vexa::test::info("Host link listening on 127.0.0.1:" + std::to_string(port) + "\n")});

  ASSERT_EQ(transport->close(true), kOk);
  // The accept thread is done with the listener once close returns: the port
  // can be taken again at once.
  TcpTransport next("127.0.0.1", port);
  ASSERT_EQ(next.open(), kOk);
  EXPECT_EQ(next.wait_listening(5000), port);
  next.close(true);
  transport.reset();
  // The check retries because the accept thread may still be ending after its transport is gone.
  EXPECT_TRUE(eventually([] { return !has_thread("rpc_accept"); })) << "every accept thread ends";
}

// The failures happen after open has returned kOk, since listening is retried in the background.
// Both cases must log exactly one error line although the retries go on until close.
TEST(TcpListen, ListenFailuresAreLoggedOnceAndStopEndsTheRetries) {
  vexa::test::LogCapture log;
  TcpTransport first("0.0.0.0", 0);
  ASSERT_EQ(first.open(), kOk);
  const uint16_t port = first.wait_listening(5000);
  ASSERT_NE(port, 0);
  // Throws away the listening line of first so that only the failing transport's lines are
  // compared.
  log.take();

  const struct {
    const char* host;
    uint16_t port;
    std::string message;
  } cases[] = {
      {"0.0.0.0", port, "Cannot listen on TCP port " + std::to_string(port) + ": Address already in use\n"},
      {"not-an-address", 0, "Cannot listen on TCP port 0: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TcpTransport failing(c.host, c.port);
    ASSERT_EQ(failing.open(), kOk);
    // Waits until the first failure has been logged, so the take below does not race the first
    // attempt.
    EXPECT_TRUE(eventually([] { return !vexa::test::captured_texts().empty(); }));
    EXPECT_EQ(failing.wait_listening(50), 0);
    failing.close(true);  // ends the retries
    EXPECT_EQ(log.take(), std::vector{vexa::test::error(c.message)});
  }
  first.close(true);
}

}  // namespace
}  // namespace vexa::rpc_test
