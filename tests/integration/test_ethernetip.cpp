// The EtherNet/IP adapter in the real vexa-core, across a veth pair: the
// core runs in the device namespace on vxdev0 (192.0.2.10), configured over
// the host link; the scanners run in the peer namespace (192.0.2.20). Our
// own scanner library (vexa_enip_scanner, written from the frame layouts)
// opens its sockets from a thread that has entered the peer namespace; the
// independent peers (st-ethernet-ip's Browser and IO.Scanner, nmap's
// enip-info) run there with `ip netns exec`, and tshark captures on vxdev0.
// Covers discovery (unicast and broadcast) with the identity of the
// description, explicit messages to every object, the non-volatile QoS and
// TCP/IP values, the Identity reset, assembly ids cut to 8 bits, a device
// without outputs or parameters, the configuration assembly, class-1
// exchange as exclusive owner with its time-out and run/idle, and bad input
// over the real sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_reads.h"
#include "tests/support/json_lines.h"
#include "core_process.h"
#include "eips_client.h"
#include "eips_frames.h"
#include "host/client.h"
#include "model/vx_model.h"
#include "platform/plat.h"
#include "tests/support/model_records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/netns.h"

#ifndef VEXA_ENIP_PEERS_DIR
#error "VEXA_ENIP_PEERS_DIR must name tools/enip-peers"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;
namespace eips = vexa::eips;

const char* const kDeviceIf = "vxdev0";
const char* const kDeviceIp = "192.0.2.10";
constexpr uint32_t kDeviceAddress = 0xC000020A;  // 192.0.2.10
constexpr uint32_t kBroadcast = 0xC00002FF;      // 192.0.2.255
const plat::Ipv4Endpoint kEncap{kDeviceAddress, eips::kEncapPort};
const char* const kReadyLine = "[INFO ] EtherNet/IP initialized. Waiting for connection.";
const char* const kResetLine = "[INFO ] EtherNet/IP initiating system reset";
const char* const kSerialLine = "[INFO ] \"0\" is not a valid serial number, \"1\" will be used.";
// Slack for starting node, nmap or tshark on a loaded machine.
constexpr auto kStartSlack = 15s;

using vexa::test::last_json_line;

// Runs `f` on a thread that has entered the peer namespace: sockets made
// there live in that namespace (and keep working from any thread after).
// False when the namespace could not be entered.
uint16_t u16(const Bytes& b, size_t at = 0) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t u32(const Bytes& b, size_t at = 0) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
// A CIP STRING as the TCP/IP host name takes it: 16-bit length, the
// characters, padded to a whole word.
Bytes cip_string(const std::string& text) {
  Bytes b{static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
  b.insert(b.end(), text.begin(), text.end());
  if (text.size() % 2 != 0) b.push_back(0);
  return b;
}

// The devices of the tests.
enum class Device {
  // One slot: input UINT32 (4 bytes), output UINT16 (2 bytes), two UINT16
  // parameters (0x1234, 0x5678); assemblies 100 / 150 / 151 / 152 / 153;
  // serial number 305419896 (0x12345678).
  kFull,
  // One slot with an input UINT16 only; serial number "SN-7"; the input
  // assembly configured as 300.
  kInputsOnly,
};

class EthernetIp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("NETNS_PEER");
    if (peer == nullptr) {
      GTEST_SKIP() << "needs the peer namespace of scripts/netns-run --peer";
    }
    peer_ = peer;
    qos_file_ = dir_ + "/enip_qos.cfg";
    settings_file_ = dir_ + "/settings.ini";
    ASSERT_NO_FATAL_FAILURE(start_core(kDeviceIf));
  }
  // A core on `interface` (as the command line names it), with the host link connected.
  void start_core(const std::string& interface) {
    CoreProcess::Options o;
    o.args = {interface};
    o.env = {{"VEXA_QOS_FILE", qos_file_}, {"VEXA_SETTINGS_FILE", settings_file_}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
  }
  // Ends the core and starts a new one (same files, new process).
  void restart_core(const std::string& interface = kDeviceIf) {
    client_.disconnect();
    ASSERT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    ASSERT_NO_FATAL_FAILURE(start_core(interface));
  }
  void TearDown() override {
    client_.disconnect();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  void bring_up(Device device) {
    if (device == Device::kFull) {
      ASSERT_EQ(client_.add_device({"vexa EIP test", "305419896", false, 1}), 0);
      ASSERT_EQ(client_.add_slot(0, slot_cfg(32, 16, 1, 1, 2, "io")), 0);
      ASSERT_EQ(client_.add_input_signal(0, 0, signal("in32", VX_DTYPE_UINT32, 32, 0)), 0);
      ASSERT_EQ(client_.add_output_signal(0, 0, signal("out16", VX_DTYPE_UINT16, 16, 0)), 0);
      ASSERT_EQ(client_.add_param(0, 0, param("p0", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12})), 0);
      ASSERT_EQ(client_.add_param(0, 1, param("p1", VX_DTYPE_UINT16, 16, 2, {0x78, 0x56})), 0);
      ASSERT_EQ(client_.add_bus_config(ethernetip_busconf()), 0);
    } else {
      ASSERT_EQ(client_.add_device({"vexa EIP in", "SN-7", false, 1}), 0);
      ASSERT_EQ(client_.add_slot(0, slot_cfg(16, 0, 1, 0, 0, "in")), 0);
      ASSERT_EQ(client_.add_input_signal(0, 0, signal("in16", VX_DTYPE_UINT16, 16, 0)), 0);
      ASSERT_EQ(client_.add_bus_config(ethernetip_busconf(300)), 0);
    }
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(poll_until(5s, [&] { return status() & host::kStatusConfigured; }))
        << "activation of the EtherNet/IP device failed\n"
        << core_->log();
    ASSERT_TRUE(core_->wait_for_line(kReadyLine, 1, 5s)) << core_->log();
  }

  uint32_t status() { return vexa::test::status_or_zero(client_); }
  uint32_t events() { return vexa::test::events_or_zero(client_); }

  std::optional<eips::Session> open_session(std::string* error) {
    std::optional<eips::Session> s;
    EXPECT_TRUE(in_netns(peer_, [&] { s = eips::Session::open(kEncap, 2000ms, error); }));
    return s;
  }

  // A Get_Attribute_Single that must succeed; its data.
  Bytes get(eips::Session& s, uint32_t cls, uint32_t inst, uint32_t attr) {
    std::string error;
    auto r = s.get_attribute_single(cls, inst, attr, &error);
    EXPECT_TRUE(r) << error;
    if (!r) return {};
    EXPECT_EQ(r->general_status, 0) << "Get " << cls << "/" << inst << "/" << attr;
    return r->data;
  }
  uint8_t set_status(eips::Session& s, uint32_t cls, uint32_t inst, uint32_t attr, const Bytes& value) {
    std::string error;
    auto r = s.set_attribute_single(cls, inst, attr, value, &error);
    EXPECT_TRUE(r) << error;
    return r ? r->general_status : 0xFF;
  }
  // Bits 4..7 of the Identity status word.
  int extended_status(eips::Session& s) {
    const Bytes st = get(s, 1, 1, 5);
    return st.size() == 2 ? (u16(st) >> 4) & 0x0F : -1;
  }

  std::vector<eips::Answer<eips::Identity>> discover(plat::Ipv4Endpoint to, bool broadcast) {
    std::optional<std::vector<eips::Answer<eips::Identity>>> answers;
    std::string error;
    EXPECT_TRUE(in_netns(peer_, [&] {
      eips::DiscoveryOptions o;
      o.to = to;
      o.broadcast = broadcast;
      o.window = 700ms;
      answers = eips::list_identity(o, &error);
    }));
    EXPECT_TRUE(answers) << error;
    return answers ? *answers : std::vector<eips::Answer<eips::Identity>>{};
  }

  // Opens a class-1 connection from the peer namespace on the session.
  std::optional<eips::IoConnection> open_io(eips::Session& s, const eips::IoOptions& o, eips::ForwardOpenReply* reply,
                                            std::string* error) {
    std::optional<eips::IoConnection> c;
    EXPECT_TRUE(in_netns(peer_, [&] { c = eips::IoConnection::open(s, o, reply, error); }));
    return c;
  }

  static eips::IoOptions io_options(eips::IoKind kind, uint32_t consumed, uint32_t produced, uint16_t o2t,
                                    uint16_t t2o) {
    eips::IoOptions o;
    o.kind = kind;
    o.path.config = 151;
    o.path.consumed = consumed;
    o.path.produced = produced;
    o.o2t_size = o2t;
    o.t2o_size = t2o;
    o.timeout_multiplier = 3;  // x32: 320 ms at 10 ms
    return o;
  }

  std::string peer_;
  TempDir tmp_{"vexa-enip-test"};
  const std::string dir_ = tmp_.str();
  std::string qos_file_;
  std::string settings_file_;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
};

