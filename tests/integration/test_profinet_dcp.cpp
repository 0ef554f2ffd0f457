// PROFINET DCP on the wire, across a veth pair: the real vexa-core runs a
// PROFINET device on vxdev0 (192.0.2.10) in the device namespace, configured
// over the host link with a settings file of the test's own; an engineering
// tool's side is played from the peer namespace by scapy's DCP layer
// (pn_dcp_scapy.py beside this file, run with /usr/bin/python3), and tshark
// decodes a capture of the exchange. Covers Identify (all, by name), Set
// name of station and IP suite (permanent: in the settings file; temporary
// and a reset to factory: not; the interface moves to the new address),
// the configured default name and a whole 240-character name kept across a
// restart, Set Signal (the host's signal-LED message),
// Get, the Identify response delay, the Hello at start, and malformed frames
// that must leave the device answering, and the warning of a device started
// without the right to open raw sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/vx_core.h"
#include "core_process.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "tests/support/json_lines.h"
#include "tests/support/model_records.h"
#include "tests/support/temp_dir.h"

#ifndef PN_DCP_SCRIPTS_DIR
#error "PN_DCP_SCRIPTS_DIR must name tests/integration"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kDeviceIf = "vxdev0";
const char* const kPeerIf = "vxpeer0";
const char* const kStationName = "vexa-dcp-dev";  // in the settings file at start
// Slack for starting python3/scapy or tshark on a loaded machine.
constexpr auto kRunLimit = 40s;

