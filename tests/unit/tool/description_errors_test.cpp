// Bad descriptions are refused with the JSON path of the offending field
// and the reason, before anything is sent to the core.
#include <gtest/gtest.h>

#include <string>

#include "host/tool/description_parser.h"

namespace vexa::tool {
namespace {

// A description with the given slots (and bus, when not empty).
std::string doc(const std::string& slots, const std::string& bus = "") {
  // The device is always named D; the bus member is added only when given, so the bus cases can
  // leave it out.
  std::string out = R"({"device": {"name": "D"}, "slots": [)" + slots + "]";
  if (!bus.empty()) out += R"(, "bus": )" + bus;
  return out + "}";
}

// A slot named S with the given members.
std::string slot(const std::string& members) {
  // No comma is added when members is empty, which gives {"name": "S"}.
  return R"({"name": "S")" + std::string(members.empty() ? "" : ", ") + members + "}";
}

struct BadCase {
  const char* what;
  std::string json;
  std::string path;
  std::string reason;
};

// Lets gtest name a failing case by its description instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.what; }

class BadDescriptionTest : public testing::TestWithParam<BadCase> {};

// A refused description has no description at all, and both the JSON path and the reason must
// match exactly, so a change to either text breaks the case.
TEST_P(BadDescriptionTest, NamesTheFieldAndTheReason) {
  const BadCase& c = GetParam();
  const ParseResult r = parse_description(c.json);
  ASSERT_FALSE(r.description) << c.json;
  EXPECT_EQ(r.error.path, c.path);
  EXPECT_EQ(r.error.reason, c.reason);
}

// A 2-byte signal that lands at bytes 0..1 when no frame_offset is given, as the layout messages
// show.
const std::string kTwoByteSignal = R"({"name": "A", "datatype": "UINT16"})";

// Paths use dots for members and [n] for array elements; an error in the top-level value itself
// has an empty path. The 1100-character device name gives a 1111-byte call, over the 1016 bytes
// one call carries.
INSTANTIATE_TEST_SUITE_P(
    Structure, BadDescriptionTest,
    testing::Values(
        BadCase{"top level not an object", "[1, 2]", "", "expected an object"},
        BadCase{"device missing", R"({"slots": []})", "device", "missing"},
        BadCase{"slots missing", R"({"device": {"name": "D"}})", "slots", "missing"},
        BadCase{"slots not an array", R"({"device": {"name": "D"}, "slots": {}})", "slots", "expected an array"},
        BadCase{"unknown top-level field", R"({"device": {"name": "D"}, "slots": [], "buss": {}})", "buss",
                "unknown field"},
        BadCase{"device name missing", R"({"device": {}, "slots": []})", "device.name", "missing"},
        BadCase{"serial number of the wrong type", R"({"device": {"name": "D", "serial_number": true}, "slots": []})",
                "device.serial_number", "expected a string"},
        BadCase{"webserver flag as a number", R"({"device": {"name": "D", "webserver_enabled": 1}, "slots": []})",
                "device.webserver_enabled", "expected true or false"},
        BadCase{"slot not an object", doc("3"), "slots[0]", "expected an object"},
        BadCase{"slot name missing", doc("{}"), "slots[0].name", "missing"},
        BadCase{"misspelt signal field", doc(slot(R"("inputs": [{"name": "A", "datatype": 1, "bitlenght": 8}])")),
                "slots[0].inputs[0].bitlenght", "unknown field"},
        BadCase{"device name too long for its call", R"({"device": {"name": ")" + std::string(1100, 'x') +
                                                         R"("}, "slots": []})",
                "device", "takes 1111 bytes in its call, more than the 1016 one call can carry"}));

