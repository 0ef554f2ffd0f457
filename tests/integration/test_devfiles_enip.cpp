// The EDS against the running device: `vexa-host --export-device-files`
// writes the EDS of a description, vexa-core brings the same description up
// (through vexa-host) on vxdev0 (192.0.2.10), and from the peer namespace
// our scanner does what an originator does with an EDS: ListIdentity must
// match [Device]; every ConnectionN is opened with exactly the path, sizes,
// formats and default RPI it lists, and its T->O data must arrive with the
// listed size; the configuration assembly, cut by the EDS's member list,
// must give each parameter's default as the EDS states it, which must be
// the description's.
//
// Devices: examples/ethernetip.json; one without outputs, with its input
// assembly configured as 300, array parameters and a name that needs
// escaping and is cut inside a UTF-8 character at the Identity's 32 bytes;
// one without parameters.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_process.h"
#include "eips_client.h"
#include "eips_eds.h"
#include "eips_frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/netns.h"

#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;
namespace eips = vexa::eips;
namespace eds = vexa::eips::eds;

const char* const kDeviceIf = "vxdev0";
constexpr uint32_t kDeviceAddress = 0xC000020A;  // 192.0.2.10
const plat::Ipv4Endpoint kEncap{kDeviceAddress, eips::kEncapPort};
const char* const kReadyLine = "[INFO ] EtherNet/IP initialized. Waiting for connection.";

// Transport types (trigger and transport, bits 24..26) and the connection
// parameters' fields an originator follows.
constexpr uint32_t kTransportListenOnly = 0x01000000;
constexpr uint32_t kTransportInputOnly = 0x02000000;
constexpr uint32_t kTransportExclusiveOwner = 0x04000000;
constexpr uint32_t kToPointToPoint = 0x00400000;
constexpr uint32_t kToMulticast = 0x00200000;
constexpr unsigned kFormatRunIdle = 4;
constexpr unsigned kFormatHeartbeat = 3;

class HostTool : public ChildProcess {
 public:
  HostTool(const std::vector<std::string>& args, std::string log_path)
      : ChildProcess(command(VEXA_HOST_BIN, args), std::move(log_path)) {}
};

// A device: its description file and the parameter defaults the
// description gives (by the EDS's parameter names).
struct Case {
  std::string description;
  std::map<std::string, double> defaults;
  size_t connections = 0;
};

class DevfilesEnip : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("NETNS_PEER");
    if (peer == nullptr) GTEST_SKIP() << "needs the peer namespace of scripts/netns-run --peer";
    peer_ = peer;
  }
  void TearDown() override {
    tool_.reset();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  std::string write_description(const std::string& name, const Json& j) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << j.dump(2);
    return path;
  }

  // The EDS as vexa-host exports it.
  std::optional<eds::Eds> export_eds(const std::string& description) {
    const std::string out = dir_ + "/files";
    HostTool tool({"--export-device-files", out, description}, dir_ + "/export.log");
    const auto status = tool.wait_exit(20s);
    EXPECT_EQ(status, 0) << tool.output();
    EXPECT_NE(tool.output().find("wrote " + out + "/device.eds"), std::string::npos) << tool.output();
    const auto text = read_file(out + "/device.eds");
    EXPECT_TRUE(text) << "no device.eds";
    if (!text) return std::nullopt;
    auto r = eds::read(*text);
    EXPECT_TRUE(r) << r.error << "\n" << *text;
    if (!r) return std::nullopt;
    text_ = *text;
    return *r.value;
  }

  void bring_up(const std::string& description) {
    CoreProcess::Options o;
    o.args = {kDeviceIf};
    o.env = {{"VEXA_QOS_FILE", dir_ + "/enip_qos.cfg"}, {"VEXA_SETTINGS_FILE", dir_ + "/settings.ini"}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    tool_ = std::make_unique<HostTool>(
        std::vector<std::string>{"--port", std::to_string(core_->rpc_port()), "--duration", "100", description},
        dir_ + "/host.log");
    ASSERT_TRUE(core_->wait_for_line(kReadyLine, 1, 15s)) << core_->log() << "\n" << tool_->output();
  }

  void check(const Case& c);

  std::string peer_;
  TempDir tmp_{"vexa-devfiles-enip"};
  const std::string dir_ = tmp_.str();
  std::string text_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<HostTool> tool_;
};

