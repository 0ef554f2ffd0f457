// Data type helpers.
#include <gtest/gtest.h>

#include "model/vx_model.h"
#include "tests/support/model_fixture.h"

namespace vexa::test {
namespace {

using Records = ModelTest;

// Each type code from 0 to 6 must be valid and give its listed bit length and name. The closing
// check requires that none of these lookups wrote anything to the log captured by the fixture.
TEST_F(Records, ElementSizesAndNames) {
  const struct {
    int32_t type;
    uint16_t bits;
    const char* name;
  } cases[] = {{0, 8, "INT8"},    {1, 8, "UINT8"},   {2, 16, "INT16"}, {3, 16, "UINT16"},
               {4, 32, "INT32"}, {5, 32, "UINT32"}, {6, 32, "REAL32"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(vx_dtype_valid(c.type));
    EXPECT_EQ(vx_dtype_bitlen(c.type), c.bits) << c.name;
    EXPECT_STREQ(vx_dtype_name(c.type), c.name);
  }
  EXPECT_TRUE(LogCapture::take().empty());
}

// Codes on both sides of the valid range, 7 and -1, fall back to a bit length of 1. Each lookup
// logs one fatal line, so two calls give exactly two lines. The name lookup returns a fixed
// fallback string instead of logging.
TEST_F(Records, UnknownDataTypeLogsFatalAndHasBitLengthOne) {
  EXPECT_EQ(vx_dtype_bitlen(7), 1);
  EXPECT_EQ(vx_dtype_bitlen(-1), 1);
  EXPECT_EQ(LogCapture::take(), (std::vector<LogLine>{fatal("Unknown data type - bitlen undefined\n"),
                                                      fatal("Unknown data type - bitlen undefined\n")}));
  EXPECT_STREQ(vx_dtype_name(7), "unknown data type");
  EXPECT_FALSE(vx_dtype_valid(7));
}

// Element counts divide the bit length by the type's width: 32 bits of UINT8 is 4 elements, and 40
// bits of INT32 is 1 (40/32 truncated). Byte counts round up: 40 bits is 5 bytes and 65535 bits is
// 8192 bytes. A null signal counts zero elements.
TEST_F(Records, ElementCounts) {
  vx_signal_t s = signal("s", VX_DTYPE_UINT8, 32, 0);
  EXPECT_EQ(vx_signal_element_count(&s), 4);
  s = signal("s", VX_DTYPE_INT32, 40, 0);
  EXPECT_EQ(vx_signal_element_count(&s), 1);
  EXPECT_EQ(vx_bytes_of_bits(40), 5);
  s = signal("s", VX_DTYPE_UINT16, 16, 0);
  EXPECT_EQ(vx_signal_element_count(&s), 1);
  EXPECT_EQ(vx_signal_element_count(nullptr), 0);
  EXPECT_EQ(vx_bytes_of_bits(65535), 8192);
}

TEST_F(Records, BusTypeNames) {
  EXPECT_STREQ(vx_bustype_name(0), "Mock");
  EXPECT_STREQ(vx_bustype_name(1), "Profinet");
  EXPECT_STREQ(vx_bustype_name(2), "EtherCAT");
  EXPECT_STREQ(vx_bustype_name(3), "EtherNet/IP");
  EXPECT_STREQ(vx_bustype_name(4), "Modbus");
  EXPECT_STREQ(vx_bustype_name(5), "CC-Link");
}

}  // namespace
}  // namespace vexa::test
