// Every example description parses into the records it describes.
#include <gtest/gtest.h>

#include <numeric>

#include "host/tool/description_parser.h"
#include "host/tool/images.h"

namespace vexa::tool {
namespace {

// One example file and what parsing it must yield; the length of `inputs` sets the slot count, so
// `outputs` and `params` must have the same length, or the slot loop reads past their end.
struct ExampleCase {
  const char* file;
  std::optional<int32_t> bustype;  // absent: no bus configuration
  std::vector<uint16_t> inputs;    // per slot
  std::vector<uint16_t> outputs;
  std::vector<uint16_t> params;
  ImageSizes sizes;
};

// Lets gtest print a parameter by its file name alone.
std::ostream& operator<<(std::ostream& os, const ExampleCase& c) { return os << c.file; }

class ExampleTest : public testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleTest, ParsesWithTheExpectedCountsAndSizes) {
  const ExampleCase& c = GetParam();
  const ParseResult r = load_description(std::string(VEXA_EXAMPLES_DIR) + "/" + c.file);
  ASSERT_TRUE(r.description) << format_error(c.file, r.error);
  const Description& d = *r.description;

  EXPECT_FALSE(d.device.name.empty());
  // The device record and the slot list must both agree with the case's slot count before the
  // per-slot loop indexes the case vectors.
  ASSERT_EQ(d.device.n_slots, c.inputs.size());
  ASSERT_EQ(d.slots.size(), c.inputs.size());
  for (size_t s = 0; s < d.slots.size(); ++s) {
    const SlotDescription& slot = d.slots[s];
    EXPECT_EQ(slot.cfg.n_inputs, c.inputs[s]) << "slot " << s;
    EXPECT_EQ(slot.cfg.n_outputs, c.outputs[s]) << "slot " << s;
    EXPECT_EQ(slot.cfg.n_params, c.params[s]) << "slot " << s;
    EXPECT_EQ(slot.inputs.size(), slot.cfg.n_inputs);
    EXPECT_EQ(slot.outputs.size(), slot.cfg.n_outputs);
    EXPECT_EQ(slot.params.size(), slot.cfg.n_params);
    // One stored value per input signal.
    EXPECT_EQ(slot.input_values.size(), slot.inputs.size());
  }
  // A bus record is expected exactly when the case names a bus type; mock.json has none.
  ASSERT_EQ(d.bus.has_value(), c.bustype.has_value());
  if (c.bustype) {
    EXPECT_EQ(d.bus->bustype, *c.bustype);
    // The bus member variant must hold the alternative at position bustype + 1, which ties each
    // bus type to one alternative.
    EXPECT_EQ(d.bus->member.index(), static_cast<size_t>(*c.bustype) + 1);
  }
  EXPECT_EQ(d.sizes.input_data, c.sizes.input_data);
  EXPECT_EQ(d.sizes.input_whole, c.sizes.input_whole);
  EXPECT_EQ(d.sizes.output_data, c.sizes.output_data);
  EXPECT_EQ(d.sizes.output_whole, c.sizes.output_whole);
  EXPECT_EQ(d.sizes.param_data, c.sizes.param_data);

  // The slots' bit lengths add up to the data areas.
  uint32_t in = 0, out = 0;
  for (const auto& slot : d.slots) {
    in += (slot.cfg.input_bitlength + 7u) / 8u;
    out += (slot.cfg.output_bitlength + 7u) / 8u;
  }
  EXPECT_EQ(in, d.sizes.input_data);
  EXPECT_EQ(out, d.sizes.output_data);
}

// Each case lists per-slot input, output and param counts, then the expected image sizes; in the
// mock case the two slots hold four input signals, so its whole input image is four status bytes
// longer than its data.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTest,
    testing::Values(ExampleCase{"mock.json", std::nullopt, {2, 2}, {1, 1}, {1, 2}, {11, 15, 5, 7, 7}},
                    ExampleCase{"profinet.json", VX_BUSTYPE_PROFINET, {1, 0, 1}, {0, 1, 0}, {0, 0, 2}, {5, 7, 1, 2, 5}},
                    ExampleCase{"ethercat.json", VX_BUSTYPE_ETHERCAT, {1, 1}, {1, 0}, {0, 1}, {6, 8, 2, 3, 4}},
                    ExampleCase{"ethernetip.json", VX_BUSTYPE_ETHERNETIP, {1, 2}, {1, 1}, {0, 2}, {7, 10, 3, 5, 5}},
                    ExampleCase{"modbus.json", VX_BUSTYPE_MODBUS, {3}, {2}, {3}, {8, 11, 4, 6, 8}},
                    ExampleCase{"cclink.json", VX_BUSTYPE_CCLINK, {1, 2}, {1, 1}, {0, 2}, {12, 15, 5, 7, 2}}));