// The options of a Forward_Open as the EDS lists the connection.
eips::IoOptions options_of(const eds::Connection& c) {
  eips::IoOptions o;
  const uint32_t transport = c.trigger_transport & 0x0F000000;
  o.kind = transport == kTransportExclusiveOwner ? eips::IoKind::kExclusiveOwner
           : transport == kTransportInputOnly    ? eips::IoKind::kInputOnly
                                                 : eips::IoKind::kListenOnly;
  EXPECT_TRUE(transport == kTransportExclusiveOwner || transport == kTransportInputOnly ||
              transport == kTransportListenOnly)
      << std::hex << c.trigger_transport;
  o.path.config = c.instance.value_or(0);
  EXPECT_EQ(c.points.size(), 2u);
  if (c.points.size() == 2) {
    o.path.consumed = c.points[0];
    o.path.produced = c.points[1];
  }
  // Header sizes from the real time formats: the run/idle header for O->T
  // data, nothing but the sequence count for a heartbeat; T->O modeless.
  const unsigned ot_format = (c.parameters >> 8) & 0x7;
  const unsigned to_format = (c.parameters >> 12) & 0x7;
  EXPECT_TRUE(ot_format == kFormatRunIdle || ot_format == kFormatHeartbeat) << ot_format;
  EXPECT_EQ(to_format, 0u);
  o.o2t_run_idle_header = ot_format == kFormatRunIdle;
  o.o2t_size = static_cast<uint16_t>(c.ot.data_size);
  o.t2o_size = static_cast<uint16_t>(c.to.data_size);
  o.o2t_rpi_us = c.ot.rpi_us.value_or(0);
  o.t2o_rpi_us = c.to.rpi_us.value_or(0);
  // Point-to-point T->O where the EDS allows it, else multicast.
  o.t2o_multicast = (c.parameters & kToPointToPoint) == 0;
  EXPECT_NE(c.parameters & (kToPointToPoint | kToMulticast), 0u);
  o.timeout_multiplier = 7;  // x512: the connections wait while the others are tried
  o.local_port = o.t2o_multicast ? eips::kIoPort : 0;
  return o;
}

void DevfilesEnip::check(const Case& c) {
  const std::optional<eds::Eds> e = export_eds(c.description);
  ASSERT_TRUE(e);
  ASSERT_NO_FATAL_FAILURE(bring_up(c.description));

  // ListIdentity against [Device].
  std::optional<std::vector<eips::Answer<eips::Identity>>> answers;
  std::string error;
  ASSERT_TRUE(in_netns(peer_, [&] {
    eips::DiscoveryOptions o;
    o.to = kEncap;
    o.broadcast = false;
    o.window = 700ms;
    answers = eips::list_identity(o, &error);
  }));
  ASSERT_TRUE(answers) << error;
  ASSERT_EQ(answers->size(), 1u);
  const eips::Identity& id = (*answers)[0].value;
  EXPECT_EQ(id.vendor_id, e->device.vendor_id);
  EXPECT_EQ(id.device_type, e->device.device_type);
  EXPECT_EQ(id.product_code, e->device.product_code);
  EXPECT_EQ(id.major_revision, e->device.major_revision);
  EXPECT_EQ(id.minor_revision, e->device.minor_revision);
  EXPECT_EQ(id.product_name, e->device.product_name);

  std::optional<eips::Session> s;
  ASSERT_TRUE(in_netns(peer_, [&] { s = eips::Session::open(kEncap, 2000ms, &error); }));
  ASSERT_TRUE(s) << error;

  // Every connection, opened in the EDS's order and kept open (a listen-only
  // connection needs another one producing its input).
  ASSERT_EQ(e->connections.size(), c.connections) << text_;
  std::vector<eips::IoConnection> open;
  for (const eds::Connection& conn : e->connections) {
    SCOPED_TRACE(conn.name);
    eips::IoOptions o = options_of(conn);
    // The electronic key a PLC project takes from the EDS: an exact match.
    o.path.key = eips::ElectronicKey{e->device.vendor_id,      e->device.device_type,    e->device.product_code,
                                     e->device.major_revision, e->device.minor_revision, false};
    if (conn.config2.format_assembly) {
      // The configuration data: each member's parameter default.
      const eds::Assembly* a = e->assembly(*conn.config2.format_assembly);
      ASSERT_NE(a, nullptr);
      for (const eds::Member& m : a->members) {
        if (m.reference.empty()) {
          o.path.config_data.insert(o.path.config_data.end(), m.bits / 8, 0);
          continue;
        }
        const eds::Param* p = e->param(static_cast<unsigned>(std::stoul(m.reference.substr(5))));
        ASSERT_NE(p, nullptr);
        const auto bytes = eds::default_bytes(*p);
        ASSERT_TRUE(bytes) << p->name;
        o.path.config_data.insert(o.path.config_data.end(), bytes->begin(), bytes->end());
      }
      EXPECT_EQ(o.path.config_data.size(), a->size);
    }
    eips::ForwardOpenReply reply;
    std::optional<eips::IoConnection> io;
    ASSERT_TRUE(in_netns(peer_, [&] { io = eips::IoConnection::open(*s, o, &reply, &error); }));
    ASSERT_TRUE(io) << error << " status " << int{reply.general_status} << " ext 0x" << std::hex
                    << reply.extended_status << "\n"
                    << core_->log();
    EXPECT_TRUE(reply.ok);
    const eips::IoStats stats = io->exchange(400ms);
    EXPECT_GT(stats.received, 0u) << "no T->O data";
    EXPECT_EQ(stats.last_input.size(), conn.to.data_size);
    EXPECT_EQ(stats.invalid, 0u);
    open.push_back(std::move(*io));
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const auto closed = it->close(*s, &error);
    ASSERT_TRUE(closed) << error;
    EXPECT_TRUE(closed->ok);
  }

  // The parameters, read from the configuration assembly the connections
  // name, cut by its member list.
  std::map<std::string, double> read;
  for (const eds::Connection& conn : e->connections) {
    ASSERT_TRUE(conn.instance);
    const eds::Assembly* config = nullptr;
    for (const eds::Assembly& a : e->assemblies) {
      if (a.instance == conn.instance) config = &a;
    }
    ASSERT_NE(config, nullptr) << "no AssemN for the configuration instance " << *conn.instance;
    if (config->members.empty()) continue;
    auto got = s->get_attribute_single(4, *conn.instance, 3, &error);
    ASSERT_TRUE(got) << error;
    ASSERT_EQ(got->general_status, 0);
    ASSERT_EQ(got->data.size(), config->size);
    size_t at = 0;
    for (const eds::Member& m : config->members) {
      const size_t n = m.bits / 8;
      ASSERT_LE(at + n, got->data.size());
      if (!m.reference.empty()) {
        const eds::Param* p = e->param(static_cast<unsigned>(std::stoul(m.reference.substr(5))));
        ASSERT_NE(p, nullptr);
        const Bytes value(got->data.begin() + static_cast<ptrdiff_t>(at),
                          got->data.begin() + static_cast<ptrdiff_t>(at + n));
        EXPECT_EQ(eds::default_bytes(*p), value) << p->name;
        ASSERT_TRUE(p->default_value);
        read[p->name] = *p->default_value;
      }
      at += n;
    }
    EXPECT_EQ(at, got->data.size());
    break;  // every connection names the same configuration assembly
  }
  // Every ParamN but the RPI was read, with the description's default.
  EXPECT_EQ(read.size() + 1, e->params.size());
  EXPECT_EQ(read, c.defaults);
}

