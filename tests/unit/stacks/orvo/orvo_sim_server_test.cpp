// The controller simulator's command language (against a controller that
// records its calls) and its Unix socket server (real sockets in a temporary
// directory).
#include "stacks/orvo/orvo_sim_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using vexa::test::TempDir;

// Records each call as text; answers with the values set by the test.
class RecordingController final : public Controller {
 public:
  // Each controller call appends one text line here, in call order; the tests compare these
  // strings exactly, so their format is part of what is being checked.
  std::vector<std::string> calls;
  // Returned by every int-returning method through log. It also decides appready's answer, which
  // is true only while status is 0.
  int status = 0;
  // Accepted with AREP 7 by default. current_arep reads the same outcome, so a refused connect
  // here makes the arep command answer none.
  ConnectOutcome connect_outcome{true, 7, {}, {}};
  // Returned unchanged by both read_record and write_record, so one setting drives both commands.
  RecordOutcome record{};
  // While empty, read_inputs and output_iocs both answer nullopt. Once set, output_iocs answers
  // the snapshot's iops, so one snapshot feeds the inputs and output-iocs commands.
  std::optional<InputSnapshot> snapshot;
  // Drained by take_device_alarms, so a second take finds nothing.
  std::vector<DeviceAlarm> alarms;

  // Two lower-case digits per byte with no separator; {0x12, 0xAB} gives "12ab". An empty vector
  // gives an empty string, so an empty payload shows up as a trailing space in the recorded call.
  static std::string hex(const std::vector<uint8_t>& d) {
    std::string s;
    char b[3];
    for (uint8_t x : d) {
      // The buffer holds two digits and the terminator, which is enough because a uint8_t prints
      // as at most two hex digits.
      std::snprintf(b, sizeof b, "%02x", x);
      s += b;
    }
    return s;
  }
  // Moves the text into the record and hands back status, so each int-returning override can log
  // and return in one expression.
  int log(std::string call) {
    calls.push_back(std::move(call));
    return status;
  }

  ConnectOutcome connect(const std::vector<ExpectedSubmodule>& expected) override {
    std::string s = "connect";
    for (const auto& e : expected) {
      // Each expected submodule becomes slot/subslot/module/submodule/direction/in/out in decimal,
      // with the direction as its integer value; the test's "inout" field therefore appears as 3.
      s += " " + std::to_string(e.slot) + "/" + std::to_string(e.subslot) + "/" + std::to_string(e.module_id) + "/" +
           std::to_string(e.submodule_id) + "/" + std::to_string(static_cast<int>(e.direction)) + "/" +
           std::to_string(e.input_length) + "/" + std::to_string(e.output_length);
    }
    log(s);
    return connect_outcome;
  }
  int prm_end() override { return log("prm_end"); }
  // True only when status is 0, so with status -1 the command still answers "ok 0" rather than an
  // error.
  bool application_ready_received() override { return log("appready") == 0; }
  int ccontrol_confirm() override { return log("ccontrol"); }
  int set_outputs(uint16_t slot, uint16_t subslot, const std::vector<uint8_t>& data, uint8_t iops) override {
    return log("outputs " + std::to_string(slot) + " " + std::to_string(subslot) + " " + hex(data) + " " +
               std::to_string(iops));
  }
  int set_input_iocs(uint16_t slot, uint16_t subslot, uint8_t iocs) override {
    return log("iocs " + std::to_string(slot) + " " + std::to_string(subslot) + " " + std::to_string(iocs));
  }
  std::optional<InputSnapshot> read_inputs(uint16_t slot, uint16_t subslot) override {
    log("inputs " + std::to_string(slot) + " " + std::to_string(subslot));
    return snapshot;
  }
  std::optional<uint8_t> output_iocs(uint16_t slot, uint16_t subslot) override {
    log("output_iocs " + std::to_string(slot) + " " + std::to_string(subslot));
    // The output IOCS is taken from the snapshot's IOPS field.
    return snapshot ? std::optional<uint8_t>(snapshot->iops) : std::nullopt;
  }
  int data_status(uint8_t s) override { return log("data_status " + std::to_string(s)); }
  RecordOutcome read_record(uint16_t slot, uint16_t subslot, uint32_t index, uint16_t max_length) override {
    log("read " + std::to_string(slot) + " " + std::to_string(subslot) + " " + std::to_string(index) + " " +
        std::to_string(max_length));
    return record;
  }
  RecordOutcome write_record(uint16_t slot, uint16_t subslot, uint32_t index, const std::vector<uint8_t>& data) override {
    log("write " + std::to_string(slot) + " " + std::to_string(subslot) + " " + std::to_string(index) + " " + hex(data));
    return record;
  }
  int send_alarm(uint16_t slot, uint16_t subslot, uint16_t type, const std::vector<uint8_t>& data) override {
    return log("alarm " + std::to_string(slot) + " " + std::to_string(subslot) + " " + std::to_string(type) + " " +
               hex(data));
  }
  uint32_t alarm_acks() override {
    log("acks");
    // A fixed count, which the command tests expect as "ok 3".
    return 3;
  }
  std::vector<DeviceAlarm> take_device_alarms() override {
    log("take_alarms");
    // std::exchange returns the queued alarms and leaves the member empty in one step.
    return std::exchange(alarms, {});
  }
  int confirm_device_alarm() override { return log("confirm"); }
  int release() override { return log("release"); }
  int abort(uint16_t error_class, uint16_t error_code) override {
    return log("abort " + std::to_string(error_class) + " " + std::to_string(error_code));
  }
  std::optional<uint32_t> current_arep() override {
    log("arep");
    // Reports an AREP only after an accepted connect, as a controller would.
    return connect_outcome.accepted ? std::optional<uint32_t>(connect_outcome.arep) : std::nullopt;
  }
  int signal_led(bool state) override { return log(std::string("led ") + (state ? "1" : "0")); }
  int reset(bool mandatory, uint16_t mode) override {
    // std::to_string of a bool prints 0 or 1.
    return log("reset " + std::to_string(mandatory) + " " + std::to_string(mode));
  }
  int assign_name(const std::string& name, bool permanent) override {
    return log("name [" + name + "] " + std::to_string(permanent));
  }
  int assign_ip(const IpSuite& ip, bool permanent) override {
    char b[64];
    std::snprintf(b, sizeof b, "ip %08x %08x %08x %d", ip.address, ip.netmask, ip.gateway, permanent);
    return log(b);
  }
};