// Runs a connection's exchange on a thread of its own until stopped.
class Exchange {
 public:
  explicit Exchange(eips::IoConnection& c, std::chrono::milliseconds limit = 20s) : c_(c) {
    thread_ = std::thread([this, limit] {
      stats_ = c_.exchange(limit, [this](const eips::Production&) { productions_.fetch_add(1); });
    });
  }
  ~Exchange() { stop(); }
  uint64_t productions() const { return productions_.load(); }
  const eips::IoStats& stop() {
    c_.control().stop();
    if (thread_.joinable()) thread_.join();
    return stats_;
  }

 private:
  eips::IoConnection& c_;
  std::atomic<uint64_t> productions_{0};
  eips::IoStats stats_;
  std::thread thread_;
};

TEST_F(EthernetIp, ListIdentityUnicastAndBroadcastShowTheDescription) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  for (const auto& [what, to, broadcast] :
       {std::tuple{"unicast", kEncap, false}, std::tuple{"subnet broadcast", plat::Ipv4Endpoint{kBroadcast, 44818}, true},
        std::tuple{"broadcast", plat::Ipv4Endpoint{plat::kIpv4Broadcast, 44818}, true}}) {
    SCOPED_TRACE(what);
    const auto answers = discover(to, broadcast);
    ASSERT_EQ(answers.size(), 1u) << core_->log();
    const eips::Identity& id = answers[0].value;
    EXPECT_EQ(answers[0].from.address, kDeviceAddress);
    EXPECT_EQ(id.socket.address, kDeviceAddress);
    EXPECT_EQ(id.socket.port, 44818);
    EXPECT_EQ(id.vendor_id, 1234);
    EXPECT_EQ(id.device_type, 0x2B);
    EXPECT_EQ(id.product_code, 42);
    EXPECT_EQ(id.major_revision, 1);
    EXPECT_EQ(id.minor_revision, 2);
    EXPECT_EQ(id.serial_number, 305419896u);
    EXPECT_EQ(id.product_name, "vexa EIP test");
    EXPECT_EQ((id.status >> 4) & 0x0F, 3) << "no I/O connection yet";
  }
  EXPECT_EQ(core_->count(kSerialLine), 0u);
}

TEST_F(EthernetIp, ExplicitMessagesReachEveryObject) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  ASSERT_TRUE(client_.set_inputs(Bytes{0x11, 0x22, 0x33, 0x44, 0x00}));
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;

  // Identity.
  EXPECT_EQ(get(*s, 1, 1, 1), (Bytes{0xD2, 0x04}));
  EXPECT_EQ(get(*s, 1, 1, 6), (Bytes{0x78, 0x56, 0x34, 0x12}));
  const std::string name = "vexa EIP test";
  Bytes short_string{static_cast<uint8_t>(name.size())};
  short_string.insert(short_string.end(), name.begin(), name.end());
  EXPECT_EQ(get(*s, 1, 1, 7), short_string);
  // Class attributes of the Message Router: revision 1, one instance.
  EXPECT_EQ(get(*s, 2, 0, 1), (Bytes{1, 0}));
  EXPECT_EQ(get(*s, 2, 0, 2), (Bytes{1, 0}));
  // The input assembly holds the host's inputs; its size is attribute 4.
  EXPECT_TRUE(poll_until(2s, [&] { return get(*s, 4, 100, 3) == Bytes{0x11, 0x22, 0x33, 0x44}; }))
      << eips::hex_text(get(*s, 4, 100, 3));
  EXPECT_EQ(get(*s, 4, 100, 4), (Bytes{4, 0}));
  EXPECT_EQ(get(*s, 4, 151, 3), (Bytes{0x34, 0x12, 0x78, 0x56})) << "the parameters' defaults";
  // QoS: the defaults (scheduled 47, explicit 27).
  EXPECT_EQ(get(*s, 0x48, 1, 5), (Bytes{47}));
  EXPECT_EQ(get(*s, 0x48, 1, 8), (Bytes{27}));
  // TCP/IP: the interface's address, then the Ethernet Link's MAC.
  const Bytes config = get(*s, 0xF5, 1, 5);
  ASSERT_GE(config.size(), 8u);
  EXPECT_EQ(u32(config, 0), kDeviceAddress);
  EXPECT_EQ(u32(config, 4), 0xFFFFFF00u);
  auto netif = plat_netif_get(kDeviceIf);
  ASSERT_TRUE(netif);
  EXPECT_EQ(get(*s, 0xF6, 1, 3), Bytes(std::begin(netif->mac), std::end(netif->mac)));

  // The Connection Manager's instance takes no Get (it has no attributes).
  auto cm = s->get_attribute_single(6, 1, 1, &error);
  ASSERT_TRUE(cm) << error;
  EXPECT_NE(cm->general_status, 0);

  // Refusals: no such instance, an assembly only the host writes.
  auto missing = s->get_attribute_single(4, 99, 3, &error);
  ASSERT_TRUE(missing) << error;
  EXPECT_EQ(missing->general_status, 0x16);
  EXPECT_EQ(set_status(*s, 4, 100, 3, Bytes{1, 2, 3, 4}), 0x0E);
}