TEST_F(DevfilesEnip, TheExampleDevice) {
  check({std::string(VEXA_EXAMPLES_DIR) + "/ethernetip.json", {{"Capacity kg", 60.0}, {"Averaging", 4.0}}, 3});
}

TEST_F(DevfilesEnip, NoOutputsWideInputIdArraysAndAnOddName) {
  // 31 bytes, then a two-byte character the Identity's 32 bytes cut.
  const std::string name = "Odd \"q\"; $x = \\ [1] #:%,abcdefX\xC3\xA9-end";
  const Json j = {
      {"device", {{"name", name}, {"serial_number", "7"}}},
      {"slots",
       {{{"name", "In"},
         {"inputs",
          {{{"name", "Level"}, {"datatype", "INT16"}, {"value", -3}},
           {{"name", "Counts"}, {"datatype", "UINT8"}, {"bitlength", 24}, {"value", {1, 2, 3}}}}},
         {"params",
          {{{"name", "Gains"}, {"datatype", "INT16"}, {"bitlength", 48}, {"default_value", {1, 0, 2, 0, 255, 255}}},
           {{"name", "Mode \"x\""}, {"datatype", "INT8"}, {"default_value", -5}},
           {{"name", "Scale"}, {"datatype", "REAL32"}, {"default_value", -0.25}}}}}}},
      {"bus",
       {{"type", "ethernetip"},
        {"vendor_id", 777},
        {"device_type", "0x000C"},
        {"product_code", 9},
        {"major_revision", 3},
        {"minor_revision", 4},
        {"min_interval", 1000},
        {"default_interval", 20000},
        {"input_assembly_id", 300},
        {"output_assembly_id", 150},
        {"config_assembly_id", 151},
        {"input_only_assembly_id", 152},
        {"listen_only_assembly_id", 153}}}};
  check({write_description("odd.json", j),
         {{"Gains[0]", 1}, {"Gains[1]", 2}, {"Gains[2]", -1}, {"Mode \"x\"", -5}, {"Scale", -0.25}},
         2});
}

TEST_F(DevfilesEnip, NoParameters) {
  const Json j = {
      {"device", {{"name", "vexa EIP np"}, {"serial_number", "8"}}},
      {"slots",
       {{{"name", "IO"},
         {"inputs", {{{"name", "In"}, {"datatype", "UINT32"}, {"value", 305419896}}}},
         {"outputs", {{{"name", "Out"}, {"datatype", "UINT8"}}}}}}},
      {"bus",
       {{"type", "ethernetip"},
        {"vendor_id", 1},
        {"device_type", "0x002B"},
        {"product_code", 2},
        {"major_revision", 1},
        {"minor_revision", 1},
        {"min_interval", 1000},
        {"default_interval", 0},
        {"input_assembly_id", 100},
        {"output_assembly_id", 150},
        {"config_assembly_id", 151},
        {"input_only_assembly_id", 152},
        {"listen_only_assembly_id", 153}}}};
  check({write_description("np.json", j), {}, 3});
}

}  // namespace
}  // namespace vexa::test
