// The input image the host writes and the decoding of the output image.
#include <gtest/gtest.h>

#include "host/tool/description_parser.h"
#include "host/tool/images.h"

namespace vexa::tool {
namespace {

// Inputs: a UINT16 (0..1) and an INT8 (2) in slot A, a UINT8 (3) in slot B;
// outputs: a UINT16 (0..1) in slot A and an INT16 array of 2 (2..5) in B.
Description two_slots() {
  ParseResult r = parse_description(R"({"device": {"name": "D"}, "slots": [
    {"name": "A", "inputs": [{"name": "w", "datatype": "UINT16", "value": 513},
                             {"name": "s", "datatype": "INT8", "value": -3}],
                  "outputs": [{"name": "cmd", "datatype": "UINT16"}],
                  "params": [{"name": "gain", "datatype": "INT16"}]},
    {"name": "B", "inputs": [{"name": "b", "datatype": "UINT8", "value": 9}],
                  "outputs": [{"name": "ao", "datatype": "INT16", "bitlength": 32}]}]})");
  EXPECT_TRUE(r.description) << format_error("test", r.error);
  return r.description.value_or(Description{});
}

TEST(InputImage, ValuesAtTheirOffsetsThenOneValidStatusBytePerSignal) {
  EXPECT_EQ(build_input_image(two_slots()), (Bytes{0x01, 0x02, 0xFD, 0x09, 0x01, 0x01, 0x01}));
}

struct HexCase {
  const char* hex;
  std::optional<Bytes> image;
};

class InputHexTest : public testing::TestWithParam<HexCase> {};

TEST_P(InputHexTest, TakesTheDataAreaOrTheWholeImage) {
  const Description d = two_slots();
  std::string error;
  const auto image = input_image_from_hex(GetParam().hex, d, error);
  EXPECT_EQ(image, GetParam().image) << error;
  EXPECT_EQ(error.empty(), GetParam().image.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InputHexTest,
    testing::Values(HexCase{"0a0b0c0d", Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x01, 0x01}},
                    HexCase{"0x0A0B0C0D", Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x01, 0x01}},
                    HexCase{"0a:0b-0c 0d", Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x01, 0x01}},
                    HexCase{"0a0b0c0d 00 01 00", Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x00}},
                    HexCase{"0a0b0c", std::nullopt},        // neither size
                    HexCase{"0a0b0c0d0", std::nullopt},     // odd digit count
                    HexCase{"0a0b0c0g", std::nullopt},      // not hex
                    HexCase{"0a0b0c0 d", std::nullopt}));   // separator inside a byte

TEST(InputHex, ErrorNamesBothAcceptedSizes) {
  std::string error;
  EXPECT_FALSE(input_image_from_hex("01", two_slots(), error));
  EXPECT_EQ(error, "1 bytes; the input image has 4 bytes of data and 7 with its status bytes");
}

TEST(OutputImage, DecodesEverySignalByItsTypeAndMarksInvalidOnes) {
  const Description d = two_slots();
  const Bytes image = {0x34, 0x12, 0xFE, 0xFF, 0x10, 0x00, 0x01, 0x00};
  EXPECT_EQ(format_outputs(d, image), "A.cmd=4660 B.ao=[-2, 16](invalid)");
}

TEST(OutputImage, WrongSizeDecodesToNothing) {
  const Description d = two_slots();
  EXPECT_EQ(format_outputs(d, Bytes(7, 0)), "");
  EXPECT_EQ(format_outputs(d, Bytes{}), "");
}

TEST(ParamValue, DecodedValueFollowedByItsBytes) {
  const Description d = two_slots();
  const vx_param_t& gain = d.slots[0].params[0];
  EXPECT_EQ(format_param_value(gain, Bytes{0xF6, 0xFF}), "-10 (f6 ff)");
  EXPECT_EQ(format_param_value(gain, Bytes{0x01}), "01");  // not the parameter's size: bytes only
}

}  // namespace
}  // namespace vexa::tool
