// The command line's refusals, and the cyclic exchange's bookkeeping against
// a scripted slave on loopback (answers on time, late, or never).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "ccm_cli.h"
#include "ccm_client.h"

namespace vexa::ccm {
namespace {

// Result of one cli_main call: the exit status and everything it wrote to each of the two streams.
struct Run {
  int status;
  std::string out, err;
};

// argv[0] is the program name, as a real command line has it. The pointers in argv stay valid
// because `args` outlives the call to cli_main.
Run run(std::vector<std::string> args) {
  args.insert(args.begin(), "vexa-cclink-master");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = cli_main(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// The help text must name every command and the two run-length options. An empty command line must
// return status 2, not 0.
TEST(Cli, HelpAndBadCommandLines) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* cmd : {"search", "set-ip", "param-read", "param-write", "cyclic", "--period-ms", "--duration"}) {
    EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;
  }
  EXPECT_EQ(run({}).status, 2);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"cyclic", "--interface", "lo"}, "--target is required"},
      {{"cyclic", "--interface", "lo", "--target", "192.0.2.300"}, "--target: \"192.0.2.300\" is not an IPv4 address"},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--count", "3", "--duration", "1"},
       "give --count or --duration, not both"},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--stations", "2", "--first", "16"},
       "do not fit in 17 stations"},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--ry", "2:0=1"}, "--ry: \"2:0=1\""},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--rww", "1:32=1"}, "--rww: \"1:32=1\""},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--period-ms", "0"}, "--period-ms must be at least 1"},
      {{"cyclic", "--interface", "lo", "--target", "127.0.0.1", "--bogus", "1"}, "unknown option --bogus"},
      {{"cyclic", "--interface", "lo", "--target"}, "--target needs a value"},
      {{"set-ip", "--interface", "lo", "--mac", "02:11:22:33:44", "--ip", "192.0.2.11"}, "--mac: \"02:11:22:33:44\""},
      {{"param-read", "--interface", "lo", "--target", "127.0.0.1", "--id", "0x10000"}, "--id: \"0x10000\""},
      {{"param-write", "--interface", "lo", "--target", "127.0.0.1", "--set", "0x1003=123"},
       "two hex digits per byte"},
      {{"search", "--interface", "no-such-if0"}, "no interface named no-such-if0"},
  };
  // Each refusal must return a non-zero status and put its message in the error stream; the
  // message is only a substring, so the exact wording around it may differ.
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << r.err;
  }
}

// How the scripted slave treats the request with a sequence number.
enum class Reply { kNow, kNever, kAfterNext };

// By default s % 4 == 1 never, s % 4 == 2 after the next request (late).
Reply default_script(uint16_t s) {
  // For the twelve requests of the first exchange test this gives: never for 1, 5 and 9, late for
  // 2, 6 and 10, at once for the other six.
  if (s % 4 == 1) return Reply::kNever;
  if (s % 4 == 2) return Reply::kAfterNext;
  return Reply::kNow;
}