// The class attributes (revision, highest instance) answer for every class,
// the Connection Manager's as well: scanners read them to learn what the
// device has.
TEST_F(EthernetIp, ConnectionManagerClassAttributesAnswer) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(get(*s, 6, 0, 1), (Bytes{1, 0}));
  EXPECT_EQ(get(*s, 6, 0, 2), (Bytes{1, 0}));
}

TEST_F(EthernetIp, NonVolatileValuesAreStoredAndTheResetDeletesTheQosFile) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;

  // QoS: every attribute is non-volatile; the file holds the 8 values.
  EXPECT_EQ(set_status(*s, 0x48, 1, 8, Bytes{40}), 0);
  EXPECT_EQ(set_status(*s, 0x48, 1, 1, Bytes{1}), 0);
  EXPECT_EQ(read_file(qos_file_), std::string({1, 59, 47, 55, 47, 43, 31, 40}));
  EXPECT_EQ(set_status(*s, 0x48, 1, 5, Bytes{64}), 0x09) << "a DSCP above 63";
  EXPECT_EQ(read_file(qos_file_), std::string({1, 59, 47, 55, 47, 43, 31, 40}));

  // TCP/IP host name (a STRING padded to a whole word) lands in the settings file.
  const std::string host = "vexa-eip7";
  EXPECT_EQ(set_status(*s, 0xF5, 1, 6, cip_string(host)), 0);
  const auto settings = read_file(settings_file_);
  ASSERT_TRUE(settings) << "no settings file written\n" << core_->log();
  EXPECT_NE(settings->find("\nhostname = "), std::string::npos) << *settings;
  EXPECT_NE(settings->find(host), std::string::npos) << *settings;
  // Configuration control 0 (static): DHCP off in the settings file.
  EXPECT_EQ(get(*s, 0xF5, 1, 3), (Bytes{2, 0, 0, 0})) << "DHCP, as the settings start";
  EXPECT_EQ(set_status(*s, 0xF5, 1, 3, Bytes{0, 0, 0, 0}), 0);
  const auto static_settings = read_file(settings_file_);
  ASSERT_TRUE(static_settings);
  EXPECT_NE(static_settings->find("\ndhcp = false\n"), std::string::npos) << *static_settings;
  EXPECT_NE(static_settings->find(host), std::string::npos) << *static_settings;

  // Identity Reset type 1: back to the initial values, the QoS file deleted,
  // the reset line after each pass.
  auto reset = s->reset(1, &error);
  ASSERT_TRUE(reset) << error;
  EXPECT_EQ(reset->general_status, 0);
  EXPECT_TRUE(core_->wait_for_line(kResetLine, 3, 3s)) << core_->log();
  EXPECT_FALSE(std::filesystem::exists(qos_file_));
  auto after = open_session(&error);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(get(*after, 0x48, 1, 8), (Bytes{27}));
  EXPECT_EQ(get(*after, 0x48, 1, 1), (Bytes{0}));
}

TEST_F(EthernetIp, DeviceWithoutOutputsOrParameters) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kInputsOnly));
  ASSERT_TRUE(client_.set_inputs(Bytes{0xCD, 0xAB, 0x00}));
  // A serial number text that does not start with a digit gives 1.
  EXPECT_EQ(core_->count(kSerialLine), 1u) << core_->log();
  const auto answers = discover(kEncap, false);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value.serial_number, 1u);
  EXPECT_EQ(answers[0].value.product_name, "vexa EIP in");

  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  // Assembly 300 is used as 300 & 0xFF = 44.
  EXPECT_TRUE(poll_until(2s, [&] { return get(*s, 4, 44, 3) == Bytes{0xCD, 0xAB}; }));
  auto wide = s->get_attribute_single(4, 300, 3, &error);
  ASSERT_TRUE(wide) << error;
  EXPECT_NE(wide->general_status, 0);
  // The configuration assembly takes no Set without parameters.
  EXPECT_EQ(set_status(*s, 4, 151, 3, Bytes{}), 0x0E);
  EXPECT_EQ(set_status(*s, 4, 151, 3, Bytes{1, 2}), 0x0E);

  // No exclusive owner without outputs.
  eips::ForwardOpenReply reply;
  auto owner = open_io(*s, io_options(eips::IoKind::kExclusiveOwner, 150, 44, 2, 2), &reply, &error);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(reply.ok) << "an exclusive owner opened on a device without outputs";
  EXPECT_NE(reply.general_status, 0);

  // Input only, then listen only beside it: both receive the inputs.
  auto input_only = open_io(*s, io_options(eips::IoKind::kInputOnly, 152, 44, 0, 2), &reply, &error);
  ASSERT_TRUE(input_only) << error << " status " << int{reply.general_status} << " ext " << reply.extended_status;
  Exchange in_x(*input_only);
  // Its productions to a port of its own (announced in the Forward_Open):
  // 2222 is the input-only connection's in this namespace.
  eips::IoOptions listen = io_options(eips::IoKind::kListenOnly, 153, 44, 0, 2);
  listen.local_port = 0;
  auto listen_only = open_io(*s, listen, &reply, &error);
  ASSERT_TRUE(listen_only) << error << " status " << int{reply.general_status} << " ext " << reply.extended_status;
  Exchange listen_x(*listen_only);
  EXPECT_TRUE(poll_until(3s, [&] { return in_x.productions() >= 5 && listen_x.productions() >= 5; }))
      << in_x.productions() << " " << listen_x.productions();
  EXPECT_TRUE(poll_until(1s, [&] { return (status() & host::kStatusRunning) != 0; }));
  const eips::IoStats listen_stats = listen_x.stop();
  const eips::IoStats in_stats = in_x.stop();
  EXPECT_EQ(in_stats.last_input, (Bytes{0xCD, 0xAB}));
  EXPECT_EQ(listen_stats.last_input, (Bytes{0xCD, 0xAB}));
  auto closed = listen_only->close(*s, &error);
  ASSERT_TRUE(closed) << error;
  EXPECT_TRUE(closed->ok);
  // Each event concerns one connection: closing the listen-only one clears
  // RUNNING although the input-only one is still open.
  EXPECT_TRUE(poll_until(2s, [&] { return (status() & host::kStatusRunning) == 0; }));
  EXPECT_EQ(core_->count("[INFO ] Connection CLOSED event"), 1u) << core_->log();
  closed = input_only->close(*s, &error);
  ASSERT_TRUE(closed) << error;
  EXPECT_TRUE(closed->ok);
  EXPECT_TRUE(core_->wait_for_line("[INFO ] Connection CLOSED event", 2, 2s)) << core_->log();
  EXPECT_EQ(status() & host::kStatusRunning, 0u);
}

