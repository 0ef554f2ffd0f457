// The GSDML file against the running device: vexa-host --export-device-files
// writes the file of a description, the test configures and activates the
// real vexa-core with that description over the host link, and then plays
// the IO controller through the simulator's socket (VEXA_PN_SIM_SOCKET)
// knowing only what the file says: it connects expecting the DAP and the
// modules and submodules listed there (accepted), brings the connection to
// data exchange, sends outputs of the listed lengths (they reach the host),
// receives inputs of the listed lengths, and reads every listed record with
// its listed length, getting its defaults' bytes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core_process.h"
#include "host/client.h"
#include "devfiles/devfiles.h"
#include "host/tool/description_parser.h"
#include "pn_client.h"
#include "pn_gsdml.h"
#include "tests/support/host_reads.h"
#include "tests/support/temp_dir.h"

#ifndef VEXA_HOST_BIN
#error "VEXA_HOST_BIN must name the vexa-host binary"
#endif
#ifndef VEXA_PN_CONTROLLER_BIN
#error "VEXA_PN_CONTROLLER_BIN must name the vexa-pn-controller binary"
#endif

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Arrays of several types, a REAL32 and a negative default, a slot with
// outputs only, one with parameters only, and names with XML's markup
// characters.
const char* const kOddDescription = R"({
  "device": { "name": "Odd <&> \"names\" 'n' arrays", "serial_number": "ODD-1" },
  "slots": [
    {
      "name": "Mixed & <inputs>",
      "inputs": [
        { "name": "Temps \"C\"", "datatype": "INT16", "bitlength": 48 },
        { "name": "Gain'", "datatype": "REAL32" },
        { "name": "i8", "datatype": "INT8" }
      ],
      "outputs": [
        { "name": "Set <points>", "datatype": "UINT32", "bitlength": 64 },
        { "name": "b", "datatype": "INT8" }
      ],
      "params": [
        { "name": "Limits & co", "datatype": "INT16", "bitlength": 48, "default_value": [1, 0, 255, 255, 52, 18] },
        { "name": "Scale", "datatype": "REAL32", "default_value": 1.5 },
        { "name": "Offset", "datatype": "INT8", "default_value": -3 },
        { "name": "Mode", "datatype": "UINT32", "default_value": 305419896 }
      ]
    },
    {
      "name": "Out only",
      "outputs": [ { "name": "o", "datatype": "UINT16" } ]
    },
    {
      "name": "Bytes",
      "inputs": [ { "name": "raw", "datatype": "UINT8", "bitlength": 40 } ],
      "params": [ { "name": "P<1>", "datatype": "UINT16", "default_value": 4660 } ]
    },
    {
      "name": "Settings only",
      "params": [ { "name": "Words", "datatype": "INT16", "bitlength": 32, "default_value": [254, 255, 2, 1] } ]
    }
  ],
  "bus": {
    "type": "profinet",
    "vendor_id": "0xABCD",
    "device_id": "0x0102",
    "dap_module_id": "0x00000100",
    "dap_identity_submodule_id": "0x00000101",
    "dap_interface_submodule_id": "0x00008000",
    "dap_port_1_submodule_id": "0x00008001",
    "dap_port_2_submodule_id": "0x00008002",
    "profile_id": "0x0000",
    "profile_specific_type": "0x0000",
    "min_device_interval": 32,
    "default_station_name": "Odd Device",
    "order_id": "ODD-0001",
    "hw_revision": 2,
    "sw_revision_prefix": "V",
    "sw_revision_functional_enhancement": 1,
    "sw_revision_bug_fix": 2,
    "sw_revision_internal_change": 3,
    "revision_counter": 0,
    "modules": [
      { "module_id": "0x00000200", "submodule_id": "0x00000201", "param_indices": [10, 11, 12, 13] },
      { "module_id": "0x00000300", "submodule_id": "0x00000301" },
      { "module_id": "0x00000400", "submodule_id": "0x00000401", "param_indices": [20] },
      { "module_id": "0x00000500", "submodule_id": "0x00000501", "param_indices": [30] }
    ],
    "slot_modules": [0, 1, 2, 3]
  }
})";