std::string mac_text(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

class ProfinetDcp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("NETNS_PEER");
    if (peer == nullptr) GTEST_SKIP() << "needs the peer namespace of scripts/netns-run --peer";
    peer_ = peer;
    settings_ = dir_ + "/INFO";
    const auto netif = plat_netif_get(kDeviceIf);
    ASSERT_TRUE(netif);
    mac_ = mac_text(netif->mac);

    const std::string initial = initial_settings();
    if (!initial.empty()) std::ofstream(settings_) << initial;
    ASSERT_NO_FATAL_FAILURE(start_core());
  }
  void TearDown() override { stop_core(); }

  // The settings file the device starts with (empty: none): its permanent
  // station name.
  virtual std::string initial_settings() const { return std::string("[network]\nhostname = ") + kStationName + "\n"; }
  virtual void before_activation() {}
  virtual void adjust(CoreProcess::Options&) const {}

  // Starts the core on the test's settings file and activates the device.
  void start_core() {
    CoreProcess::Options o;
    o.args = {kDeviceIf};
    o.env = {{"VEXA_SETTINGS_FILE", settings_}};
    adjust(o);
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
    ASSERT_NO_FATAL_FAILURE(before_activation());
    // One slot with one input byte; vendor 0xFEED, device 0x0001.
    ASSERT_EQ(client_.add_device(device_cfg(1, "vexa DCP test")), 0);
    ASSERT_EQ(client_.add_slot(0, slot_cfg(8, 0, 1, 0, 0, "in8")), 0);
    ASSERT_EQ(client_.add_input_signal(0, 0, signal("in8", VX_DTYPE_UINT8, 8, 0)), 0);
    ASSERT_EQ(client_.add_bus_config(profinet_busconf({profinet_module(0x10, 0x11)}, {0})), 0);
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(poll_until(5s, [&] {
      auto st = client_.get_status();
      return st && (st->status & host::kStatusConfigured);
    })) << core_->log();
  }
  void stop_core() {
    client_.disconnect();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  std::vector<std::string> scapy_argv(const std::vector<std::string>& args, const std::string& pcap = "") const {
    std::vector<std::string> argv{"ip", "netns", "exec", peer_, "env", "PCAP=" + pcap, "/usr/bin/python3",
                                  std::string(PN_DCP_SCRIPTS_DIR) + "/pn_dcp_scapy.py", kPeerIf};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs the scapy peer once for all `steps` (each a command and its
  // arguments); their JSON reports in order.
  std::vector<Json> scapy_steps(const std::vector<std::vector<std::string>>& steps, const std::string& pcap = "") {
    std::vector<std::string> args;
    for (const auto& step : steps) {
      if (!args.empty()) args.push_back("+");
      args.insert(args.end(), step.begin(), step.end());
    }
    ChildProcess child(scapy_argv(args, pcap), dir_ + "/scapy" + std::to_string(++runs_) + ".log");
    const auto status = child.wait_exit(kRunLimit);
    EXPECT_EQ(status, 0) << child.output();
    std::vector<Json> reports;
    std::istringstream lines(child.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.front() != '{') continue;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) reports.push_back(std::move(j));
    }
    EXPECT_EQ(reports.size(), steps.size()) << child.output();
    reports.resize(steps.size());
    return reports;
  }
  Json scapy(const std::vector<std::string>& args, const std::string& pcap = "") { return scapy_steps({args}, pcap)[0]; }
  // The entry of our device in an identify report; null if absent.
  Json ours(const Json& report) const {
    if (!report.contains("devices")) return nullptr;
    for (const Json& d : report["devices"]) {
      if (d.value("mac", "") == mac_) return d;
    }
    return nullptr;
  }
  std::string settings() const { return read_file(settings_).value_or(""); }
  // The ids of every queued host message, oldest first.
  std::vector<int32_t> message_ids() {
    std::vector<int32_t> out;
    for (int i = 0; i < 64; ++i) {
      auto m = client_.get_message();
      if (!m || m->rc < 0) break;
      out.push_back(m->message.id);
    }
    return out;
  }

  std::string peer_;
  TempDir tmp_{"vexa-pn-dcp-test"};
  const std::string dir_ = tmp_.str();
  std::string settings_;
  std::string mac_;
  int runs_ = 0;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

TEST_F(ProfinetDcp, IdentifyFindsTheDeviceWithItsNameAndAddress) {
  const Json all = scapy({"identify"});
  const Json d = ours(all);
  ASSERT_FALSE(d.is_null()) << all.dump() << core_->log();
  EXPECT_EQ(d.value("name", ""), kStationName);
  EXPECT_EQ(d.value("ip", ""), "192.0.2.10");
  EXPECT_EQ(d.value("netmask", ""), "255.255.255.0");
  EXPECT_EQ(d.value("vendor_id", 0), 0xFEED);
  EXPECT_EQ(d.value("device_id", 0), 0x0001);
  EXPECT_EQ(d.value("role", 0), 1);
  EXPECT_EQ(d.value("type", ""), "vexa DCP test");

  const auto by_name = scapy_steps({{"identify", kStationName}, {"identify", "someone-else"}});
  EXPECT_FALSE(ours(by_name[0]).is_null());
  EXPECT_TRUE(ours(by_name[1]).is_null());
}

// The Identify answer waits for its share of the spread the request asked
// for (0..factor-1 times 10 ms, by the device's MAC address); a Get sent
// right behind it is answered meanwhile.
TEST_F(ProfinetDcp, IdentifyResponseDelayDoesNotHoldBackOtherAnswers) {
  const auto netif = plat_netif_get(kDeviceIf);
  ASSERT_TRUE(netif);
  const uint32_t spread = uint32_t{netif->mac[4]} << 8 | netif->mac[5];
  uint32_t factor = 50;
  while (factor < 150 && spread % factor < 40) ++factor;  // a delay of 400 ms at least
  const double delay_ms = spread % factor * 10.0;
  const Json t = scapy({"identify-then-get", mac_, std::to_string(factor)});
  ASSERT_TRUE(t.contains("identify_ms") && t.contains("get_ms")) << t.dump();
  EXPECT_GE(t["identify_ms"].get<double>(), delay_ms - 20) << t.dump();
  EXPECT_LT(t["identify_ms"].get<double>(), factor * 10.0 + 1000) << t.dump();
  if (delay_ms >= 400) {
    EXPECT_LT(t["get_ms"].get<double>(), t["identify_ms"].get<double>()) << t.dump();
  }
}

TEST_F(ProfinetDcp, PermanentNameAndIpGoToTheSettingsFileTemporaryOnesAndAResetDoNot) {
  const auto perm = scapy_steps(
      {{"set-name", mac_, "line-4-valve", "perm"}, {"set-ip", mac_, "192.0.2.77", "255.255.0.0", "192.0.2.1", "perm"}});
  EXPECT_EQ(perm[0]["errors"], Json::parse("[[2,2,0]]"));
  EXPECT_EQ(perm[1]["errors"], Json::parse("[[1,2,0]]"));
  std::string saved;
  EXPECT_TRUE(poll_until(5s, [&] {
    saved = settings();
    return saved.find("hostname = line-4-valve\n") != std::string::npos &&
           saved.find("ipaddr = 192.0.2.77\n") != std::string::npos;
  })) << saved;
  EXPECT_NE(saved.find("\nnetmask = 255.255.0.0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ngateway = 192.0.2.1\n"), std::string::npos) << saved;

  const auto r = scapy_steps({{"set-name", mac_, "line-4-spare", "temp"},
                               {"set-ip", mac_, "192.0.2.78", "255.255.255.0", "0.0.0.0", "temp"},
                               {"set-name", mac_, "Not.A.Name", "perm"},  // refused: BlockError 5
                               {"get-name", mac_},
                               {"identify", "line-4-spare"},
                               {"reset", mac_, "2"}});  // communication parameters: not saved
  EXPECT_EQ(r[0]["errors"], Json::parse("[[2,2,0]]"));
  EXPECT_EQ(r[1]["errors"], Json::parse("[[1,2,0]]"));
  EXPECT_EQ(r[2]["errors"], Json::parse("[[2,2,5]]"));
  EXPECT_EQ(r[3]["name"], "line-4-spare");
  EXPECT_EQ(r[5]["errors"], Json::parse("[[5,6,0]]"));
  const Json d = ours(r[4]);
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d.value("ip", ""), "192.0.2.78");
  ::usleep(300 * 1000);  // time for a deferred write, which must not come
  EXPECT_EQ(settings(), saved);
}