// One command line, the single controller call it should cause, and the exact reply expected.
struct Case {
  const char* line;
  const char* call;   // the controller call it makes ("" none)
  const char* reply;  // the reply line
};

TEST(SimCommand, WellFormedCommandsReachTheControllerWithTheirArguments) {
  // Numbers may be decimal or 0x hex (0x30 becomes 48), payload hex is lower-cased by the
  // recorder, and "-" stands for an empty payload or name. outputs without an IOPS passes 128, and
  // reset with one argument passes mandatory 0. Leading blanks, tabs and a trailing CR are
  // ignored.
  const Case cases[] = {
      {"connect 1:1:0x30:0x31:inout:4:2 2:1:64:65:1:2:0", "connect 1/1/48/49/3/4/2 2/1/64/65/1/2/0", "ok arep=7"},
      {"prmend", "prm_end", "ok"},
      {"appready?", "appready", "ok 1"},
      {"ccontrol", "ccontrol", "ok"},
      {"outputs 1 1 12aB", "outputs 1 1 12ab 128", "ok"},
      {"outputs 2 1 - 0", "outputs 2 1  0", "ok"},
      {"iocs 1 1 0x80", "iocs 1 1 128", "ok"},
      {"datastatus 0x35", "data_status 53", "ok"},
      {"write 1 1 0x100 00000102", "write 1 1 256 00000102", "ok"},
      {"alarm 1 1 3", "alarm 1 1 3 ", "ok"},
      {"alarm 1 1 3 0102", "alarm 1 1 3 0102", "ok"},
      {"acks", "acks", "ok 3"},
      {"confirm-alarm", "confirm", "ok"},
      {"release", "release", "ok"},
      {"abort 0xFD 5", "abort 253 5", "ok"},
      {"arep", "arep", "ok 7"},
      {"led 1", "led 1", "ok"},
      {"reset 2", "reset 0 2", "ok"},
      {"reset 1 1", "reset 1 1", "ok"},
      {"name plc-device-7 perm", "name [plc-device-7] 1", "ok"},
      {"name - temp", "name [] 0", "ok"},
      {"ip 192.168.0.50 255.255.255.0 192.168.0.1 temp", "ip c0a80032 ffffff00 c0a80001 0", "ok"},
      {"  \tprmend \r", "prm_end", "ok"},
  };
  // A fresh controller per line, so the one recorded call can only belong to that line.
  for (const Case& c : cases) {
    RecordingController controller;
    EXPECT_EQ(sim_command(c.line, controller), c.reply) << c.line;
    // ASSERT stops the test before calls[0] is read when the count is wrong.
    ASSERT_EQ(controller.calls.size(), 1u) << c.line;
    EXPECT_EQ(controller.calls[0], c.call) << c.line;
  }
}