TEST_F(EthernetIp, ConfigurationAssemblySetMarksEveryParameterWithOneEvent) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  ASSERT_EQ(client_.set_event_mask(host::kEventParamWritten), 0);
  events();
  while (auto w = client_.get_written_param()) {  // nothing left over
    if (w->rc < 0) break;
  }
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  // Wrong sizes are refused and change nothing.
  EXPECT_EQ(set_status(*s, 4, 151, 3, Bytes{1, 2}), 0x13);
  EXPECT_EQ(set_status(*s, 4, 151, 3, Bytes{1, 2, 3, 4, 5}), 0x15);
  EXPECT_EQ(client_.get_param(0, 0), (host::ParamValue{{0x34, 0x12}, 0}));

  const uint64_t before = client_.notification_count();
  EXPECT_EQ(set_status(*s, 4, 151, 3, Bytes{0xEF, 0xBE, 0xAD, 0xDE}), 0);
  EXPECT_TRUE(client_.wait_notifications(before + 1, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client_.notification_count(), before + 1) << "one notification for the whole Set";
  EXPECT_NE(events() & host::kEventParamWritten, 0u);
  std::vector<std::pair<uint16_t, uint16_t>> written;
  for (int i = 0; i < 8; ++i) {
    auto w = client_.get_written_param();
    ASSERT_TRUE(w);
    if (w->rc < 0) break;
    written.emplace_back(w->slot, w->param);
  }
  EXPECT_EQ(written, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {0, 1}}));
  EXPECT_EQ(client_.get_param(0, 0), (host::ParamValue{{0xEF, 0xBE}, 0}));
  EXPECT_EQ(client_.get_param(0, 1), (host::ParamValue{{0xAD, 0xDE}, 0}));
  EXPECT_EQ(get(*s, 4, 151, 3), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
}

TEST_F(EthernetIp, ExclusiveOwnerExchangesDataFollowsRunIdleAndTimesOut) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  ASSERT_TRUE(client_.set_inputs(Bytes{0x01, 0x02, 0x03, 0x04, 0x00}));
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(status() & host::kStatusRunning, 0u);
  EXPECT_EQ(extended_status(*s), 3);

  eips::IoOptions o = io_options(eips::IoKind::kExclusiveOwner, 150, 100, 2, 4);
  o.o2t_data = {0x5A, 0xA5};
  eips::ForwardOpenReply reply;
  auto c = open_io(*s, o, &reply, &error);
  ASSERT_TRUE(c) << error << " status " << int{reply.general_status} << " ext " << reply.extended_status;
  EXPECT_TRUE(reply.ok);
  {
    Exchange x(*c);
    EXPECT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) != 0; })) << core_->log();
    EXPECT_EQ(core_->count("[INFO ] Connection OPENED event"), 1u) << core_->log();
    EXPECT_EQ(core_->count("[INFO ] Peer address: 192.0.2.20"), 1u) << core_->log();
    EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0x5A, 0xA5, 0x01}; }))
        << "outputs with the status byte 1 while connected";
    EXPECT_TRUE(poll_until(2s, [&] { return extended_status(*s) == 6; })) << "run";

    ASSERT_TRUE(client_.set_inputs(Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0x00}));
    c->control().set_outputs({0x11, 0x22});
    EXPECT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0x11, 0x22, 0x01}; }));
    c->control().set_run(false);
    EXPECT_TRUE(poll_until(2s, [&] { return extended_status(*s) == 7; })) << "idle";
    c->control().set_run(true);
    EXPECT_TRUE(poll_until(2s, [&] { return extended_status(*s) == 6; })) << "run again";
    const uint64_t seen = x.productions();
    EXPECT_TRUE(poll_until(2s, [&] { return x.productions() >= seen + 5; }));

    ASSERT_EQ(client_.set_event_mask(host::kEventNewOutputs), 0);
    const eips::IoStats st = x.stop();
    EXPECT_EQ(st.last_input, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_GT(st.sent, 0u);
  }
  // O->T has stopped: the connection times out after 320 ms.
  std::this_thread::sleep_for(50ms);
  events();  // the last datagrams' events
  EXPECT_NE(status() & host::kStatusRunning, 0u) << "timed out too early";
  EXPECT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) == 0; })) << core_->log();
  EXPECT_EQ(client_.get_outputs(), (Bytes{0, 0, 0}));
  EXPECT_NE(events() & host::kEventNewOutputs, 0u) << "the host was not told of the zeroed outputs";
  EXPECT_EQ(core_->count("[INFO ] Connection TIMED OUT event"), 1u) << core_->log();
  EXPECT_EQ(extended_status(*s), 3) << "no I/O connection any more";
}