std::string hex_of(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (const uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

class DevfilesProfinet : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ + "/pn.sock";
  }
  void TearDown() override {
    sim_.reset();
    client_.disconnect();
    if (core_ && core_->running()) {
      EXPECT_EQ(core_->stop(SIGTERM), 0) << core_->log();
    }
  }

  // The GSDML file vexa-host writes for `description`: the path it reports.
  std::string export_gsdml(const std::string& description) {
    const std::string out_dir = dir_ + "/files";
    ChildProcess host({VEXA_HOST_BIN, "--export-device-files", out_dir, description}, dir_ + "/export.log");
    const std::optional<int> status = host.wait_exit(10s);
    const std::string output = host.output();
    EXPECT_EQ(status, 0) << output;
    const std::string prefix = "wrote " + out_dir + "/";
    EXPECT_EQ(output.rfind(prefix, 0), 0u) << output;
    if (output.rfind(prefix, 0) != 0) return "";
    const std::string path = output.substr(6, output.find('\n') - 6);
    const std::string name = path.substr(out_dir.size() + 1);
    EXPECT_EQ(name.rfind("GSDML-V2.4-Vendor", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".xml") << name;
    return path;
  }

  // The core configured from the description over the host link, activated,
  // and the simulator's socket connected.
  void bring_up(const vexa::tool::Description& d) {
    CoreProcess::Options o;
    o.args = {"lo"};
    o.env = {{"VEXA_PN_SIM_SOCKET", socket_}, {"VEXA_SETTINGS_FILE", dir_ + "/INFO"}};
    core_ = std::make_unique<CoreProcess>(o);
    ASSERT_TRUE(core_->wait_listening()) << core_->log();
    ASSERT_TRUE(client_.connect("127.0.0.1", core_->rpc_port()));
    ASSERT_EQ(client_.add_device(d.device), 0);
    for (size_t s = 0; s < d.slots.size(); ++s) {
      const auto slot = static_cast<uint16_t>(s);
      ASSERT_EQ(client_.add_slot(slot, d.slots[s].cfg), 0);
      for (size_t k = 0; k < d.slots[s].inputs.size(); ++k) {
        ASSERT_EQ(client_.add_input_signal(slot, static_cast<uint16_t>(k), d.slots[s].inputs[k]), 0);
      }
      for (size_t k = 0; k < d.slots[s].outputs.size(); ++k) {
        ASSERT_EQ(client_.add_output_signal(slot, static_cast<uint16_t>(k), d.slots[s].outputs[k]), 0);
      }
      for (size_t k = 0; k < d.slots[s].params.size(); ++k) {
        ASSERT_EQ(client_.add_param(slot, static_cast<uint16_t>(k), d.slots[s].params[k]), 0);
      }
    }
    ASSERT_TRUE(d.bus);
    ASSERT_EQ(client_.add_bus_config(*d.bus), 0);
    ASSERT_TRUE(client_.activate_config());
    ASSERT_TRUE(poll_until(5s, [&] { return status_or_zero(client_) & host::kStatusConfigured; })) << core_->log();
    ASSERT_TRUE(poll_until(5s, [&] { return (sim_ = pn::SimClient::connect(socket_)).has_value(); }))
        << core_->log();
  }

  std::string sim(const std::string& line) {
    if (!sim_) return "no simulator";
    const auto reply = sim_->command(line);
    return reply ? *reply : "no reply";
  }

  // Everything the GSDML file at `path` lists, against the device of
  // `description`.
  void check_device_against_file(const std::string& description_path) {
    const auto parsed = vexa::tool::load_description(description_path);
    ASSERT_TRUE(parsed.description) << parsed.error.path << ": " << parsed.error.reason;
    const std::string file = export_gsdml(description_path);
    ASSERT_FALSE(file.empty());
    check_device_against_file(*parsed.description, file);
  }

  void check_device_against_file(const vexa::tool::Description& d, const std::string& file) {
    std::string error;
    const std::optional<pn::Gsdml> gsdml = pn::load_gsdml(file, &error);
    ASSERT_TRUE(gsdml) << error;
    ASSERT_FALSE(gsdml->slots.empty());
    bring_up(d);

    // Inputs from the host: every data byte set, every status bit GOOD.
    Bytes inputs(d.sizes.input_whole, 1);
    for (size_t i = 0; i < d.sizes.input_data; ++i) inputs[i] = static_cast<uint8_t>(0x11 + i);
    ASSERT_TRUE(client_.set_inputs(inputs));

    // Connect with only what the file lists; accepted.
    const std::string connect = pn::connect_line(*gsdml);
    const std::string reply = sim(connect);
    ASSERT_EQ(reply.rfind("ok arep=", 0), 0u) << connect << "\n" << core_->log();
    EXPECT_EQ(reply.find(" diff="), std::string::npos) << "every submodule is as the file describes it: " << reply;
    ASSERT_EQ(sim("prmend"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return sim("appready?") == "ok 1"; })) << core_->log();
    ASSERT_EQ(sim("ccontrol"), "ok");
    ASSERT_TRUE(poll_until(3s, [&] { return status_or_zero(client_) & host::kStatusRunning; })) << core_->log();
    EXPECT_EQ(core_->count("unsupported"), 0u) << core_->log();

    // Inputs arrive with the listed lengths, GOOD.
    for (const pn::GsdmlSlot& s : gsdml->slots) {
      if (s.input_length == 0) continue;
      const std::string command = "inputs " + std::to_string(s.slot) + " " + std::to_string(s.subslot);
      std::string reply;
      EXPECT_TRUE(poll_until(3s, [&] {
        reply = sim(command);
        return reply.rfind("ok ", 0) == 0 && reply.find(" updates=0 ") == std::string::npos &&
               reply.find(" iops=128 ") != std::string::npos;
      })) << command << ": " << reply;
      const std::string data = reply.substr(3, reply.find(' ', 3) - 3);
      EXPECT_EQ(data.size(), 2 * size_t{s.input_length}) << command << ": " << reply;
      EXPECT_NE(data, std::string(data.size(), '0')) << command << ": " << reply;
    }

    // Outputs of the listed lengths reach the host: every byte of every
    // output signal, with its status byte set (0x5A reads the same in
    // either byte order).
    for (const pn::GsdmlSlot& s : gsdml->slots) {
      if (s.output_length == 0) continue;
      const std::string command = "outputs " + std::to_string(s.slot) + " " + std::to_string(s.subslot) + " " +
                                  hex_of(Bytes(s.output_length, 0x5A));
      EXPECT_EQ(sim(command), "ok") << command;
    }
    Bytes expected(d.sizes.output_whole, 0);
    size_t status_at = d.sizes.output_data;
    for (const auto& slot : d.slots) {
      for (const vx_signal_t& signal : slot.outputs) {
        for (size_t b = 0; b < vx_bytes_of_bits(signal.bitlength); ++b) expected[signal.frame_offset + b] = 0x5A;
        expected[status_at++] = 1;
      }
    }
    std::optional<Bytes> outputs;
    EXPECT_TRUE(poll_until(3s, [&] { return (outputs = client_.get_outputs()) == expected; }))
        << hex_of(outputs.value_or(Bytes{})) << " != " << hex_of(expected) << "\n" << core_->log();

    // Every record reads back with its listed length and its defaults.
    size_t records = 0;
    for (const pn::GsdmlRecord& r : gsdml->records) {
      const std::string command = "read " + std::to_string(r.slot) + " " + std::to_string(r.subslot) + " " +
                                  std::to_string(r.index) + " " + std::to_string(r.length);
      EXPECT_EQ(sim(command), "ok " + hex_of(r.defaults)) << command;
      ++records;
    }
    if (every_parameter_a_record_) {
      size_t params = 0;
      for (size_t s = 0; s < d.slots.size() && s < 4; ++s) params += d.slots[s].params.size();
      EXPECT_EQ(records, params) << "every parameter of a plugged slot is a record";
    }
  }

  bool every_parameter_a_record_ = true;

  TempDir tmp_{"vexa-devfiles-pn"};
  const std::string dir_ = tmp_.str();
  std::string socket_;
  std::unique_ptr<CoreProcess> core_;
  host::Client client_;
  std::optional<pn::SimClient> sim_;
};