TEST(SimCommand, MalformedLinesAreAnsweredWithAnErrorAndCallNothing) {
  // The payload alone is kMaxLineLength characters, so the whole line exceeds the bound by the
  // length of the "write 1 1 1 " prefix.
  const std::string too_long = "write 1 1 1 " + std::string(kMaxLineLength, '0');
  // Unknown or upper-case verbs, extra or missing arguments, values wider than their field,
  // odd-length or non-hex payloads, out-of-range IOPS and status, malformed dotted quads (too few
  // or too many parts, a part over 255, a leading zero or hex), a bare number and the overlong
  // line.
  const char* lines[] = {
      "bogus",
      "PRMEND",
      "prmend now",
      "connect",
      "connect 1:1:2:3:4:0:0",           // direction 4
      "connect 1:1:2:3:in:0",            // six fields
      "connect 1:1:2:3:in:0:0:9",        // eight
      "connect 65536:1:2:3:in:0:0",      // slot past 16 bits
      "connect 1:1:0x100000000:3:in:0:0",
      "outputs 1 1",
      "outputs 1 1 123",                 // odd hex
      "outputs 1 1 zz",
      "outputs 1 1 00 256",
      "outputs x 1 00",
      "iocs 1 1",
      "datastatus",
      "datastatus 0x100",
      "datastatus -1",
      "read 1 1 5",
      "read 1 1 5 65536",
      "write 1 1 5",
      "alarm 1 1",
      "abort 1",
      "led 2",
      "reset",
      "reset 1 2",
      "name x forever",
      "ip 1.2.3.4 255.0.0.0 1.2.3.1",
      "ip 1.2.3 255.0.0.0 1.2.3.1 perm",
      "ip 1.2.3.256 255.0.0.0 1.2.3.1 perm",
      "ip 1.2.3.4.5 255.0.0.0 1.2.3.1 perm",
      "ip 01.2.3.4 255.0.0.0 1.2.3.1 perm",
      "ip 0x1.2.3.4 255.0.0.0 1.2.3.1 perm",
      "inputs 1",
      "12 13",
      too_long.c_str(),
  };
  for (const char* line : lines) {
    RecordingController controller;
    const std::string reply = sim_command(line, controller);
    // rfind from position 0 matches only at the start, so this checks that the reply begins with
    // "error ".
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << line << " -> " << reply;
    // The controller must not be touched: the line is rejected before any call is made.
    EXPECT_TRUE(controller.calls.empty()) << line << " -> " << controller.calls[0];
  }
}