// A data type is given as a name or as a number inside the enumeration. A bit length must be a
// positive whole number of elements, so 12 bits of UINT8 and 0 bits of UINT16 both fail. An array
// value needs one entry per element: 16 bits of UINT8 are 2 elements, so 3 values fail, and an
// element out of range gets its own [n] path. Only inputs may carry a value.
INSTANTIATE_TEST_SUITE_P(
    Signals, BadDescriptionTest,
    testing::Values(
        BadCase{"unknown data type name",
                doc(slot("") + ", " + slot(R"("inputs": [{"name": "A", "datatype": "UINT12"}])")),
                "slots[1].inputs[0].datatype", "unknown data type \"UINT12\""},
        BadCase{"data type number outside the enumeration", doc(slot(R"("outputs": [{"name": "A", "datatype": 9}])")),
                "slots[0].outputs[0].datatype", "unknown data type 9"},
        BadCase{"data type missing", doc(slot(R"("inputs": [{"name": "A"}])")), "slots[0].inputs[0].datatype",
                "missing"},
        BadCase{"signal name missing", doc(slot(R"("inputs": [{"datatype": "UINT8"}])")), "slots[0].inputs[0].name",
                "missing"},
        BadCase{"bit length not whole elements",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "bitlength": 12}])")),
                "slots[0].inputs[0].bitlength", "12 is not a whole number of 8-bit UINT8 elements"},
        BadCase{"bit length zero", doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT16", "bitlength": 0}])")),
                "slots[0].inputs[0].bitlength", "0 is not a whole number of 16-bit UINT16 elements"},
        BadCase{"tag beyond 16 bits", doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "tag": 70000}])")),
                "slots[0].inputs[0].tag", "value 70000 is out of range (0..65535)"},
        BadCase{"negative frame offset",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "frame_offset": -1}])")),
                "slots[0].inputs[0].frame_offset", "value -1 is out of range (0..65535)"},
        BadCase{"text that is no number", doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "flags": "x1"}])")),
                "slots[0].inputs[0].flags", "\"x1\" is not an integer"},
        BadCase{"value out of range", doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "value": 300}])")),
                "slots[0].inputs[0].value", "value 300 is out of range for UINT8"},
        BadCase{"value with a fraction for an integer type",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "INT32", "value": 1.5}])")),
                "slots[0].inputs[0].value", "value 1.5 is not an integer"},
        BadCase{"REAL32 value beyond float range",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "REAL32", "value": 1e39}])")),
                "slots[0].inputs[0].value", "value 1e+39 is out of range for REAL32"},
        BadCase{"array value with the wrong count",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "bitlength": 16, "value": [1, 2, 3]}])")),
                "slots[0].inputs[0].value", "3 values for 2 elements"},
        BadCase{"array element out of range",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "INT16", "bitlength": 32, "value": [1, -40000]}])")),
                "slots[0].inputs[0].value[1]", "value -40000 is out of range for INT16"},
        BadCase{"default value out of range",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "INT8", "default_value": 128}])")),
                "slots[0].inputs[0].default_value", "value 128 is out of range for INT8"},
        BadCase{"value on an output", doc(slot(R"("outputs": [{"name": "A", "datatype": "UINT8", "value": 1}])")),
                "slots[0].outputs[0].value", "only input signals carry a value; the bus side writes the outputs"}));