TEST_F(DevfilesProfinet, TheExampleDeviceIsWhatItsGsdmlFileSays) {
  check_device_against_file(std::string(VEXA_EXAMPLES_DIR) + "/profinet.json");
}

TEST_F(DevfilesProfinet, ArraysTypesAndOddNamesAreWhatTheGsdmlFileSays) {
  const std::string path = dir_ + "/odd.json";
  std::ofstream(path) << kOddDescription;
  check_device_against_file(path);
}

// A model the host link takes but a description would not give: parameters
// on the same bytes of the parameter image (the later default wins), one
// without a place in the image (no record: the device refuses to read it)
// and one after it (the device sets up no default after such a parameter).
// The file from the library, the records read as it says.
TEST_F(DevfilesProfinet, RecordDefaultsAreWhatTheDeviceReadsBeforeAnyWrite) {
  vexa::tool::Description d;
  d.device.name = "image";
  d.device.n_slots = 1;
  vexa::tool::SlotDescription slot;
  slot.cfg = {"p", 8, 0, 1, 0, 4};
  vx_signal_t in;
  in.name = "in";
  in.datatype = VX_DTYPE_UINT8;
  in.bitlength = 8;
  slot.inputs = {in};
  auto param = [](const char* name, int32_t type, uint16_t bits, uint16_t offset, Bytes value) {
    vx_param_t p;
    p.name = name;
    p.datatype = type;
    p.bitlength = bits;
    p.frame_offset = offset;
    p.default_value = std::move(value);
    return p;
  };
  slot.params = {param("a", VX_DTYPE_UINT8, 8, 0, {7}), param("b", VX_DTYPE_UINT16, 16, 0, {9, 8}),
                 param("c", VX_DTYPE_UINT16, 16, 100, {1, 2}), param("d", VX_DTYPE_UINT8, 8, 2, {5})};
  d.slots = {slot};
  vx_profinet_config_t pn;
  pn.vendor_id = 0x0F2A;
  pn.device_id = 7;
  pn.dap_module_id = 1;
  pn.dap_identity_submodule_id = 1;
  pn.dap_interface_submodule_id = 0x8000;
  pn.dap_port_1_submodule_id = 0x8001;
  pn.dap_port_2_submodule_id = 0x8002;
  pn.min_device_interval = 32;
  pn.default_station_name = "image";
  vx_profinet_module_t module;
  module.module_id = 0x80;
  module.submodule_id = 0x81;
  module.param_indices = {1, 2, 3, 4};
  module.n_param_indices = 4;
  pn.modules = {module};
  pn.n_modules = 1;
  pn.slot_modules = {0};
  pn.n_slot_modules = 1;
  d.bus = vx_busconf_t{VX_BUSTYPE_PROFINET, pn};
  d.sizes.input_data = 1;
  d.sizes.input_whole = 2;

  vx_device_t model;
  model.name = d.device.name;
  model.bustype = VX_BUSTYPE_PROFINET;
  model.n_slots = 1;
  vx_slot_t stored;
  stored.name = slot.cfg.name;
  stored.input_bitlength = 8;
  stored.n_inputs = 1;
  stored.inputs = slot.inputs;
  stored.n_params = 4;
  stored.params = slot.params;
  model.slots = {stored};
  const auto gsdml = vexa::devfiles::gsdml_file(model, pn, vexa::devfiles::Date{});
  const std::string file = dir_ + "/" + gsdml.name;
  std::ofstream(file) << gsdml.text;
  const auto read = pn::load_gsdml(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->records, (std::vector<pn::GsdmlRecord>{
                               {1, 1, 1, 1, {9}}, {1, 1, 2, 2, {0x08, 0x09}}, {1, 1, 4, 1, {0}}}));
  every_parameter_a_record_ = false;
  check_device_against_file(d, file);
  EXPECT_EQ(sim("read 1 1 3 2"), "error result=DE80A000") << "the parameter without a place";
}

