// The CC-Link adapter in the real vexa-core, across a veth pair: the core
// runs in the device namespace on vxdev0 (192.0.2.10), configured over the
// host link; vexa-cclink-master (our independent master, written from the
// frame layouts) runs in the peer namespace (192.0.2.20) and plays the
// master over real UDP. Covers the station layout (RX/RY bytes, RWr/RWw
// words, low byte first), RUNNING and the output status bytes following the
// master's notification bit 0, the alarm code as slave error code, SLMP
// parameter access, the broadcast node search answer, an IP address setting
// that changes vxdev0's address, and the example description brought up
// with vexa-host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "tests/support/host_reads.h"
#include "tests/support/model_records.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "tests/support/temp_dir.h"

#ifndef VEXA_CCLINK_MASTER_BIN
#error "VEXA_CCLINK_MASTER_BIN must name the vexa-cclink-master binary"
#endif
#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The core is started on this interface (SetUp passes it as its only argument), and every master
// command targets this address unless a test has moved it.
const char* const kDeviceIf = "vxdev0";
const char* const kDeviceIp = "192.0.2.10";

using Child = ChildProcess;

// status is nullopt when the master did not end within the time-out or ended by a signal; output
// is its standard output and error together.
struct MasterRun {
  std::optional<int> status;
  std::string output;
};