TEST(ExampleContent, MockInputImageCarriesTheValuesAndValidStatusBytes) {
  const ParseResult r = load_description(std::string(VEXA_EXAMPLES_DIR) + "/mock.json");
  ASSERT_TRUE(r.description);
  // Buttons 5, Counter 1234, Temperature 21.5f, Pressure [-120, 340], then
  // one status byte per input signal.
  const Bytes expected = {0x05, 0xD2, 0x04, 0x00, 0x00, 0xAC, 0x41, 0x88, 0xFF, 0x54, 0x01, 0x01, 0x01, 0x01, 0x01};
  // The whole image is compared, status bytes included, so any change to value encoding or status
  // layout shows up here.
  EXPECT_EQ(build_input_image(*r.description), expected);
}

TEST(ExampleContent, ProfinetBusRecordKeepsItsIdentifiers) {
  const ParseResult r = load_description(std::string(VEXA_EXAMPLES_DIR) + "/profinet.json");
  ASSERT_TRUE(r.description);
  // std::get throws if the parsed bus holds another alternative, which gtest reports as a failure
  // of this test.
  const auto& pn = std::get<vx_profinet_config_t>(r.description->bus->member);
  EXPECT_EQ(pn.vendor_id, 0x0F2A);
  EXPECT_EQ(pn.dap_interface_submodule_id, 0x8000u);
  EXPECT_EQ(pn.sw_revision_prefix, 'V');
  ASSERT_EQ(pn.n_modules, 3);
  // Each list is checked next to its count field, since the two are stored separately.
  EXPECT_EQ(pn.modules[2].param_indices, (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(pn.modules[2].n_param_indices, 2);
  EXPECT_EQ(pn.slot_modules, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(pn.n_slot_modules, 3);
}

TEST(ExampleContent, CclinkListsKeepTheirEightBitCounts) {
  const ParseResult r = load_description(std::string(VEXA_EXAMPLES_DIR) + "/cclink.json");
  ASSERT_TRUE(r.description);
  const auto& cl = std::get<vx_cclink_config_t>(r.description->bus->member);
  EXPECT_EQ(cl.n_slot_maps, 2);
  EXPECT_EQ(cl.n_slot_map_ix, 2);
  ASSERT_EQ(cl.slot_maps[1].n_inputs, 2);
  EXPECT_EQ(cl.slot_maps[1].inputs[1].offset, 4);
  EXPECT_FALSE(cl.slot_maps[1].inputs[1].bit_device);
  EXPECT_TRUE(cl.slot_maps[0].outputs[0].bit_device);
}

TEST(ExampleContent, EthercatNestedListsAreRead) {
  const ParseResult r = load_description(std::string(VEXA_EXAMPLES_DIR) + "/ethercat.json");
  ASSERT_TRUE(r.description);
  const auto& ec = std::get<vx_ethercat_config_t>(r.description->bus->member);
  ASSERT_EQ(ec.n_groups, 2);
  EXPECT_EQ(ec.groups[1].id, 0x1A00u);
  ASSERT_EQ(ec.groups[1].n_first, 2);
  EXPECT_EQ(ec.groups[1].first[1].name, "Position");
  ASSERT_EQ(ec.groups[1].first[1].n_items, 1);
  EXPECT_EQ(ec.groups[1].first[1].items[0].word2, 32);
  EXPECT_TRUE(ec.groups[1].items[0].flag);
  EXPECT_EQ(ec.n_octets, 4);
}

}  // namespace
}  // namespace vexa::tool