TEST_F(EthernetIp, BadInputLeavesTheDeviceServing) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  ASSERT_TRUE(client_.set_inputs(Bytes{0x01, 0x02, 0x03, 0x04, 0x00}));
  std::string error;

  // An encapsulation header announcing 65535 data bytes: status 0x65, closed.
  std::optional<eips::Session> raw;
  ASSERT_TRUE(in_netns(peer_, [&] { raw = eips::Session::open(kEncap, 2000ms, &error, false); }));
  ASSERT_TRUE(raw) << error;
  Bytes huge = eips::encode_encap(eips::kCmdRegisterSession, 0, eips::register_session_data());
  huge[2] = 0xFF;
  huge[3] = 0xFF;
  ASSERT_TRUE(raw->send_raw(huge, &error)) << error;
  bool closed = false;
  const Bytes answer = raw->receive_raw(2000ms, &closed);
  ASSERT_GE(answer.size(), 24u) << eips::hex_text(answer);
  EXPECT_EQ(u32(answer, 8), 0x65u);
  if (!closed) raw->receive_raw(2000ms, &closed);
  EXPECT_TRUE(closed) << "the connection stays open after an invalid length";

  // Garbage on UDP 44818 and 2222 beside a running connection.
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  eips::IoOptions o = io_options(eips::IoKind::kExclusiveOwner, 150, 100, 2, 4);
  o.timeout_multiplier = 7;  // x512: 5 s, so that only the garbage could end it
  o.o2t_data = {0x5A, 0xA5};
  eips::ForwardOpenReply reply;
  auto c = open_io(*s, o, &reply, &error);
  ASSERT_TRUE(c) << error;
  Exchange x(*c);
  ASSERT_TRUE(poll_until(3s, [&] { return (status() & host::kStatusRunning) != 0; }));
  ASSERT_TRUE(poll_until(3s, [&] { return client_.get_outputs() == Bytes{0x5A, 0xA5, 0x01}; }));
  // The live connection's id on datagrams of the wrong size, an old
  // sequence number, no run/idle header.
  const Bytes wrong_size = eips::encode_io({reply.o2t_id, 1, 1, 1u, {0xFF}});
  const Bytes no_header = eips::encode_io({reply.o2t_id, 0x7FFFFFFF, 0x7FFF, std::nullopt, {0xFF, 0xFF}});
  const std::vector<Bytes> garbage = {
      wrong_size,
      no_header,
      {},
      {0x00},
      Bytes(23, 0xFF),
      eips::encode_encap(eips::kCmdListIdentity, 0, Bytes(8, 0)),  // ListIdentity with data it should not have
      [] {
        Bytes b = eips::encode_encap(eips::kCmdSendUnitData, 0, Bytes(40, 0x41));
        b[2] = 0xFF;
        return b;
      }(),
      // A class-1 datagram with the connection's id but cut short, and one with items that run past the end.
      Bytes{0x02, 0x00, 0x02, 0x80, 0x08, 0x00},
      Bytes{0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xB1, 0x00, 0xFF, 0xFF},
      Bytes(600, 0xB1),
  };
  ASSERT_TRUE(in_netns(peer_, [&] {
    for (uint16_t port : {uint16_t{44818}, uint16_t{2222}}) {
      for (const Bytes& g : garbage) {
        std::string e;
        EXPECT_TRUE(eips::udp_raw({kDeviceAddress, port}, g, 20ms, &e)) << e;
      }
    }
  }));
  const uint64_t seen = x.productions();
  EXPECT_TRUE(poll_until(2s, [&] { return x.productions() >= seen + 10; }));
  EXPECT_NE(status() & host::kStatusRunning, 0u);
  EXPECT_EQ(core_->count("[INFO ] Connection TIMED OUT event"), 0u) << core_->log();
  EXPECT_EQ(core_->count("[INFO ] Connection CLOSED event"), 0u) << core_->log();
  EXPECT_EQ(client_.get_outputs(), (Bytes{0x5A, 0xA5, 0x01})) << "a bad datagram changed the outputs";
  const eips::IoStats st = x.stop();
  EXPECT_EQ(st.last_input, (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(c->close(*s, &error)) << error;

  // 40 sessions on 40 connections: the oldest idle ones are dropped, the
  // device goes on answering, a new session works.
  std::vector<eips::Session> flood;
  ASSERT_TRUE(in_netns(peer_, [&] {
    for (int i = 0; i < 40; ++i) {
      std::string e;
      auto one = eips::Session::open(kEncap, 2000ms, &e);
      if (one) flood.push_back(std::move(*one));
    }
  }));
  EXPECT_EQ(flood.size(), 40u) << "every RegisterSession answered";
  auto fresh = open_session(&error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_EQ(get(*fresh, 1, 1, 1), (Bytes{0xD2, 0x04}));
  // The newest of the flood still work; the oldest has been dropped.
  ASSERT_FALSE(flood.empty());
  EXPECT_EQ(get(flood.back(), 1, 1, 6), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_FALSE(flood.front().get_attribute_single(1, 1, 6, &error)) << "the oldest idle session still answers";
  EXPECT_EQ(discover(kEncap, false).size(), 1u);
  EXPECT_TRUE(core_->running());
}

// A PLC's electronic key opens when it matches the identity exactly or
// compatibly, and is refused with the extended status of the field that
// differs.
TEST_F(EthernetIp, ElectronicKeysAreCheckedAgainstTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));  // vendor 1234, device type 0x2B, product 42, revision 1.2
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  struct Case {
    const char* what;
    eips::ElectronicKey key;
    uint16_t extended;  // 0: opens
  };
  const Case cases[] = {
      {"exact match", {1234, 0x2B, 42, 1, 2, false}, 0},
      {"compatible, same minor revision", {1234, 0x2B, 42, 1, 2, true}, 0},
      {"compatible, older minor revision", {1234, 0x2B, 42, 1, 1, true}, 0},
      {"another vendor", {1235, 0x2B, 42, 1, 2, false}, 0x0114},
      {"another product code", {1234, 0x2B, 43, 1, 2, false}, 0x0114},
      {"another device type", {1234, 0x0C, 42, 1, 2, false}, 0x0115},
      {"another major revision", {1234, 0x2B, 42, 2, 2, true}, 0x0116},
      {"compatible, newer minor revision", {1234, 0x2B, 42, 1, 3, true}, 0x0116},
      {"exact, older minor revision", {1234, 0x2B, 42, 1, 1, false}, 0x0116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eips::IoOptions o = io_options(eips::IoKind::kExclusiveOwner, 150, 100, 2, 4);
    o.path.key = c.key;
    eips::ForwardOpenReply reply;
    auto io = open_io(*s, o, &reply, &error);
    if (c.extended == 0) {
      ASSERT_TRUE(io) << error << "\n" << core_->log();
      EXPECT_TRUE(reply.ok);
      auto closed = io->close(*s, &error);
      ASSERT_TRUE(closed) << error;
      EXPECT_TRUE(closed->ok);
    } else {
      EXPECT_FALSE(io);
      EXPECT_EQ(reply.general_status, 0x01);
      EXPECT_EQ(reply.extended_status, c.extended);
    }
  }
}

// The name server of the settings file (kept in network order) shows in
// TCP/IP attribute 5 as it stands, and a non-volatile Set of another
// attribute writes it back unchanged.
TEST_F(EthernetIp, NameServerSurvivesTheRoundTripThroughTcpIpAttributeFive) {
  ASSERT_TRUE(std::ofstream(settings_file_) << "[network]\nnameserver = 10.1.2.3\n");
  ASSERT_NO_FATAL_FAILURE(restart_core());
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  // IP address, netmask, gateway, name server, second name server, domain name.
  const Bytes config = get(*s, 0xF5, 1, 5);
  ASSERT_GE(config.size(), 20u);
  EXPECT_EQ(u32(config, 0), kDeviceAddress);
  EXPECT_EQ(u32(config, 12), 0x0A010203u) << "10.1.2.3";

  EXPECT_EQ(set_status(*s, 0xF5, 1, 6, cip_string("vexa-ns")), 0);
  const auto settings = read_file(settings_file_);
  ASSERT_TRUE(settings) << core_->log();
  EXPECT_NE(settings->find("\nhostname = vexa-ns\n"), std::string::npos) << *settings;
  EXPECT_NE(settings->find("\nnameserver = 10.1.2.3\n"), std::string::npos) << *settings;
  EXPECT_EQ(u32(get(*s, 0xF5, 1, 5), 12), 0x0A010203u);
}

// Assembly ids that are the same instance after the cut to 8 bits (or
// instance 0) are refused at activation, with a line naming them.
TEST_F(EthernetIp, CollidingAssemblyIdsAreRefusedAtActivation) {
  ASSERT_EQ(client_.add_device({"vexa EIP test", "305419896", false, 1}), 0);
  ASSERT_EQ(client_.add_slot(0, slot_cfg(32, 16, 1, 1, 0, "io")), 0);
  ASSERT_EQ(client_.add_input_signal(0, 0, signal("in32", VX_DTYPE_UINT32, 32, 0)), 0);
  ASSERT_EQ(client_.add_output_signal(0, 0, signal("out16", VX_DTYPE_UINT16, 16, 0)), 0);
  ASSERT_EQ(client_.add_bus_config(ethernetip_busconf(100, 356)), 0);
  ASSERT_TRUE(client_.activate_config());
  EXPECT_TRUE(core_->wait_for_line(
      "[ERROR] EtherNet/IP: the input assembly id 100 and the output assembly id 356 are both instance 100 in 8 bits"))
      << core_->log();
  EXPECT_TRUE(core_->wait_for_line("[ERROR] Failed to configure adapter")) << core_->log();
  EXPECT_EQ(status() & host::kStatusConfigured, 0u);
  EXPECT_EQ(core_->count(kReadyLine), 0u) << core_->log();
  EXPECT_TRUE(discover(kEncap, false).empty()) << "the stack runs with a refused configuration";
}

// The connection ids the device chooses come from the system's random
// source: not one after the other, and not the same after a restart.
TEST_F(EthernetIp, ConnectionIdsAreNeitherSequentialNorRepeatedAfterARestart) {
  std::vector<uint32_t> ids;  // O->T ids, in the order they were given
  for (int start = 0; start < 2; ++start) {
    if (start > 0) {
      ASSERT_NO_FATAL_FAILURE(restart_core());
    }
    ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
    std::string error;
    auto s = open_session(&error);
    ASSERT_TRUE(s) << error;
    for (int i = 0; i < 2; ++i) {
      eips::ForwardOpenReply reply;
      auto io = open_io(*s, io_options(eips::IoKind::kExclusiveOwner, 150, 100, 2, 4), &reply, &error);
      ASSERT_TRUE(io) << error;
      ids.push_back(reply.o2t_id);
      auto closed = io->close(*s, &error);
      ASSERT_TRUE(closed) << error;
    }
  }
  ASSERT_EQ(ids.size(), 4u);
  std::ostringstream text;
  for (uint32_t id : ids) text << std::hex << id << " ";
  EXPECT_NE(ids[2], ids[0]) << "the first connection after a restart has the same id: " << text.str();
  EXPECT_NE(ids[1], ids[0] + 1) << text.str();
  EXPECT_NE(ids[3], ids[2] + 1) << text.str();
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size()) << text.str();
}

// The command line may name the interface by its decimal index.
TEST_F(EthernetIp, InterfaceGivenByItsIndex) {
  const unsigned index = if_nametoindex(kDeviceIf);
  ASSERT_NE(index, 0u);
  ASSERT_NO_FATAL_FAILURE(restart_core(std::to_string(index)));
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  EXPECT_EQ(core_->count("[ERROR] Eip - network if configuration failed"), 0u) << core_->log();
  const auto answers = discover(kEncap, false);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value.socket.address, kDeviceAddress);
  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  auto netif = plat_netif_get(kDeviceIf);
  ASSERT_TRUE(netif);
  EXPECT_EQ(get(*s, 0xF6, 1, 3), Bytes(std::begin(netif->mac), std::end(netif->mac)));
  EXPECT_EQ(u32(get(*s, 0xF5, 1, 5), 0), kDeviceAddress);
}