// The RWr words of `station` (1-based) in the last block the master printed.
std::vector<std::string> last_rwr(const std::string& output, int station) {
  // The trailing " RWr " makes the station number match exactly, so station 1 never matches a
  // "station 12" line; rfind picks the last block printed.
  const std::string key = "  station " + std::to_string(station) + " RWr ";
  const size_t at = output.rfind(key);
  if (at == std::string::npos) return {};
  // Takes the rest of that line; on a last line without a newline the length wraps to a huge
  // value, which substr cuts at the end of the text. The tests expect 32 whitespace-separated hex
  // words.
  std::istringstream line(output.substr(at + key.size(), output.find('\n', at) - at - key.size()));
  std::vector<std::string> words;
  for (std::string w; line >> w;) words.push_back(w);
  return words;
}
std::string last_rx(const std::string& output, int station) {
  const std::string key = "  station " + std::to_string(station) + " RX ";
  const size_t at = output.rfind(key);
  if (at == std::string::npos) return {};
  // Returns the RX bytes as printed, e.g. "81 00 00 00 00 00 00 00", eight bytes per station;
  // empty when the station was never printed.
  return output.substr(at + key.size(), output.find('\n', at) - at - key.size());
}
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Restarting one character after each hit also counts overlapping occurrences.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CcLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // peer_ names the namespace that master_argv enters with "ip netns exec".
    const char* peer = std::getenv("NETNS_PEER");
    if (peer == nullptr) {
      GTEST_SKIP() << "needs the peer namespace of scripts/netns-run --peer";
    }
    peer_ = peer;
    CoreProcess::Options o;
    o.args = {kDeviceIf};
    core_ = std::make_unique<CoreProcess>(o);
    // The RPC port must be listening before the client connects; the core's log is printed when it
    // never does.
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }
  void TearDown() override {
    client_.disconnect();
    // The core is stopped only if still running, and it must exit with 0 after SIGTERM, so a crash
    // or failing exit marks the test.
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  // Two slots, one station each.
  // Slot 0: input UINT8 at RX byte 0; output UINT8 at RY byte 2 (bits 16-23).
  // Slot 1: input UINT16 at RWr word 4; output UINT16 at RWw word 1; four
  //         UINT16 parameters (ids 0x1000..0x1003).
  // Input image: 3 data bytes (0: slot 0, 1-2: slot 1) + 2 status bytes;
  // output image likewise.
  void configure_and_activate() {
    // Slot fields, as the descriptions show: name, input bits, output bits, input signals, output
    // signals, parameters; slot 1 therefore declares its four parameters.
    ASSERT_EQ(client_.add_device({"ccl-test", "CL-T1", false, 2}), 0);
    ASSERT_EQ(client_.add_slot(0, {"bits", 8, 8, 1, 1, 0}), 0);
    ASSERT_EQ(client_.add_slot(1, {"words", 16, 16, 1, 1, 4}), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in8", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_output_signal(0, 0, signal("out8", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_input_signal(1, 0, signal("in16", VX_DTYPE_UINT16, 16, 1)), 0);
    ASSERT_EQ(client_.add_output_signal(1, 0, signal("out16", VX_DTYPE_UINT16, 16, 1)), 0);
    // Defaults are stored low byte first: {0x34, 0x12} is 0x1234, and param-read later prints it
    // as "34 12".
    ASSERT_EQ(client_.add_param(1, 0, param("p0", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12})), 0);
    ASSERT_EQ(client_.add_param(1, 1, param("p1", VX_DTYPE_UINT16, 16, 2, {0x00, 0x00})), 0);
    ASSERT_EQ(client_.add_param(1, 2, param("p2", VX_DTYPE_UINT16, 16, 4, {0x00, 0x00})), 0);
    ASSERT_EQ(client_.add_param(1, 3, param("p3", VX_DTYPE_UINT16, 16, 6, {0x11, 0x11})), 0);
    // RX byte 0 and RY byte 2 in the first station, RWr word 4 and RWw word 1 in the second.
    const vx_busconf_t bus = vexa::test::cclink_busconf(
        {vexa::test::cclink_map({{0, true}}, {{2, true}}), vexa::test::cclink_map({{4, false}}, {{1, false}})}, {0, 1}, 3);
    ASSERT_EQ(client_.add_bus_config(bus), 0);
    ASSERT_TRUE(client_.activate_config());
    // Activation completes asynchronously, so the configured bit is polled for up to 5 s.
    ASSERT_TRUE(poll_until(5s, [&] { return status() & host::kStatusConfigured; }))
        << "activation of the CC-Link device failed\n"
        << core_->log();
    // RX byte 0 of station 1: 0x81; RWr word 4 of station 2: 0xA55A.
    ASSERT_TRUE(client_.set_inputs(Bytes{0x81, 0x5A, 0xA5, 1, 1}));
  }

  uint32_t status() { return vexa::test::status_or_zero(client_); }

  std::vector<std::string> master_argv(std::vector<std::string> args) {
    // Each master runs inside the peer namespace; --interface vxpeer0 is appended after the
    // caller's arguments, so every subcommand uses the peer end of the veth pair.
    std::vector<std::string> argv{"ip", "netns", "exec", peer_, VEXA_CCLINK_MASTER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--interface");
    argv.push_back("vxpeer0");
    return argv;
  }
  std::unique_ptr<Child> start_master(std::vector<std::string> args) {
    // ++runs_ gives each master its own log (master1.log, master2.log, ...), so a second master in
    // one test never overwrites the first one's output.
    return std::make_unique<Child>(master_argv(std::move(args)), dir_ + "/master" + std::to_string(++runs_) + ".log");
  }
  MasterRun run_master(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    auto child = start_master(std::move(args));
    MasterRun r;
    // On time-out status stays nullopt; the child is still running and is ended when the
    // ChildProcess is destroyed as run_master returns.
    r.status = child->wait_exit(timeout);
    r.output = child->output();
    return r;
  }

  std::string device_mac() {
    auto i = plat_netif_get(kDeviceIf);
    if (!i) return {};
    char buf[18];
    // Upper-case, colon-separated form, as the master prints and accepts it: 17 characters plus
    // the terminating NUL fill the 18-byte buffer. An empty string means the interface was not
    // found, which the tests assert against.
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", i->mac[0], i->mac[1], i->mac[2], i->mac[3],
                  i->mac[4], i->mac[5]);
    return buf;
  }

  std::string ip_addr_show() {
    // Runs in the test's own namespace, where the core's interface lives; -4 limits the listing to
    // IPv4 addresses. Every call reuses ip.log.
    Child ip({"ip", "-4", "addr", "show", kDeviceIf}, dir_ + "/ip.log");
    ip.wait_exit(5s);
    return ip.output();
  }

  std::string peer_;
  TempDir tmp_{"vexa-cclink-test"};
  // Initialised from tmp_, which is declared, and so constructed, before it.
  const std::string dir_ = tmp_.str();
  int runs_ = 0;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(CcLink, CyclicDataFollowsTheStationLayoutAndRunningFollowsNotificationBit0) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  // Configured but with no master yet, RUNNING must still be clear.
  EXPECT_EQ(status() & host::kStatusRunning, 0u);

  // Application running: RUNNING rises, the outputs arrive with status 1.
  auto master = start_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "10", "--duration",
                              "3", "--ry", "1:2=0xC3", "--rww", "2:1=0xBEEF"});
  // The first master runs with its default notification, so RUNNING must rise while it exchanges
  // frames.
  EXPECT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) != 0; }))
      << master->output() << core_->log();
  // Output image: byte 0 is slot 0's RY value, bytes 1-2 slot 1's RWw word low byte first (0xBEEF
  // becomes EF BE), and bytes 3-4 the two status bytes.
  EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0xC3, 0xEF, 0xBE, 1, 1}; }))
      << "outputs: RY byte 2 of station 1 and RWw word 1 of station 2, low byte first, status bytes 1\n"
      << master->output();
  EXPECT_EQ(master->wait_exit(10s), 0) << master->output();
  std::string out = master->output();
  // The 0x81 set as input byte 0 appears in RX byte 0 of station 1; the other seven bytes are
  // unmapped.
  EXPECT_EQ(last_rx(out, 1), "81 00 00 00 00 00 00 00") << out;
  auto words = last_rwr(out, 2);
  ASSERT_EQ(words.size(), 32u) << out;
  // Input bytes 0x5A, 0xA5 form RWr word 4 low byte first, which the master prints as A55A.
  EXPECT_EQ(words[4], "A55A") << out;
  // Station 2 maps no RX bytes, so all eight stay zero.
  EXPECT_EQ(last_rx(out, 2), "00 00 00 00 00 00 00 00") << out;
  EXPECT_NE(out.find("cyclic end code 0x0000"), std::string::npos) << out;
  EXPECT_NE(out.find("slave error code 0x0000"), std::string::npos) << out;
  EXPECT_NE(out.find("vendor 0x0F2A model 0x00010002 version 3, protocol 2"), std::string::npos) << out;
  EXPECT_NE(out.find("slave 192.0.2.10"), std::string::npos) << out;
  EXPECT_NE(out.find("summary: sent "), std::string::npos) << out;

  // Application stopped: cyclic data keeps flowing (new RY value), RUNNING
  // falls and the output status bytes become 0.
  master = start_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "10", "--duration", "3",
                         "--notify", "0", "--ry", "1:2=0x3C", "--rww", "2:1=0x1234"});
  // The new RY and RWw values still arrive, but with --notify 0 both status bytes are 0.
  EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0x3C, 0x34, 0x12, 0, 0}; }))
      << master->output();
  EXPECT_TRUE(poll_until(1s, [&] { return (status() & host::kStatusRunning) == 0; }))
      << "RUNNING while the master's application is stopped";
  // The master's 3 s run has not ended, so RUNNING fell because of the cleared notification bit
  // and not because the exchange stopped.
  EXPECT_TRUE(master->running()) << "the exchange went on meanwhile\n" << master->output();
  EXPECT_EQ(master->wait_exit(10s), 0) << master->output();
}