// A slave on 127.0.0.1 that answers each request as its script says. It
// keeps the cyclic transmission state of every request.
class ScriptedSlave {
 public:
  // Binding port 0 on loopback lets the system pick a free port, which port() reports to the
  // master. The thread starts only after the socket is open, so serve() always has one.
  explicit ScriptedSlave(Reply (*script)(uint16_t) = default_script) : script_(script) {
    plat::UdpOptions o;
    o.local = {plat::kIpv4Loopback, 0};
    socket_ = plat::UdpSocket::open(o);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() reads stop_ at the top of each pass, so the join waits for its current pass to finish.
  ~ScriptedSlave() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_->local().port; }
  // Returns a copy under the lock, because serve() appends to seen_ on its own thread while the
  // test reads.
  std::vector<std::pair<uint16_t, uint16_t>> seen() {  // (sequence, cyclic state)
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // A one-station response that echoes the request's sequence and group. The error code 0x1234
  // lets the test check that every response the master reported came from here.
  void answer(const CyclicRequest& q, plat::Ipv4Endpoint to) {
    CyclicResponse p;
    p.stations = 1;
    p.sequence = q.sequence;
    p.group = q.group;
    p.slave_ip = plat::kIpv4Loopback;
    p.error_code = 0x1234;
    socket_->send_to(encode_cyclic_response(p), to);
  }
  // A request held for kAfterNext is answered only when the next request arrives, so that reply
  // carries the older sequence number and reaches the master one period late.
  void serve() {
    Bytes buffer(2048);
    std::optional<CyclicRequest> held;
    while (!stop_) {
      plat::DatagramInfo info;
      auto r = socket_->receive(buffer, &info);
      // A failed receive is followed by a 200 µs pause and another try, so the loop keeps coming
      // back to check stop_.
      if (!r.ok()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      auto q = decode_cyclic_request(std::span<const uint8_t>(buffer.data(), r.bytes));
      // Datagrams that are not cyclic requests are dropped and never recorded in seen_.
      if (!q) continue;
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(q->sequence, q->cyclic_state);
      }
      // The held reply goes out before the current request is handled. Otherwise a kAfterNext
      // request followed by another kAfterNext one would lose the first reply.
      if (held) {
        answer(*held, info.source);
        held.reset();
      }
      switch (script_(q->sequence)) {
        case Reply::kNever: break;
        case Reply::kAfterNext: held = *q; break;
        case Reply::kNow: answer(*q, info.source); break;
      }
    }
  }

  Reply (*script_)(uint16_t);
  std::optional<plat::UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<uint16_t, uint16_t>> seen_;
  std::thread thread_;
};

// Sequences 0..11 with the default script: 0, 3, 4, 7, 8 and 11 are answered at once and 2, 6 and
// 10 late. Both kinds count as answered, 6 + 3 = 9, and 1, 5 and 9 are missed, so 9 + 3 = 12 sent.
// The callback runs for all nine answers.
TEST(CyclicExchange, CountsLateAndMissedResponsesAndEntersDataExchange) {
  ScriptedSlave slave;
  std::string error;
  auto lo = find_interface("lo", &error);
  ASSERT_TRUE(lo) << error;
  CyclicOptions o;
  o.target = plat::kIpv4Loopback;
  o.port = slave.port();
  o.first = 3;
  o.total = 4;
  o.period = std::chrono::milliseconds(20);
  o.count = 12;
  std::vector<uint16_t> codes;
  auto stats = run_cyclic(
      *lo, o, [&](const CyclicResponse& p, uint32_t, bool) { codes.push_back(p.error_code); }, &error);
  ASSERT_TRUE(stats) << error;
  EXPECT_EQ(stats->sent, 12u);
  EXPECT_EQ(stats->missed, 3u);  // 1, 5, 9
  EXPECT_EQ(stats->late, 3u);    // 2, 6, 10
  EXPECT_EQ(stats->answered, 9u);
  EXPECT_EQ(stats->delays_us.size(), 9u);
  EXPECT_EQ(stats->refused, 0u);
  EXPECT_EQ(codes, std::vector<uint16_t>(9, 0x1234));
  EXPECT_LE(stats->median_us(), stats->p99_us());

  auto seen = slave.seen();
  ASSERT_EQ(seen.size(), 12u);
  // Sequence numbers run from 0; the first request has the slave's station
  // (3) out of data exchange, the last one in it.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, i);
  // The slave is station 3, the first of four, so its data exchange bit is bit 2 (value 4).
  EXPECT_EQ(seen.front().second, 0);
  EXPECT_EQ(seen.back().second, 1 << 2);
}

// The period is 5 ms and the link time-out is 20 ms × 1. The 17 silent requests, 3 through 19,
// span 85 ms, well past the time-out, so the master clears the station's bit.
TEST(CyclicExchange, SilentSlaveSendsTheStationsBackOutOfDataExchange) {
  // Answers 0..2, is silent for 3..19, answers again from 20 on.
  ScriptedSlave slave([](uint16_t s) { return s >= 3 && s < 20 ? Reply::kNever : Reply::kNow; });
  std::string error;
  auto lo = find_interface("lo", &error);
  ASSERT_TRUE(lo) << error;
  CyclicOptions o;
  o.target = plat::kIpv4Loopback;
  o.port = slave.port();
  o.period = std::chrono::milliseconds(5);
  o.count = 30;
  o.timeout_ms = 20;  // link time-out 20 ms x 1
  o.timeout_count = 1;
  auto stats = run_cyclic(*lo, o, {}, &error);
  ASSERT_TRUE(stats) << error;
  EXPECT_EQ(stats->missed, 17u);
  auto seen = slave.seen();
  ASSERT_EQ(seen.size(), 30u);
  // Station 1 here, so its bit is bit 0 (value 1).
  EXPECT_EQ(seen[2].second, 1);    // in data exchange
  EXPECT_EQ(seen[19].second, 0);   // 17 periods (85 ms) without an answer
  // Request 20 still has the bit clear because its own answer had not yet arrived when it was
  // sent.
  EXPECT_EQ(seen[20].second, 0);   // the first answered request after the silence
  EXPECT_EQ(seen.back().second, 1);
}

// The callback raises the stop flag on the third response. The run must end long before its 60 s
// duration, and every sent request must still be counted as either answered or missed.
TEST(CyclicExchange, StopFlagEndsARunByDurationWithItsStatistics) {
  ScriptedSlave slave;
  std::string error;
  auto lo = find_interface("lo", &error);
  ASSERT_TRUE(lo) << error;
  std::atomic<bool> stop{false};
  CyclicOptions o;
  o.target = plat::kIpv4Loopback;
  o.port = slave.port();
  o.period = std::chrono::milliseconds(5);
  o.duration = std::chrono::seconds(60);
  o.stop = &stop;
  int responses = 0;
  const auto started = std::chrono::steady_clock::now();
  auto stats = run_cyclic(
      *lo, o, [&](const CyclicResponse&, uint32_t, bool) { stop = ++responses >= 3; }, &error);
  ASSERT_TRUE(stats) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_GE(stats->answered, 3u);
  EXPECT_EQ(stats->answered + stats->missed, stats->sent);
}

}  // namespace
}  // namespace vexa::ccm