// ---- independent peers -------------------------------------------------------------

struct PeerRun {
  std::optional<int> status;
  std::string output;
  Json report;
};

class EthernetIpPeers : public EthernetIp {
 protected:
  PeerRun run_in_peer(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
    PeerRun r;
    ChildProcess child(argv, dir_ + "/peer" + std::to_string(++runs_) + ".log");
    r.status = child.wait_exit(limit);
    r.output = child.output();
    r.report = last_json_line(r.output);
    return r;
  }
  static std::vector<std::string> node(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{"node", std::string(VEXA_ENIP_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  int runs_ = 0;
};

TEST_F(EthernetIpPeers, StEthernetIpBrowserFindsTheDeviceAndIoScannerExchangesData) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  ASSERT_TRUE(client_.set_inputs(Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x00}));

  const PeerRun browse = run_in_peer(node("browse.js", {"--seconds", "2.5", "--update-ms", "500"}), 3s + kStartSlack);
  ASSERT_EQ(browse.status, 0) << browse.output;
  ASSERT_TRUE(browse.report.is_object()) << browse.output;
  ASSERT_EQ(browse.report["devices"].size(), 1u) << browse.output;
  const Json& d = browse.report["devices"][0];
  EXPECT_EQ(d.value("address", ""), kDeviceIp) << d;
  EXPECT_EQ(d.value("vendorID", 0), 1234) << d;
  EXPECT_EQ(d.value("deviceType", 0), 0x2B) << d;
  EXPECT_EQ(d.value("productCode", 0), 42) << d;
  EXPECT_EQ(d.value("revision", ""), "1.2") << d;
  EXPECT_EQ(d.value("serialNumber", ""), "0x12345678") << d;
  EXPECT_EQ(d.value("productName", ""), "vexa EIP test") << d;

  ASSERT_EQ(client_.set_event_mask(host::kEventNewOutputs), 0);
  ChildProcess io({"ip", "netns", "exec", peer_, "node", std::string(VEXA_ENIP_PEERS_DIR) + "/io.js", "--ip",
                   kDeviceIp, "--rpi-ms", "10", "--seconds", "4", "--config", "151", "--input", "100",
                   "--input-size", "4", "--output", "150", "--output-size", "2", "--write", "c0de"},
                  dir_ + "/io.log");
  EXPECT_TRUE(poll_until(kStartSlack, [&] { return client_.get_outputs() == Bytes{0xC0, 0xDE, 0x01}; }))
      << io.output() << core_->log();
  EXPECT_NE(status() & host::kStatusRunning, 0u);
  ASSERT_EQ(io.wait_exit(4s + kStartSlack), 0) << io.output();
  const Json report = last_json_line(io.output());
  ASSERT_TRUE(report.is_object()) << io.output();
  EXPECT_EQ(report.value("connected", false), true) << io.output();
  EXPECT_EQ(report.value("inputs", ""), "0a0b0c0d") << io.output();
  EXPECT_GE(report.value("productions", 0), 10) << io.output();
  EXPECT_TRUE(report["errors"].empty()) << io.output();
}

TEST_F(EthernetIpPeers, NmapEnipInfoReadsTheIdentityOverUdpAndTcp) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  for (const auto& [scan_type, port_line] : {std::pair{"-sU", "44818/udp open"}, std::pair{"-sT", "44818/tcp open"}}) {
    SCOPED_TRACE(scan_type);
    // From /: nmap warns about a scripts/ folder in its current directory.
    const PeerRun scan = run_in_peer({"sh", "-c",
                                      "cd / && exec nmap -n -Pn " + std::string(scan_type) +
                                          " -p 44818 --script enip-info " + kDeviceIp},
                                     60s);
    ASSERT_EQ(scan.status, 0) << scan.output;
    EXPECT_NE(scan.output.find(port_line), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("productName: vexa EIP test"), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("serialNumber: 0x12345678"), std::string::npos) << scan.output;
    EXPECT_NE(scan.output.find("revision: 1.2"), std::string::npos) << scan.output;
  }
}