TEST(SimCommand, AnswersCarryWhatTheControllerReturned) {
  RecordingController c;
  // Blank or whitespace-only lines give an empty reply and no call.
  EXPECT_EQ(sim_command("", c), "");
  EXPECT_EQ(sim_command("   ", c), "");
  EXPECT_TRUE(c.calls.empty());

  // A nonzero status becomes "error status=N"; appready? still answers ok, with the boolean as 0.
  c.status = -1;
  EXPECT_EQ(sim_command("prmend", c), "error status=-1");
  EXPECT_EQ(sim_command("appready?", c), "ok 0");

  // A refused connect reports its four result bytes as upper-case hex.
  c.connect_outcome = {false, 0, {0xDB, 0x81, 0xFF, 0x00}, {}};
  EXPECT_EQ(sim_command("connect 0:1:1:1:none:0:0", c), "error refused result=DB81FF00");
  // With no accepted connect, current_arep has no value and the reply says none.
  EXPECT_EQ(sim_command("arep", c), "ok none");
  // Each difference is slot:subslot:state, and they are joined by commas in the order the
  // controller gave them.
  c.connect_outcome = {
      true, 7, {}, {{3, 1, DiffState::kNoSubmodule}, {1, 1, DiffState::kWrongData}, {2, 1, DiffState::kWrongIds}}};
  EXPECT_EQ(sim_command("connect 0:1:1:1:none:0:0", c), "ok arep=7 diff=3:1:none,1:1:data,2:1:ids");

  // A nonzero record status turns into an error carrying the result bytes. Successful data is
  // upper-case hex, and an empty result is shown as "-".
  c.record = {-1, {0xDE, 0x80, 0xA0, 0x00}, {}};
  EXPECT_EQ(sim_command("read 1 1 100 5", c), "error result=DE80A000");
  c.record = {0, {}, {0x12, 0x34, 0xAB}};
  EXPECT_EQ(sim_command("read 1 1 100 3", c), "ok 1234AB");
  c.record = {0, {}, {}};
  EXPECT_EQ(sim_command("read 1 1 100 0", c), "ok -");

  // With no snapshot, both commands give the same error.
  EXPECT_EQ(sim_command("inputs 1 1", c), "error no such submodule");
  EXPECT_EQ(sim_command("output-iocs 1 1", c), "error no such submodule");
  // Fields in the order data, IOPS, update time and update count; the reply lists them as iops=,
  // updates= and at=.
  c.snapshot = InputSnapshot{{0x12, 0x34}, kIoxsGood, 123456, 9};
  EXPECT_EQ(sim_command("inputs 1 1", c), "ok 1234 iops=128 updates=9 at=123456");
  EXPECT_EQ(sim_command("output-iocs 1 1", c), "ok 128");

  EXPECT_EQ(sim_command("device-alarms", c), "ok 0");
  DeviceAlarm appears{true, DiagSource{0, 1, 1, 0x8000, 0, 0}, 2, 0x0102, 0};
  DeviceAlarm disappears{false, DiagSource{0, 3, 1, 0x8000, 0, 0}, 0, 0x0102, 0};
  c.alarms = {appears, disappears};
  // The reply gives the count, then for each alarm a + (appears) or - (disappears), followed by
  // colon-joined slot, subslot, the source's next field, severity and the two error types, with
  // hex fields at four digits. Taking drains the queue, so the next call answers "ok 0".
  EXPECT_EQ(sim_command("device-alarms", c), "ok 2 +1:1:0x8000:2:0x0102:0x0000 -3:1:0x8000:0:0x0102:0x0000");
  EXPECT_EQ(sim_command("device-alarms", c), "ok 0");

  const std::string help = sim_command("help", c);
  // Help is one line, with the entries joined by " | " and help itself first. A usage error
  // repeats the matching entry.
  EXPECT_EQ(help.rfind("ok help | connect SLOT:SUBSLOT:MODULE:SUBMODULE:DIR:IN:OUT ... | prmend", 0), 0u) << help;
  EXPECT_NE(help.find(" | read SLOT SUBSLOT INDEX MAXLEN | "), std::string::npos) << help;
  EXPECT_NE(help.find(" | ip ADDR MASK GATEWAY perm|temp"), std::string::npos) << help;
  EXPECT_EQ(sim_command("read 1 1", c), "error usage: read SLOT SUBSLOT INDEX MAXLEN");
}

// ---- the socket server ----------------------------------------------------------

class SimServerTest : public ::testing::Test {
 protected:

  // Returns -1 instead of failing, so each caller decides with ASSERT_GE. snprintf truncates the
  // path to sun_path's size rather than overrunning it.
  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void send_all(int fd, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // The whole text must go out in one call.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until `lines` lines have come or 5 s have passed.
  static std::vector<std::string> read_lines(int fd, size_t lines) {
    std::vector<std::string> out;
    std::string partial;
    // The deadline makes a server that never answers fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < lines && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Poll wakes at least every 100 ms to recheck the deadline; a timeout or poll error just
      // loops.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A recv of 0 means the peer closed, so no more lines can come; any text without a newline
      // is then dropped.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        // Only LF ends a line, so a CR sent by the server would stay in the line text.
        if (buffer[i] == '\n') {
          out.push_back(partial);
          partial.clear();
        } else {
          partial.push_back(buffer[i]);
        }
      }
    }
    return out;
  }

  // A directory per test keeps socket paths apart. It is declared first because dir_ and path_ are
  // initialised in declaration order from it.
  TempDir tmp_{"vexa-pn-sim"};
  const std::string dir_ = tmp_.str();
  const std::string path_ = dir_ + "/sim.sock";
};