// A Set IP moves the interface itself: the kernel carries the new address,
// the old one is gone, the peer reaches the device there, and Identify
// answers with it.
TEST_F(ProfinetDcp, SetIpMovesTheInterfaceSoThePeerReachesTheDeviceThere) {
  EXPECT_EQ(scapy({"set-ip", mac_, "192.0.2.55", "255.255.255.0", "0.0.0.0", "temp"})["errors"],
            Json::parse("[[1,2,0]]"));
  ChildProcess addr({"ip", "-4", "-o", "addr", "show", "dev", kDeviceIf}, dir_ + "/addr.log");
  EXPECT_EQ(addr.wait_exit(kRunLimit), 0);
  EXPECT_NE(addr.output().find("inet 192.0.2.55/24 "), std::string::npos) << addr.output();
  EXPECT_EQ(addr.output().find("192.0.2.10/"), std::string::npos) << addr.output();
  const auto r = scapy_steps({{"ping", "192.0.2.55"}, {"identify"}});
  EXPECT_EQ(r[0]["reply"], true);
  const Json d = ours(r[1]);
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d.value("ip", ""), "192.0.2.55");
}

TEST_F(ProfinetDcp, SignalReachesTheHostAsASignalLedMessage) {
  message_ids();  // whatever activation queued
  EXPECT_EQ(scapy({"signal", mac_})["errors"], Json::parse("[[5,3,0]]"));
  std::vector<int32_t> ids;
  EXPECT_TRUE(poll_until(3s, [&] {
    for (int32_t id : message_ids()) ids.push_back(id);
    return std::find(ids.begin(), ids.end(), VX_MESSAGE_ID_PROFINET_SIGNAL_LED) != ids.end();
  })) << core_->log();
}

TEST_F(ProfinetDcp, TsharkDecodesTheExchangeWithoutErrors) {
  const std::string pcap = dir_ + "/dcp.pcap";
  const auto r = scapy_steps({{"identify"},
                               {"set-name", mac_, "tshark-named", "temp"},
                               {"set-ip", mac_, "192.0.2.10", "255.255.255.0", "192.0.2.1", "temp"},
                               {"signal", mac_},
                               {"get-name", mac_}},
                              pcap);
  ASSERT_FALSE(ours(r[0]).is_null());
  EXPECT_EQ(r[4]["name"], "tshark-named");
  ASSERT_TRUE(std::filesystem::exists(pcap));

  auto decode = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tshark", "-n", "-r", pcap});
    ChildProcess t(args, dir_ + "/decode" + std::to_string(++runs_) + ".log");
    EXPECT_EQ(t.wait_exit(kRunLimit), 0) << t.output();
    std::string shown;  // without the notice about running as root
    std::istringstream lines(t.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Running as user") == std::string::npos) shown += line + "\n";
    }
    return shown;
  };
  const std::string bad = decode({"-Y", "_ws.malformed || _ws.expert.severity >= error"});
  EXPECT_EQ(bad, "") << bad;
  // Our answers, field by field as tshark reads them.
  const std::string fields =
      decode({"-Y", "eth.src == " + mac_ + " && pn_dcp", "-T", "fields", "-e", "pn_dcp.service_id", "-e",
              "pn_dcp.suboption_device_nameofstation", "-e", "pn_dcp.suboption_ip_ip", "-e", "pn_dcp.block_error"});
  EXPECT_NE(fields.find(kStationName), std::string::npos) << fields;  // Identify response
  EXPECT_NE(fields.find("192.0.2.10"), std::string::npos) << fields;
  EXPECT_NE(fields.find("tshark-named"), std::string::npos) << fields;  // Get response
  std::istringstream lines(fields);
  int answers = 0;
  for (std::string line; std::getline(lines, line);) answers += line.empty() ? 0 : 1;
  EXPECT_EQ(answers, 5) << fields;
}