TEST_F(EthernetIpPeers, TsharkDecodesAnExchangeWithoutErrors) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));
  const std::string pcap = dir_ + "/exchange.pcap";
  auto capture = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tshark", "-n", "-i", kDeviceIf, "-f", "port 44818 or port 2222", "-w", pcap, "-a",
                               "duration:30"},
      dir_ + "/capture.log");
  ASSERT_TRUE(capture->wait_for_output("Capturing on", kStartSlack)) << capture->output();
  std::this_thread::sleep_for(1500ms);  // the line comes a little before the filter is in place

  std::string error;
  auto s = open_session(&error);
  ASSERT_TRUE(s) << error;
  get(*s, 1, 1, 7);
  get(*s, 4, 100, 3);
  eips::ForwardOpenReply reply;
  auto c = open_io(*s, io_options(eips::IoKind::kExclusiveOwner, 150, 100, 2, 4), &reply, &error);
  ASSERT_TRUE(c) << error;
  {
    Exchange x(*c);
    EXPECT_TRUE(poll_until(3s, [&] { return x.productions() >= 10; }));
  }
  EXPECT_TRUE(c->close(*s, &error)) << error;
  s->close();
  std::this_thread::sleep_for(300ms);
  capture->signal(SIGINT);
  EXPECT_TRUE(capture->wait_exit(10s)) << capture->output();
  capture.reset();

  auto decode = [&](const std::string& filter) {
    ChildProcess t({"tshark", "-n", "-r", pcap, "-Y", filter}, dir_ + "/decode.log");
    EXPECT_EQ(t.wait_exit(kStartSlack), 0) << t.output();
    // The packets it shows, without the notice about running as root.
    std::string shown;
    std::istringstream lines(t.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Running as user") == std::string::npos) shown += line + "\n";
    }
    return shown;
  };
  const std::string all = decode("enip || cipio || cip");
  EXPECT_NE(all.find("Forward Open"), std::string::npos) << all;
  EXPECT_NE(all.find("CIP I/O"), std::string::npos) << all;
  const std::string bad = decode("_ws.malformed || _ws.expert.severity >= error");
  EXPECT_EQ(bad, "") << bad;
}

// A tool that could not do its job says why and exits 1: the scanner and
// io.js asking for assembly sizes the device does not have.
TEST_F(EthernetIpPeers, ToolsRefusedByTheDeviceSayWhyAndExitOne) {
  ASSERT_NO_FATAL_FAILURE(bring_up(Device::kFull));  // output assembly 150 of 2 bytes, input 100 of 4
  ChildProcess scanner({VEXA_ENIP_SCANNER_BIN, "io", "127.0.0.1", "--config", "151", "--consume", "150", "--produce",
                        "100", "--o2t-size", "4", "--t2o-size", "8", "--rpi-ms", "10", "--seconds", "2",
                        "--local-port", "2223"},
                       dir_ + "/scanner.log");
  EXPECT_EQ(scanner.wait_exit(kStartSlack), 1) << scanner.output();
  EXPECT_NE(scanner.output().find("Forward_Open refused"), std::string::npos) << scanner.output();
  EXPECT_NE(scanner.output().find("0x0127"), std::string::npos) << scanner.output();

  const PeerRun r = run_in_peer(node("io.js", {"--ip", kDeviceIp, "--rpi-ms", "10", "--seconds", "2", "--config", "151",
                                               "--input", "100", "--input-size", "8", "--output", "150",
                                               "--output-size", "4"}),
                                2s + kStartSlack);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.report.value("connected", true), false) << r.output;
  EXPECT_NE(r.output.find("io.js: no connection to 192.0.2.10"), std::string::npos) << r.output;
}

