// Values in the image encoding: least significant byte first, REAL32 as
// an IEEE 754 single, range checks per data type.
#include <gtest/gtest.h>

#include "host/tool/datatypes.h"
#include "host/tool/description_parser.h"

namespace vexa::tool {
namespace {

// value is a Number, which holds a signed, an unsigned or a floating value. The cases mix these
// alternatives to show that the encoding follows datatype, not the alternative that was given.
struct EncodeCase {
  int32_t datatype;
  Number value;
  Bytes bytes;
  std::string text;  // how the bytes read back
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

// The buffer is sized from dtype_bits / 8 and filled with 0xAA, so any byte that encode_element
// leaves unwritten shows up as 0xAA in the comparison. check_value must accept the value first.
TEST_P(EncodeTest, EncodesLittleEndianAndReadsBack) {
  const EncodeCase& c = GetParam();
  ASSERT_EQ(check_value(c.datatype, c.value), "");
  Bytes out(dtype_bits(c.datatype) / 8u, 0xAA);
  encode_element(c.datatype, c.value, out);
  EXPECT_EQ(out, c.bytes);
  EXPECT_EQ(format_element(c.datatype, out), c.text);
}

// Worked bytes: UINT16 0x1234 gives 34 12, least significant byte first. INT32 -100000 is
// 0xFFFE7960 in two's complement, giving 60 79 FE FF. REAL32 1.5 has the bit pattern 0x3FC00000,
// giving 00 00 C0 3F. The unsigned 3 for REAL32 and the double 7.0 for INT16 show that the value
// is converted to the signal's type.
INSTANTIATE_TEST_SUITE_P(
    EveryType, EncodeTest,
    testing::Values(EncodeCase{VX_DTYPE_INT8, int64_t{-1}, {0xFF}, "-1"},
                    EncodeCase{VX_DTYPE_UINT8, uint64_t{255}, {0xFF}, "255"},
                    EncodeCase{VX_DTYPE_INT16, int64_t{-2}, {0xFE, 0xFF}, "-2"},
                    EncodeCase{VX_DTYPE_UINT16, uint64_t{0x1234}, {0x34, 0x12}, "4660"},
                    EncodeCase{VX_DTYPE_INT32, int64_t{-100000}, {0x60, 0x79, 0xFE, 0xFF}, "-100000"},
                    EncodeCase{VX_DTYPE_UINT32, uint64_t{4000000000u}, {0x00, 0x28, 0x6B, 0xEE}, "4000000000"},
                    EncodeCase{VX_DTYPE_REAL32, 1.5, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
                    EncodeCase{VX_DTYPE_REAL32, -0.1, {0xCD, 0xCC, 0xCC, 0xBD}, "-0.1"},
                    EncodeCase{VX_DTYPE_REAL32, uint64_t{3}, {0x00, 0x00, 0x40, 0x40}, "3"},
                    EncodeCase{VX_DTYPE_INT16, 7.0, {0x07, 0x00}, "7"}));

struct RangeCase {
  int32_t datatype;
  Number value;
  bool fits;
};

class RangeTest : public testing::TestWithParam<RangeCase> {};

// An empty string from check_value means the value is accepted; any other string is the reason for
// the refusal.
TEST_P(RangeTest, AcceptsExactlyTheTypesRange) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(check_value(c.datatype, c.value).empty(), c.fits);
}

// Each bound is tested from both sides. INT8 takes -128 but not -129, and takes an unsigned 127
// but not 128. A fraction such as 0.5 is refused for UINT32. REAL32 takes 3.4e38 but not 3.5e38,
// which lies above the largest single. Data type 7, which has no name in the test below, is
// refused for any value.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RangeTest,
    testing::Values(RangeCase{VX_DTYPE_INT8, int64_t{-128}, true}, RangeCase{VX_DTYPE_INT8, int64_t{-129}, false},
                    RangeCase{VX_DTYPE_INT8, uint64_t{127}, true}, RangeCase{VX_DTYPE_INT8, uint64_t{128}, false},
                    RangeCase{VX_DTYPE_UINT8, int64_t{-1}, false}, RangeCase{VX_DTYPE_UINT16, uint64_t{65535}, true},
                    RangeCase{VX_DTYPE_UINT16, uint64_t{65536}, false},
                    RangeCase{VX_DTYPE_INT32, int64_t{-2147483648LL}, true},
                    RangeCase{VX_DTYPE_INT32, uint64_t{2147483648u}, false},
                    RangeCase{VX_DTYPE_UINT32, uint64_t{4294967295u}, true},
                    RangeCase{VX_DTYPE_UINT32, uint64_t{4294967296u}, false},
                    RangeCase{VX_DTYPE_UINT32, 0.5, false}, RangeCase{VX_DTYPE_REAL32, 3.4e38, true},
                    RangeCase{VX_DTYPE_REAL32, 3.5e38, false}, RangeCase{7, uint64_t{0}, false}));

// Names are matched without regard to case ("real32"). An unknown name gives nullopt, and an
// unknown number gives a null name.
TEST(DataTypeNames, NamesAndNumbersBothWork) {
  EXPECT_EQ(dtype_from_name("UINT16"), VX_DTYPE_UINT16);
  EXPECT_EQ(dtype_from_name("real32"), VX_DTYPE_REAL32);
  EXPECT_EQ(dtype_from_name("UINT12"), std::nullopt);
  EXPECT_STREQ(dtype_name(VX_DTYPE_INT32), "INT32");
  EXPECT_EQ(dtype_name(7), nullptr);
  EXPECT_EQ(dtype_bits(VX_DTYPE_INT8), 8);
  EXPECT_EQ(dtype_bits(VX_DTYPE_REAL32), 32);
}

// On a parse failure the EXPECT records the formatted error, and a static empty slot is returned.
// The caller's size ASSERT then fails cleanly instead of reading from an empty optional.
const SlotDescription& only_slot(const ParseResult& r) {
  static const SlotDescription kEmpty;
  EXPECT_TRUE(r.description) << format_error("test", r.error);
  if (!r.description || r.description->slots.empty()) return kEmpty;
  return r.description->slots[0];
}

// members must be JSON object members without braces. They are placed into a single slot "S" of a
// device "D".
ParseResult parse_slot(const std::string& members) {
  return parse_description(R"({"device": {"name": "D"}, "slots": [{"name": "S", )" + members + "}]}");
}

TEST(SignalValues, DefaultValueKeepsTheImageEncodingInTheLowBytes) {
  const ParseResult r = parse_slot(R"("inputs": [
      {"name": "a", "datatype": "INT16", "default_value": -2},
      {"name": "b", "datatype": "REAL32", "default_value": 1.5},
      {"name": "c", "datatype": "REAL32", "default_value": "0x3FC00000"}])");
  const SlotDescription& slot = only_slot(r);
  ASSERT_EQ(slot.inputs.size(), 3u);
  EXPECT_EQ(slot.inputs[0].default_value, 0xFFFEu);
  EXPECT_EQ(slot.inputs[1].default_value, 0x3FC00000u);
  EXPECT_EQ(slot.inputs[2].default_value, 0x3FC00000u);
}

// A 32-bit INT16 signal has two elements. With no value given, each element starts at the default
// -2 (FE FF), giving FE FF FE FF.
TEST(SignalValues, InputWithoutValueStartsWithItsDefaultInEveryElement) {
  const ParseResult r = parse_slot(R"("inputs": [{"name": "a", "datatype": "INT16", "bitlength": 32, "default_value": -2}])");
  const SlotDescription& slot = only_slot(r);
  ASSERT_EQ(slot.input_values.size(), 1u);
  EXPECT_EQ(slot.input_values[0], (Bytes{0xFE, 0xFF, 0xFE, 0xFF}));
}

// A single number fills every element: 24 bits of UINT8 is three elements of 7. An array sets each
// element in turn, and its hex string "0x0203" is read as the number 0x0203, giving 03 02. true
// becomes 1.
TEST(SignalValues, ValueFormsAreReadAsTheSignalsType) {
  const ParseResult r = parse_slot(R"("inputs": [
      {"name": "one for all", "datatype": "UINT8", "bitlength": 24, "value": 7},
      {"name": "per element", "datatype": "UINT16", "bitlength": 32, "value": [1, "0x0203"]},
      {"name": "flag", "datatype": "UINT8", "value": true}])");
  const SlotDescription& slot = only_slot(r);
  ASSERT_EQ(slot.input_values.size(), 3u);
  EXPECT_EQ(slot.input_values[0], (Bytes{7, 7, 7}));
  EXPECT_EQ(slot.input_values[1], (Bytes{0x01, 0x00, 0x03, 0x02}));
  EXPECT_EQ(slot.input_values[2], (Bytes{1}));
}

