// Names in wire form and the bounded, compressing writer.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "services/mdns_wire.h"
#include "tests/unit/services/mdns_dns.h"

namespace {

using namespace vexa::mdns;
namespace dns = vexa::test::dns;

// wire_name gives length-prefixed labels ending in a zero byte. The final dot is optional, and
// both "." and "" give the root name, a single zero byte. A 63-byte label is the longest accepted;
// an empty label anywhere, or a 64-byte label, gives no value.
TEST(MdnsWire, NamesFromText) {
  EXPECT_EQ(wire_name("a.bc.local."), dns::encode_name("a.bc.local."));
  EXPECT_EQ(wire_name("a.bc.local"), dns::encode_name("a.bc.local."));
  EXPECT_EQ(wire_name("."), (WireName{0}));
  EXPECT_EQ(wire_name(""), (WireName{0}));
  EXPECT_EQ(wire_name(std::string(63, 'x')), dns::encode_name(std::string(63, 'x') + "."));
  for (const std::string& bad : std::vector<std::string>{"a..b", ".a", "a..", std::string(64, 'x')}) {
    EXPECT_FALSE(wire_name(bad).has_value()) << bad;
  }
  // 255 bytes in wire form is the most: four labels 63+63+63+61.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  ASSERT_TRUE(wire_name(longest).has_value());
  EXPECT_EQ(wire_name(longest)->size(), 255u);
  // One more 'd' makes the last label 62 bytes and the whole name 256, one over the limit.
  EXPECT_FALSE(wire_name(longest + "d").has_value());
}

// The second name is the label "y" and then the pointer 0xC0 0x02, which leads to offset 2 of the
// first name, where the label "local" starts. The offset comes back just past the two pointer
// bytes, not where the pointer leads, and the trailing 0xEE byte is left unread.
TEST(MdnsWire, ReadNameFollowsPointersAndReportsWhereItEnds) {
  std::vector<uint8_t> message = dns::encode_name("x.local.");  // offset 0
  const size_t second = message.size();
  message.insert(message.end(), {1, 'y', 0xC0, 2});                 // "y." + "local."
  message.push_back(0xEE);
  size_t offset = second;
  WireName name;
  ASSERT_TRUE(read_name(message, offset, name));
  EXPECT_EQ(name, dns::encode_name("y.local."));
  EXPECT_EQ(offset, second + 4);
  // Without pointers the offset ends just past the zero byte, which is where the second name
  // begins.
  offset = 0;
  ASSERT_TRUE(read_name(message, offset, name));
  EXPECT_EQ(name, dns::encode_name("x.local."));
  EXPECT_EQ(offset, second);
}

TEST(MdnsWire, CaseInsensitiveComparison) {
  EXPECT_TRUE(same_name_ignoring_case(dns::encode_name("_Services.LOCAL."), dns::encode_name("_services.local.")));
  EXPECT_FALSE(same_name_ignoring_case(dns::encode_name("a.local."), dns::encode_name("b.local.")));
  EXPECT_FALSE(same_name_ignoring_case(dns::encode_name("a.local."), dns::encode_name("a.local.x.")));
}

// The second name reuses "a.local." through the pointer 0xC0 0x00 to offset 0. The third, passed
// false, is written out although the same name is already there, and "other." shares no suffix
// with anything earlier.
TEST(MdnsWire, WriterCompressesRepeatedSuffixes) {
  std::array<uint8_t, 64> buffer{};
  Writer writer(buffer);
  ASSERT_TRUE(writer.name(*wire_name("a.local.")));  // 0..8
  ASSERT_TRUE(writer.name(*wire_name("b.a.local.")));
  ASSERT_TRUE(writer.name(*wire_name("a.local."), false));
  ASSERT_TRUE(writer.name(*wire_name("other.")));
  const std::vector<uint8_t> expected = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // a.local.
                                         1, 'b', 0xC0, 0,                          // b + pointer to a.local.
                                         1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // written in full
                                         5, 'o', 't', 'h', 'e', 'r', 0};
  EXPECT_EQ(std::vector<uint8_t>(writer.written().begin(), writer.written().end()), expected);
}

// The writer gets only 10 of the 16 bytes: the u32 takes 4, "ab." takes 4 more, and a further u32
// would reach 12. After that failure even a one-byte u8 fails, and bytes 10 to 15 keep 0xAA.
TEST(MdnsWire, WriterNeverWritesPastItsBufferAndRollsBack) {
  std::array<uint8_t, 16> storage{};
  storage.fill(0xAA);
  Writer writer(std::span<uint8_t>(storage).first(10));
  ASSERT_TRUE(writer.u32(0x01020304));
  const Writer::Mark mark = writer.mark();
  EXPECT_TRUE(writer.name(*wire_name("ab.")));  // 4 bytes: 8 used
  EXPECT_FALSE(writer.u32(7));                   // would need 12
  EXPECT_FALSE(writer.u8(1));                    // failure sticks
  EXPECT_FALSE(writer.ok());
  for (size_t i = 10; i < storage.size(); ++i) EXPECT_EQ(storage[i], 0xAA) << i;
  writer.rollback(mark);
  EXPECT_TRUE(writer.ok());
  EXPECT_EQ(writer.size(), 4u);
  // The name written after the mark is forgotten for compression as well.
  ASSERT_TRUE(writer.name(*wire_name("ab.")));
  // Byte 4 holds the label length 2, so the name is written in full and not as a pointer to the
  // copy that was rolled back.
  EXPECT_EQ(writer.written()[4], 2);
}

}  // namespace