// vexa-pn-controller --connect-gsdml: the controller tool connects from the
// file alone and reads a record; a file it cannot read ends it with status 2
// and the reason.
TEST_F(DevfilesProfinet, TheControllerToolConnectsFromTheGsdmlFile) {
  const std::string example = std::string(VEXA_EXAMPLES_DIR) + "/profinet.json";
  const auto parsed = vexa::tool::load_description(example);
  ASSERT_TRUE(parsed.description);
  const std::string file = export_gsdml(example);
  ASSERT_FALSE(file.empty());
  bring_up(*parsed.description);

  int runs = 0;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VEXA_PN_CONTROLLER_BIN, socket_});
    ChildProcess tool(args, dir_ + "/tool" + std::to_string(++runs) + ".log");
    const std::optional<int> status = tool.wait_exit(10s);
    return std::make_pair(status, tool.output());
  };
  auto [status, output] = run({"--connect-gsdml", file, "read 3 1 100 4"});
  EXPECT_EQ(status, 0) << output << core_->log();
  EXPECT_EQ(output.rfind("ok arep=", 0), 0u) << output;
  EXPECT_NE(output.find("\nok\nok\nok 00004E20\n"), std::string::npos) << output;  // prmend, ccontrol, read
  EXPECT_TRUE(poll_until(3s, [&] { return status_or_zero(client_) & host::kStatusRunning; }));

  const std::string broken = dir_ + "/broken.xml";
  std::ofstream(broken) << "<ISO15745Profile><ProfileBody>";
  std::tie(status, output) = run({"--connect-gsdml", broken});
  EXPECT_EQ(status, 2);
  EXPECT_EQ(output.rfind("vexa-pn-controller: " + broken + ": not well-formed XML", 0), 0u) << output;
}

}  // namespace
}  // namespace vexa::test