TEST_F(CcLink, AlarmCodeIsTheSlaveErrorCodeOfEveryResponse) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  // 0x1234 is the code that must come back as the slave error code.
  ASSERT_EQ(client_.add_alarm(0, {1, 0x1234}), 0);
  auto with = run_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "5", "--count", "40",
                          "--verbose"});
  ASSERT_EQ(with.status, 0) << with.output;
  // With --verbose the master prints one "response seq " line per answer; at least 30 of the 40
  // requests must be answered, and each of them must carry the alarm code.
  const size_t responses = count_of(with.output, "response seq ");
  EXPECT_GE(responses, 30u) << with.output;
  EXPECT_EQ(count_of(with.output, "slave error code 0x1234"), responses) << with.output;

  // Once the alarm is removed, every answer must carry 0x0000 again.
  ASSERT_EQ(client_.remove_alarm(0, {1, 0x1234}), 0);
  auto without = run_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "5", "--count", "20",
                             "--verbose"});
  ASSERT_EQ(without.status, 0) << without.output;
  EXPECT_GE(count_of(without.output, "response seq "), 1u);
  EXPECT_EQ(count_of(without.output, "slave error code 0x0000"), count_of(without.output, "response seq "))
      << without.output;
}

TEST_F(CcLink, SecondMasterIsRefusedWhileTheFirstKeepsItsLinkWhichDropsAfterItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  // A second address on the peer interface lets the second master send from a different source IP
  // than the first.
  Child add({"ip", "netns", "exec", peer_, "ip", "addr", "add", "192.0.2.21/24", "dev", "vxpeer0"},
            dir_ + "/addr.log");
  ASSERT_EQ(add.wait_exit(5s), 0) << add.output();

  auto first = start_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "10", "--duration",
                             "4", "--link-timeout-ms", "500", "--link-timeout-count", "3"});
  ASSERT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) != 0; })) << first->output();
  auto second = run_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "10", "--count", "5",
                            "--source", "192.0.2.21"});
  // Refused with end code 0xCFE0, the second master exits with 1, while the first one keeps
  // RUNNING set.
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("from 192.0.2.21"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("cyclic end code 0xCFE0"), std::string::npos) << second.output;
  EXPECT_NE(status() & host::kStatusRunning, 0u) << "the first master lost its link";
  EXPECT_EQ(first->wait_exit(10s), 0) << first->output();
  // "refused 0," shows that none of the first master's requests was refused while the second one
  // was turned away.
  EXPECT_NE(first->output().find("refused 0,"), std::string::npos) << first->output();
  EXPECT_NE(core_->log().find("Detected other master with IP 0xC0000215"), std::string::npos) << core_->log();

  // The master has gone silent: the link drops after 500 ms x 3.
  EXPECT_NE(status() & host::kStatusRunning, 0u);
  // The first master has ended after its 4 s; with a link time-out of 500 ms x 3, RUNNING must
  // fall about 1.5 s later, within the 5 s poll.
  EXPECT_TRUE(poll_until(5s, [&] { return (status() & host::kStatusRunning) == 0; }));
  // After the link drops, the output image including both status bytes returns to zero.
  EXPECT_EQ(client_.get_outputs(), (Bytes{0, 0, 0, 0, 0}));
}