struct ParamDefaultCase {
  const char* what;
  // The text is placed after "name": "p", inside the parameter object.
  std::string param;  // the members after name
  Bytes bytes;
};

// Lets gtest print a case by its description.
std::ostream& operator<<(std::ostream& os, const ParamDefaultCase& c) { return os << c.what; }

class ParamDefaultTest : public testing::TestWithParam<ParamDefaultCase> {};

TEST_P(ParamDefaultTest, BecomesTheParametersBytes) {
  const ParseResult r = parse_slot(R"("params": [{"name": "p", )" + GetParam().param + "}]");
  const SlotDescription& slot = only_slot(r);
  ASSERT_EQ(slot.params.size(), 1u);
  EXPECT_EQ(slot.params[0].default_value, GetParam().bytes);
}

// Hex strings are bytes in written order, with spaces or colons allowed. Arrays are byte values
// (52 = 0x34, 18 = 0x12). Numbers are encoded by datatype: 4660 = 0x1234 gives 34 12. Over a
// 24-bit UINT8 parameter, 66051 = 0x010203 spans all three bytes as 03 02 01. With no default the
// bytes are empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParamDefaultTest,
    testing::Values(
        ParamDefaultCase{"hex string", R"("datatype": "UINT16", "default_value": "34 12")", {0x34, 0x12}},
        ParamDefaultCase{"hex string with colons", R"("datatype": "UINT16", "default_value": "34:12")", {0x34, 0x12}},
        ParamDefaultCase{"byte array", R"("datatype": "UINT16", "default_value": [52, 18])", {0x34, 0x12}},
        ParamDefaultCase{"number", R"("datatype": "UINT16", "default_value": 4660)", {0x34, 0x12}},
        ParamDefaultCase{"negative number", R"("datatype": "INT16", "default_value": -2)", {0xFE, 0xFF}},
        ParamDefaultCase{"REAL32 number", R"("datatype": "REAL32", "default_value": 1.5)", {0x00, 0x00, 0xC0, 0x3F}},
        ParamDefaultCase{"number over an array of bytes", R"("datatype": "UINT8", "bitlength": 24, "default_value": 66051)",
                         {0x03, 0x02, 0x01}},
        ParamDefaultCase{"absent", R"("datatype": "UINT32")", {}}));

// The auxiliary values are not bound to the datatype's size: four bytes fit a UINT8 parameter, and
// an empty array gives no bytes. aux_word is a plain number.
TEST(ParamValues, AuxiliaryByteStringsHaveAnyLength) {
  const ParseResult r = parse_slot(
      R"("params": [{"name": "p", "datatype": "UINT8", "aux_value1": "de ad be ef", "aux_value2": [], "aux_word": 7}])");
  const SlotDescription& slot = only_slot(r);
  ASSERT_EQ(slot.params.size(), 1u);
  EXPECT_EQ(slot.params[0].aux_value1, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(slot.params[0].aux_value2.empty());
  EXPECT_EQ(slot.params[0].aux_word, 7u);
}

}  // namespace
}  // namespace vexa::tool