// ---- the README's commands -----------------------------------------------------------

// The README's section "Trying EtherNet/IP": its code lines as commands
// (continuation lines joined, white space collapsed, comments dropped), and
// its prose.
struct ReadmeSection {
  std::vector<std::string> commands;
  std::string text;
};

ReadmeSection readme_enip_section() {
  ReadmeSection section;
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/README.md");
  bool inside = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == "## Trying EtherNet/IP";
      continue;
    }
    if (!inside) continue;
    section.text += line + "\n";
    if (line.rfind("    ", 0) != 0) continue;
    std::string code = line;
    if (const size_t comment = code.find(" #"); comment != std::string::npos) code.resize(comment);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    const bool continued = !code.empty() && code.back() == '\\';
    if (continued) code.pop_back();
    pending += " " + code;
    if (continued) continue;
    std::istringstream words(pending);
    std::string command;
    for (std::string word; words >> word;) command += (command.empty() ? "" : " ") + word;
    if (!command.empty()) section.commands.push_back(command);
    pending.clear();
  }
  return section;
}

// The text between `before` and the next `after` in `text`; empty if none.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t from = text.find(before);
  if (from == std::string::npos) return "";
  const size_t start = from + before.size();
  const size_t end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The README's EtherNet/IP commands run as written against the example it
// names, brought up by vexa-host: the scanner on the device's own machine
// (loopback), the independent peers from the peer namespace at the
// address the README gives (192.0.2.10). Each must succeed and show what
// the README says it shows.
TEST_F(EthernetIpPeers, TheReadmeCommandsWorkAsWritten) {
  const ReadmeSection readme = readme_enip_section();
  ASSERT_FALSE(readme.commands.empty()) << "no \"## Trying EtherNet/IP\" section with commands in README.md";
  const std::string host_prints = between(readme.text, "`vexa-host` then prints `", "`");
  const std::string scanner_inputs = between(readme.text, "the scanner the inputs (`", "`)");
  ASSERT_FALSE(host_prints.empty()) << readme.text;
  ASSERT_FALSE(scanner_inputs.empty()) << readme.text;
  // The example the README starts the core with.
  const std::string example = between(readme.commands.front() + " ", "scripts/run.sh ", " ");
  ASSERT_TRUE(starts_with(example, "examples/")) << readme.commands.front();

  client_.disconnect();
  // vexa-host as scripts/run.sh starts it.
  ChildProcess host({VEXA_HOST_BIN, "--show-outputs", "--port", std::to_string(core_->rpc_port()), "--duration", "110",
                     std::string(VEXA_SOURCE_DIR) + "/" + example},
                    dir_ + "/host.log");
  ASSERT_TRUE(core_->wait_for_line(kReadyLine, 1, kStartSlack)) << core_->log() << "\n" << host.output();

  const std::string scanner_dir = std::filesystem::path(VEXA_ENIP_SCANNER_BIN).parent_path().string();
  size_t io_runs = 0;
  size_t peer_runs = 0;
  for (const std::string& command : readme.commands) {
    SCOPED_TRACE(command);
    if (command.find("scripts/run.sh ") != std::string::npos || starts_with(command, "cmake --build ")) {
      continue;  // the core runs already, the scanner is built
    }
    const std::string seconds_text = between(command + " ", "--seconds ", " ");
    const auto limit = std::chrono::seconds(seconds_text.empty() ? 0 : std::stoi(seconds_text)) + kStartSlack;
    if (starts_with(command, "build-run/tools/enip-scanner/vexa-enip-scanner ") ||
        starts_with(command, "vexa-enip-scanner ")) {
      // On the device's machine: the scanner of this build in place of build-run's.
      const std::string as_built =
          command.substr(command.find("vexa-enip-scanner"));
      ChildProcess scanner({"sh", "-c", "PATH=" + scanner_dir + ":$PATH; exec " + as_built},
                           dir_ + "/scanner" + std::to_string(++runs_) + ".log");
      const auto status = scanner.wait_exit(limit);
      EXPECT_EQ(status, 0) << scanner.output() << core_->log();
      if (as_built.find(" io ") != std::string::npos) {
        ++io_runs;
        EXPECT_NE(scanner.output().find("last inputs: " + scanner_inputs), std::string::npos) << scanner.output();
      }
    } else if (starts_with(command, "node tools/enip-peers/") || starts_with(command, "nmap ")) {
      // From the peer namespace; nmap away from this tree's scripts/ folder.
      const std::string dir = starts_with(command, "nmap ") ? "/" : VEXA_SOURCE_DIR;
      const PeerRun r = run_in_peer({"sh", "-c", "cd " + dir + " && exec " + command}, limit + 30s);
      ++peer_runs;
      EXPECT_EQ(r.status, 0) << r.output << core_->log();
      if (command.find("io.js") != std::string::npos) {
        EXPECT_EQ(r.report.value("connected", false), true) << r.output;
        EXPECT_GT(r.report.value("productions", 0), 0) << r.output;
        std::string inputs = scanner_inputs;
        inputs.erase(std::remove(inputs.begin(), inputs.end(), ' '), inputs.end());
        std::transform(inputs.begin(), inputs.end(), inputs.begin(), [](char c) { return std::tolower(c); });
        EXPECT_EQ(r.report.value("inputs", ""), inputs) << r.output;
      } else if (command.find("browse.js") != std::string::npos) {
        ASSERT_TRUE(r.report.contains("devices")) << r.output;
        bool found = false;
        for (const Json& d : r.report["devices"]) found = found || d.value("address", "") == kDeviceIp;
        EXPECT_TRUE(found) << r.output;
      } else {
        EXPECT_NE(r.output.find("productName: vexa EIP IO"), std::string::npos) << r.output;
      }
    } else {
      ADD_FAILURE() << "a README command this test does not know how to run";
    }
  }
  EXPECT_GE(io_runs, 2u) << "the README's scanner io commands";
  EXPECT_GE(peer_runs, 3u) << "the README's peer commands";
  EXPECT_NE(host.output().find(host_prints), std::string::npos) << host.output();
}

}  // namespace
}  // namespace vexa::test