TEST_F(CcLink, WrongStationCountIsRefusedWithItsEndCode) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  // The bus configuration declares two stations, so a master claiming one is refused with 0xCFE1
  // and never brings RUNNING.
  auto r = run_master({"cyclic", "--target", kDeviceIp, "--stations", "1", "--period-ms", "10", "--count", "5"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cyclic end code 0xCFE1"), std::string::npos) << r.output;
  EXPECT_EQ(status() & host::kStatusRunning, 0u);
}

TEST_F(CcLink, ParametersThroughSlmp) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  // Ids 0x1000 and 0x1003 are parameters 0 and 3 of slot 1, printed in their stored byte order.
  auto read = run_master({"param-read", "--target", kDeviceIp, "--id", "0x1000", "--id", "0x1003"});
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_NE(read.output.find("parameter 0x1000: size 2, value 34 12"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("parameter 0x1003: size 2, value 11 11"), std::string::npos) << read.output;

  // "EFBE" is written as the bytes EF BE, and the core records the write as coming from the bus,
  // for slot 1, parameter 3.
  auto write = run_master({"param-write", "--target", kDeviceIp, "--set", "0x1003=EFBE"});
  ASSERT_EQ(write.status, 0) << write.output;
  EXPECT_EQ(client_.get_param(1, 3), (host::ParamValue{{0xEF, 0xBE}, 0}));
  auto written = client_.get_written_param();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->slot, 1);
  EXPECT_EQ(written->param, 3);

  // Refusals, named with their end codes.
  auto unknown = run_master({"param-read", "--target", kDeviceIp, "--id", "0x5000"});
  EXPECT_EQ(unknown.status, 1) << unknown.output;
  EXPECT_NE(unknown.output.find("0xCF30"), std::string::npos) << unknown.output;
  auto no_window = run_master({"param-write", "--target", kDeviceIp, "--set", "0x1003=0102", "--no-window"});
  EXPECT_EQ(no_window.status, 1) << no_window.output;
  EXPECT_NE(no_window.output.find("0xCF31"), std::string::npos) << no_window.output;
  // Only one byte for a 16-bit parameter.
  auto wrong_size = run_master({"param-write", "--target", kDeviceIp, "--set", "0x1003=01"});
  EXPECT_EQ(wrong_size.status, 1) << wrong_size.output;
  EXPECT_NE(wrong_size.output.find("0xC05C"), std::string::npos) << wrong_size.output;
  // None of the refused writes changed the stored value.
  EXPECT_EQ(client_.get_param(1, 3), (host::ParamValue{{0xEF, 0xBE}, 0}));

  auto settings = run_master({"comm-settings", "--target", kDeviceIp, "--flags", "3"});
  ASSERT_EQ(settings.status, 0) << settings.output;
  EXPECT_NE(settings.output.find("value A 45237 value B 30000"), std::string::npos) << settings.output;
  // The device identifies itself with model 0x00010002, as the cyclic output shows, so comparing
  // against 0x00010003 reports model-differs.
  auto compare = run_master({"compare", "--target", kDeviceIp, "--vendor", "0x0F2A", "--model", "0x00010003"});
  ASSERT_EQ(compare.status, 0) << compare.output;
  EXPECT_NE(compare.output.find("result 0x0002 model-differs"), std::string::npos) << compare.output;
}

TEST_F(CcLink, NodeSearchAnswerReachesThePeerByBroadcast) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  const std::string mac = device_mac();
  ASSERT_FALSE(mac.empty());
  // No --target: the search is broadcast, and the master collects answers for 1500 ms.
  auto r = run_master({"search", "--wait-ms", "1500"});
  ASSERT_EQ(r.status, 0) << r.output << core_->log();
  EXPECT_NE(r.output.find("1 device(s) answered"), std::string::npos) << r.output;
  // The answer must carry the interface's real MAC, read through plat_netif_get, and the device's
  // current address and netmask.
  EXPECT_NE(r.output.find("device MAC " + mac + " IP 192.0.2.10 netmask 255.255.255.0 vendor 0x0F2A model "
                          "0x00010002 version 3 port 61451"),
            std::string::npos)
      << r.output;
}