// Within a slot the signals sit one after the other with no overlap or gap, and a slot's data
// starts where the previous slot's ends: slot 0's 2-byte output puts slot 1's outputs at byte 2,
// so offset 0 lies before them.
INSTANTIATE_TEST_SUITE_P(
    Layout, BadDescriptionTest,
    testing::Values(
        BadCase{"overlapping signals",
                doc(slot(R"("inputs": [)" + kTwoByteSignal +
                         R"(, {"name": "B", "datatype": "UINT16", "frame_offset": 1}])")),
                "slots[0].inputs[1].frame_offset", "bytes 1..2 overlap slots[0].inputs[0] \"A\" (bytes 0..1)"},
        BadCase{"gap between the signals of a slot",
                doc(slot(R"("inputs": [)" + kTwoByteSignal +
                         R"(, {"name": "B", "datatype": "UINT8", "frame_offset": 4}])")),
                "slots[0].inputs[1].frame_offset",
                "starts at byte 4, but slots[0].inputs[0] \"A\" ends at byte 1; the signals of a slot lie one after "
                "the other"},
        BadCase{"signal in the previous slot's data",
                doc(slot(R"("outputs": [)" + kTwoByteSignal + "]") + ", " +
                    slot(R"("outputs": [{"name": "B", "datatype": "UINT8", "frame_offset": 0}])")),
                "slots[1].outputs[0].frame_offset",
                "bytes 0..0 lie before the slot's output data, which starts at byte 2"},
        BadCase{"signal beyond the slot's bit length",
                doc(slot(R"("input_bitlength": 8, "inputs": [)" + kTwoByteSignal + "]")), "slots[0].input_bitlength",
                "8 bits (bytes 0..0) do not hold slots[0].inputs[0] \"A\" (bytes 0..1)"},
        BadCase{"signals in a slot of no data",
                doc(slot(R"("output_bitlength": 0, "outputs": [)" + kTwoByteSignal + "]")),
                "slots[0].output_bitlength", "0 bits do not hold slots[0].outputs[0] \"A\" (bytes 0..1)"},
        BadCase{"input image over 16 bits",
                doc([] {
                  // Nine slots of 65528 bits, 8191 bytes each, give 9 × 8191 = 73719 bytes, over
                  // the 65535 an image may take.
                  std::string slots;
                  for (int i = 0; i < 9; ++i) slots += std::string(i ? ", " : "") + slot(R"("input_bitlength": 65528)");
                  return slots;
                }()),
                "slots", "the input image takes 73719 bytes, more than 65535"},
        BadCase{"output image too large for one call", doc(slot(R"("output_bitlength": 8104)")), "slots",
                "the output image takes 1013 bytes; one call of the host link carries at most 1012"},
        BadCase{"derived slot data over 65535 bits",
                doc(slot(R"("inputs": [{"name": "A", "datatype": "UINT8", "bitlength": 65528},
                                       {"name": "B", "datatype": "UINT8"}])")),
                "slots[0]", "input data of 8192 bytes needs more than 65535 bits"}));

// Parameters of all slots share one parameter data area, so slot 1's Q at byte 1 overlaps slot 0's
// P at bytes 0..1, and the area is as long as the sum of all parameter sizes. A default is a
// number, a hex byte string with two digits per byte and no 0x, or an array of bytes, and its
// length must match the parameter: REAL32 over 64 bits is 8 bytes, which one number cannot fill.
// Flag 0x80 belongs to the core, and 8040 bits are 1005 bytes, over the 1004 one call carries.
INSTANTIATE_TEST_SUITE_P(
    Params, BadDescriptionTest,
    testing::Values(
        BadCase{"overlapping parameters",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16"},
                                       {"name": "Q", "datatype": "UINT8", "frame_offset": 0}])")),
                "slots[0].params[1].frame_offset", "bytes 0..0 overlap slots[0].params[0] \"P\" (bytes 0..1)"},
        BadCase{"parameters of two slots overlapping",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16"}])") + ", " +
                    slot(R"("params": [{"name": "Q", "datatype": "UINT8", "frame_offset": 1}])")),
                "slots[1].params[0].frame_offset", "bytes 1..1 overlap slots[0].params[0] \"P\" (bytes 0..1)"},
        BadCase{"parameter outside the parameter data",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "frame_offset": 2}])")),
                "slots[0].params[0].frame_offset",
                "bytes 2..3 lie outside the parameter data (bytes 0..1, the sum of all parameter sizes)"},
        BadCase{"default value of the wrong length",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "default_value": "01 02 03"}])")),
                "slots[0].params[0].default_value", "3 bytes, the parameter takes 2"},
        BadCase{"default number too large for the parameter",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "default_value": 70000}])")),
                "slots[0].params[0].default_value", "value 70000 does not fit 2 bytes (0..65535)"},
        BadCase{"negative default for an unsigned parameter",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT8", "default_value": -1}])")),
                "slots[0].params[0].default_value", "value -1 does not fit 1 bytes (0..255)"},
        BadCase{"number for a REAL32 array",
                doc(slot(R"("params": [{"name": "P", "datatype": "REAL32", "bitlength": 64, "default_value": 1}])")),
                "slots[0].params[0].default_value",
                "a number fills one value; give the 8 bytes as a hex string or an array of byte values"},
        BadCase{"byte string with 0x",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "default_value": "0x1234"}])")),
                "slots[0].params[0].default_value",
                "a byte string lists its bytes in order without 0x (\"34 12\"); give a number for a value"},
        BadCase{"byte string with an odd digit",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "aux_value1": "123"}])")),
                "slots[0].params[0].aux_value1", "\"123\" is not a hex byte string (two digits per byte)"},
        BadCase{"byte array element beyond a byte",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT16", "default_value": [1, 256]}])")),
                "slots[0].params[0].default_value[1]", "value 256 is out of range (0..255)"},
        BadCase{"the core's written flag", doc(slot(R"("params": [{"name": "P", "datatype": "UINT8", "flags": 128}])")),
                "slots[0].params[0].flags", "bit 0x80 is the core's written flag"},
        BadCase{"parameter too large for one call",
                doc(slot(R"("params": [{"name": "P", "datatype": "UINT8", "bitlength": 8040}])")),
                "slots[0].params[0].bitlength", "a value of 1005 bytes does not fit one call of the host link (at most 1004)"}));