TEST_F(SimServerTest, AnswersEachLineInOrderAcrossSplitWritesAndSurvivesOverlongLines) {
  RecordingController c;
  auto server = SimServer::start(path_, c);
  ASSERT_NE(server, nullptr);
  // lstat checks the path itself rather than whatever it might point to.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner read and write bits are set on the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  // Two commands in one write, one split over two writes, an empty line.
  send_all(fd, "prmend\nled 1\n\nout");
  send_all(fd, "puts 1 1 0102\r\n");
  // A line far past the bound, then a good one: only the overlong line fails.
  send_all(fd, std::string(3 * kMaxLineLength, 'x'));
  send_all(fd, "\narep\nnonsense\n");
  // Seven lines (prmend, led, empty, outputs, overlong, arep, nonsense) give six replies, because
  // the empty one is silent.
  const auto replies = read_lines(fd, 6);
  EXPECT_EQ(replies, (std::vector<std::string>{"ok", "ok", "ok", "error line too long", "ok 7",
                                               "error unknown command"}));
  // Neither the overlong line nor the unknown command reaches the controller.
  EXPECT_EQ(c.calls, (std::vector<std::string>{"prm_end", "led 1", "outputs 1 1 0102 128", "arep"}));

  // A second client while the first stays connected.
  const int fd2 = connect_client();
  ASSERT_GE(fd2, 0);
  send_all(fd2, "acks\n");
  EXPECT_EQ(read_lines(fd2, 1), std::vector<std::string>{"ok 3"});
  ::close(fd);
  ::close(fd2);

  // Beyond the bound of clients at once: the extra one is told and closed,
  // and a slot frees up when a client leaves.
  std::vector<int> fds;
  // Fills every client slot. Waiting for each reply proves the server has taken that client before
  // the next one connects.
  for (size_t i = 0; i < kMaxClients; ++i) {
    fds.push_back(connect_client());
    send_all(fds.back(), "arep\n");
    EXPECT_EQ(read_lines(fds.back(), 1), std::vector<std::string>{"ok 7"});
  }
  const int extra = connect_client();
  ASSERT_GE(extra, 0);
  // The connect itself succeeds; the refusal arrives as a reply line, and then the server closes
  // the connection.
  EXPECT_EQ(read_lines(extra, 1), std::vector<std::string>{"error too many clients"});
  ::close(extra);
  ::close(fds[0]);
  // The server may notice that fds[0] closed only later. So up to 100 attempts, 10 ms apart, until
  // a new client is served instead of refused.
  const bool freed = [&] {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int again = connect_client();
      send_all(again, "arep\n");
      const auto r = read_lines(again, 1);
      ::close(again);
      if (r == std::vector<std::string>{"ok 7"}) return true;
      ::usleep(10000);
    }
    return false;
  }();
  EXPECT_TRUE(freed);
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);

  // Destroying the server removes its socket file.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SimServerTest, AClientThatDoesNotReadItsRepliesHoldsUpNoOneAndLosesNoReply) {
  RecordingController c;
  auto server = SimServer::start(path_, c);
  ASSERT_NE(server, nullptr);
  const int greedy = connect_client();
  ASSERT_GE(greedy, 0);
  // Far more replies than the socket buffers and the server's bound hold.
  constexpr size_t kCommands = 60000;
  std::string flood;
  for (size_t i = 0; i < kCommands; ++i) flood += "arep\n";
  // Sends from a separate thread, because they can block while this client's replies go unread;
  // blocking the test thread here would stop it before it ever reads.
  std::thread writer([&] {
    for (size_t sent = 0; sent < flood.size();) {
      const ssize_t n = ::send(greedy, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      // A failed send ends the writer quietly; the reply count below then shows the shortfall.
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  // Meanwhile another client is served.
  const int other = connect_client();
  ASSERT_GE(other, 0);
  send_all(other, "acks\n");
  // Answered while the greedy client's replies are still piling up unread.
  EXPECT_EQ(read_lines(other, 1), std::vector<std::string>{"ok 3"});
  ::close(other);

  // Every command of the greedy client is answered once it reads.
  const auto replies = read_lines(greedy, kCommands);
  // Joined after reading, since the writer may only finish once the server drains, and that
  // depends on this side reading.
  writer.join();
  EXPECT_EQ(replies.size(), kCommands);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "ok 7"), static_cast<long>(kCommands));
  ::close(greedy);
}

TEST_F(SimServerTest, ReplacesAStaleSocketButNotALiveOneOrAnyOtherFile) {
  RecordingController c;
  {
    // A socket file left behind by an earlier process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    // bind creates the socket file. Closing without unlinking leaves a path that nothing listens
    // on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  // start must see that no one listens there and replace the file.
  auto server = SimServer::start(path_, c);
  ASSERT_NE(server, nullptr);
  // A second server on the same path while the first listens: refused, and
  // the first keeps serving.
  EXPECT_EQ(SimServer::start(path_, c), nullptr);
  // The first server still answers after the second start was refused.
  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  send_all(fd, "arep\n");
  EXPECT_EQ(read_lines(fd, 1), std::vector<std::string>{"ok 7"});
  ::close(fd);
  server.reset();

  const std::string file = dir_ + "/settings.ini";
  // A regular file at the path: start must refuse, and the file's content must survive.
  std::ofstream(file) << "keep me\n";
  EXPECT_EQ(SimServer::start(file, c), nullptr);
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  // Over 200 characters is more than sun_path can hold.
  EXPECT_EQ(SimServer::start(dir_ + "/" + std::string(200, 'n'), c), nullptr);  // too long for a socket
}

}  // namespace
}  // namespace orvo