TEST_F(ProfinetDcp, MalformedFramesLeaveTheDeviceAnswering) {
  const std::string settings_before = settings();
  const std::string dst = [&] {
    std::string m = mac_;
    std::erase(m, ':');
    return m;
  }();
  const std::string src = "020000aabbcc";
  const std::string eth = dst + src + "8892";
  const std::vector<std::string> frames = {
      eth + "fefd",                                                          // no DCP header
      eth + "fefd04000000000100000010" + "0202ffff0001",                     // data length past the frame
      eth + "fefd0400000000010000000a" + "02020020000170",                   // block length past the data
      eth + "fefd04000000000100000006" + "4201000200000000",                 // an unknown option
      eth + "fefd04000000000100000003" + "020200",                           // a cut block header
      eth + "fefd0300000000010000000301",                                    // an odd Get
      "010ecf000000" + src + "8892fefe05000000000100010008ffff000400000000", // Identify, filter too long
      eth + "fefd04000000000100000008" + "010200040001c000",                 // IP block too short
  };
  std::vector<std::string> args{"raw"};
  for (const std::string& f : frames) {
    args.push_back(f);
    if (args.back().size() < 120) args.back().resize(120, '0');  // the Ethernet minimum
  }
  EXPECT_EQ(scapy(args)["sent"], frames.size());
  // Still answering, still named, nothing set by the short IP block.
  const Json d = ours(scapy({"identify"}));
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d.value("name", ""), kStationName);
  EXPECT_EQ(d.value("ip", ""), "192.0.2.10");
  EXPECT_EQ(settings(), settings_before);
}

// A device whose settings hold no station name answers with its configured
// default until a name is assigned permanently, and keeps the whole assigned
// name (up to 240 characters) across a restart. A temporary IP suite in use
// never reaches the settings file with a permanent name.
class ProfinetDcpNoStoredName : public ProfinetDcp {
 protected:
  std::string initial_settings() const override { return ""; }
};

TEST_F(ProfinetDcpNoStoredName, ConfiguredDefaultUntilANameIsAssignedThenTheWholeNameAfterARestart) {
  const Json first = ours(scapy({"identify"}));
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.value("name", ""), "vexa-pn-test");  // the configured default station name

  const std::string name =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(48, 'd');
  ASSERT_EQ(name.size(), 240u);
  const auto r = scapy_steps(
      {{"set-ip", mac_, "192.0.2.78", "255.255.255.0", "192.0.2.254", "temp"}, {"set-name", mac_, name, "perm"}});
  EXPECT_EQ(r[0]["errors"], Json::parse("[[1,2,0]]"));
  EXPECT_EQ(r[1]["errors"], Json::parse("[[2,2,0]]"));
  std::string saved;
  EXPECT_TRUE(poll_until(5s, [&] {
    saved = settings();
    return saved.find("\nhostname = " + name.substr(0, 79) + "\n") != std::string::npos &&
           read_file(settings_ + ".station-name") == name;
  })) << saved;
  EXPECT_EQ(saved.find("192.0.2.78"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("192.0.2.254"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\ndhcp = false"), std::string::npos) << saved;

  stop_core();
  ASSERT_NO_FATAL_FAILURE(start_core());
  const Json again = ours(scapy({"identify"}));
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again.value("name", ""), name);
}

// Started without the right to open raw sockets, the device still runs and
// says once, as a warning, what the user must do for DCP.
class ProfinetDcpNoRawRights : public ProfinetDcp {
 protected:
  void adjust(CoreProcess::Options& o) const override {
    o.args.insert(o.args.begin(), {"--bounding-set=-net_raw", "--inh-caps=-net_raw", "--", o.binary});
    o.binary = "/usr/bin/setpriv";
  }
};

TEST_F(ProfinetDcpNoRawRights, ActivationWarnsOnceWhatToDo) {
  size_t warnings = 0;
  for (const std::string& line : core_->lines()) {
    if (line.find("DCP") == std::string::npos) continue;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    if (line.find("WARN") != std::string::npos && line.find("CAP_NET_RAW") != std::string::npos &&
        line.find("root") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u) << core_->log();
  EXPECT_TRUE(ours(scapy({"identify"})).is_null()) << "no DCP without the right";
}

// A device that starts with a name and an address announces itself.
class ProfinetDcpHello : public ProfinetDcp {
 protected:
  void before_activation() override {
    hello_ = std::make_unique<ChildProcess>(scapy_argv({"hello-wait", "20"}), dir_ + "/hello.log");
    ASSERT_TRUE(hello_->wait_for_output("sniffing", kRunLimit)) << hello_->output();
  }
  std::unique_ptr<ChildProcess> hello_;
};

TEST_F(ProfinetDcpHello, HelloAtStart) {
  EXPECT_EQ(hello_->wait_exit(kRunLimit), 0) << hello_->output();
  const Json report = last_json_line(hello_->output());
  ASSERT_TRUE(report.contains("hellos")) << hello_->output();
  ASSERT_EQ(report["hellos"].size(), 1u) << report.dump() << core_->log();
  const Json& h = report["hellos"][0];
  EXPECT_EQ(h.value("mac", ""), mac_);
  EXPECT_EQ(h.value("name", ""), kStationName);
  EXPECT_EQ(h.value("ip", ""), "192.0.2.10");
}

}  // namespace
}  // namespace vexa::test