// One slot with a 4-byte UINT32 input and one UINT8 parameter, shared by the bus cases so that
// each bus has a signal to map and a parameter to index.
const std::string kOneSlot = slot(R"("inputs": [{"name": "A", "datatype": "UINT32"}], "params": [{"name": "P", "datatype": "UINT8"}])");

// The bus type is a name or a number in 0..5, and fields that belong to another bus are unknown.
// PROFINET allows at most 4 slots; slot_modules needs one valid module index per slot, or enough
// modules when it is left out; each module needs a record index for every parameter of a slot that
// uses it. For EtherNet/IP 356 is 256 + 100, so it shares the low byte with 100, and 256 has a
// zero low byte. For CC-Link, a 4-byte input at word 31 runs to bytes 62..65, past 64, and at bit
// byte 5 it runs to bytes 5..8, past 8.
INSTANTIATE_TEST_SUITE_P(
    Bus, BadDescriptionTest,
    testing::Values(
        BadCase{"bus type missing", doc(kOneSlot, "{}"), "bus.type", "missing"},
        BadCase{"unknown bus type name", doc(kOneSlot, R"({"type": "canopen"})"), "bus.type",
                "unknown bus type \"canopen\""},
        BadCase{"bus type number outside 0..5", doc(kOneSlot, R"({"type": 7})"), "bus.type", "unknown bus type 7"},
        BadCase{"field of another bus", doc(kOneSlot, R"({"type": "modbus", "vendor_id": 1})"), "bus.vendor_id",
                "unknown field"},
        BadCase{"modbus port 0", doc(kOneSlot, R"({"type": "modbus", "port": 0})"), "bus.port", "0 is not a TCP port"},
        BadCase{"profinet with five slots",
                doc(slot("") + "," + slot("") + "," + slot("") + "," + slot("") + "," + slot(""),
                    R"({"type": "profinet", "modules": [{"module_id": 1, "submodule_id": 1}], "slot_modules": [0, 0, 0, 0, 0]})"),
                "slots", "PROFINET takes at most 4 slots, the device has 5"},
        BadCase{"profinet slot naming a missing module",
                doc(kOneSlot + "," + slot(""),
                    R"({"type": "profinet", "modules": [{"module_id": 1, "param_indices": [7]}], "slot_modules": [0, 5]})"),
                "bus.slot_modules[1]", "module 5 does not exist (1 defined)"},
        BadCase{"profinet slot_modules too short",
                doc(kOneSlot + "," + slot(""), R"({"type": "profinet", "modules": [{"module_id": 1, "param_indices": [7]}], "slot_modules": [0]})"),
                "bus.slot_modules", "1 entries for 2 slots"},
        BadCase{"profinet default slot_modules with too few modules",
                doc(kOneSlot + "," + slot(""), R"({"type": "profinet", "modules": [{"module_id": 1}]})"),
                "bus.slot_modules", "missing, and the 1 modules are too few for 2 slots"},
        BadCase{"profinet module without record indexes for the slot's parameters",
                doc(kOneSlot, R"({"type": "profinet", "modules": [{"module_id": 1, "submodule_id": 1}]})"),
                "bus.modules[0].param_indices", "0 record indexes, but slots[0] \"S\" uses this module with 1 parameters"},
        BadCase{"profinet cycle of 0", doc(kOneSlot, R"({"type": "profinet", "min_device_interval": 0})"),
                "bus.min_device_interval", "0 is outside 1..4096 (units of 31.25 us)"},
        BadCase{"profinet order id too long", doc(kOneSlot, R"({"type": "profinet", "order_id": "123456789012345678901"})"),
                "bus.order_id", "21 characters, I&M0 holds at most 20"},
        BadCase{"ethernetip ids sharing their low byte",
                doc(kOneSlot, R"({"type": "ethernetip", "input_assembly_id": 100, "output_assembly_id": 356})"),
                "bus.output_assembly_id", "356 has the same low 8 bits as input_assembly_id (100); the adapter keeps only those"},
        BadCase{"ethernetip id with a zero low byte", doc(kOneSlot, R"({"type": "ethernetip", "config_assembly_id": 256})"),
                "bus.config_assembly_id", "256 has 0 in its low 8 bits, the part the adapter keeps"},
        BadCase{"cclink without slots", doc("", R"({"type": "cclink"})"), "slots",
                "CC-Link IE Field Basic takes 1 to 4 slots, the device has 0"},
        BadCase{"cclink map with too few entries",
                doc(kOneSlot, R"({"type": "cclink", "slot_maps": [{"inputs": []}]})"), "bus.slot_maps[0].inputs",
                "0 entries, but slots[0] has 1 inputs"},
        BadCase{"cclink word entry past the station's words",
                doc(kOneSlot, R"({"type": "cclink", "slot_maps": [{"inputs": [{"offset": 31}]}]})"),
                "bus.slot_maps[0].inputs[0]",
                "slots[0].inputs[0] \"A\" (4 bytes) at RWr word 31 runs past the station's 64 RWr bytes"},
        BadCase{"cclink bit entry past the station's bits",
                doc(kOneSlot, R"({"type": "cclink", "slot_maps": [{"inputs": [{"offset": 5, "bit_device": true}]}]})"),
                "bus.slot_maps[0].inputs[0]",
                "slots[0].inputs[0] \"A\" (4 bytes) at RX byte 5 runs past the station's 8 RX bytes"},
        BadCase{"cclink slot naming a missing map",
                doc(kOneSlot, R"({"type": "cclink", "slot_maps": [], "slot_map_ix": [2]})"), "bus.slot_map_ix[0]",
                "slot map 2 does not exist (0 defined)"},
        BadCase{"ethercat list over 8-bit count",
                doc(kOneSlot, R"({"type": "ethercat", "octets": [)" + [] {
                  // 256 entries, one more than an 8-bit count can hold.
                  std::string octets;
                  for (int i = 0; i < 256; ++i) octets += std::string(i ? "," : "") + "1";
                  return octets;
                }() + "]}"),
                "bus.octets", "256 entries, more than 255"}));