TEST_F(CcLink, IpAddressSettingChangesTheDeviceAddress) {
  ASSERT_NO_FATAL_FAILURE(configure_and_activate());
  const std::string mac = device_mac();
  ASSERT_FALSE(mac.empty());

  // Requests the device ignores: another MAC, a netmask with a hole.
  auto other = run_master({"set-ip", "--mac", "02:00:00:00:00:99", "--ip", "192.0.2.11", "--timeout-ms", "1500"});
  EXPECT_EQ(other.status, 1) << other.output;
  EXPECT_NE(other.output.find("no answer to the IP address setting"), std::string::npos) << other.output;
  auto holey = run_master(
      {"set-ip", "--mac", mac, "--ip", "192.0.2.11", "--netmask", "255.0.255.0", "--timeout-ms", "1500"});
  EXPECT_EQ(holey.status, 1) << holey.output;
  EXPECT_NE(ip_addr_show().find("inet 192.0.2.10/24"), std::string::npos);

  auto set = run_master({"set-ip", "--mac", mac, "--ip", "192.0.2.11", "--netmask", "255.255.255.0", "--timeout-ms",
                         "5000"});
  ASSERT_EQ(set.status, 0) << set.output << core_->log();
  EXPECT_NE(set.output.find("device " + mac + " now has IP 192.0.2.11"), std::string::npos) << set.output;
  // The new address appears on the interface asynchronously, so the ip listing is polled.
  EXPECT_TRUE(poll_until(3s, [&] { return ip_addr_show().find("inet 192.0.2.11/24") != std::string::npos; }))
      << ip_addr_show();
  // The old address must be gone, not just joined by the new one.
  EXPECT_EQ(ip_addr_show().find("inet 192.0.2.10/"), std::string::npos) << ip_addr_show();

  // The device serves the master at its new address.
  auto cyclic = run_master({"cyclic", "--target", "192.0.2.11", "--stations", "2", "--period-ms", "10", "--count",
                            "20"});
  // The core keeps serving cyclic frames at its new address.
  EXPECT_EQ(cyclic.status, 0) << cyclic.output;
  EXPECT_NE(cyclic.output.find("slave 192.0.2.11"), std::string::npos) << cyclic.output;
}

// examples/cclink.json brought up with vexa-host: "Inputs 0-15" (0x8001) in
// RX bytes 0-1 of station 1, "AI channels" in RWr words 0-3 and "AI status"
// in word 4 of station 2; "Outputs 0-7" from RY byte 0 of station 1.
TEST_F(CcLink, ExampleDescriptionWithTheHostTool) {
  // The test's own client disconnects, so vexa-host is the only one configuring the core.
  client_.disconnect();
  // vexa-host runs for 8 s in the background, long enough to cover the master's 2 s run after
  // activation.
  Child host({VEXA_HOST_BIN, "--port", std::to_string(core_->rpc_port()), "--duration", "8", "--show-outputs",
              std::string(VEXA_EXAMPLES_DIR) + "/cclink.json"},
             dir_ + "/host.log");
  // Waits up to 10 s for the first activation line logged by the core.
  ASSERT_TRUE(core_->wait_for_line("[INFO ] Configuration activated", 1, 10s)) << core_->log() << host.output();
  auto r = run_master({"cyclic", "--target", kDeviceIp, "--stations", "2", "--period-ms", "10", "--duration", "2",
                       "--ry", "1:0=0x5A"});
  ASSERT_EQ(r.status, 0) << r.output;
  // "01 80" is input 0x8001 in RX bytes 0-1, low byte first.
  EXPECT_EQ(last_rx(r.output, 1), "01 80 00 00 00 00 00 00") << r.output;
  auto words = last_rwr(r.output, 2);
  ASSERT_EQ(words.size(), 32u) << r.output;
  // Compares the four AI channel words and the AI status word; the remaining 27 words are not
  // checked.
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 5),
            (std::vector<std::string>{"0064", "00C8", "012C", "0190", "0000"}))
      << r.output;
  // Lets vexa-host finish its run, so it ends by itself before the ChildProcess is destroyed and
  // would otherwise signal it.
  host.wait_exit(15s);
}

}  // namespace
}  // namespace vexa::test