TEST(DescriptionSyntax, ReportsLineAndColumnOfASyntaxError) {
  // The stray comma in "[,]" on the third line is the syntax error the parser must place.
  const ParseResult r = parse_description("{\n  \"device\": {\"name\": \"D\"},\n  \"slots\": [,]\n}");
  ASSERT_FALSE(r.description);
  EXPECT_EQ(r.error.path, "");
  // rfind with position 0 is a prefix check: the reason must start with the line and column,
  // followed by the parser's own text.
  EXPECT_EQ(r.error.reason.rfind("line 3, column 13: ", 0), 0u) << r.error.reason;
}

TEST(DescriptionSyntax, MissingFileIsAnErrorWithoutPath) {
  // A file that cannot be opened gives an error with an empty path, so no field is named.
  const ParseResult r = load_description("/nonexistent/vexa/description.json");
  ASSERT_FALSE(r.description);
  EXPECT_EQ(r.error, (DescriptionError{"", "cannot open the file"}));
}

TEST(DescriptionErrorText, NamesFileFieldAndReason) {
  // File, path and reason are joined with ": ", and an empty path is left out together with its
  // separator.
  EXPECT_EQ(format_error("examples/x.json", {"slots[1].inputs[0].datatype", "unknown data type \"UINT12\""}),
            "examples/x.json: slots[1].inputs[0].datatype: unknown data type \"UINT12\"");
  EXPECT_EQ(format_error("x.json", {"", "cannot open the file"}), "x.json: cannot open the file");
}

}  // namespace
}  // namespace vexa::tool
