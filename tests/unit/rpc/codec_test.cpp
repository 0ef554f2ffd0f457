// The basic codec: value encodings, the sticky status, the bounds of reads
// (what was received) and writes (the buffer's capacity), and counts that
// promise more than the message holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc/codec.h"
#include "tests/unit/rpc/wire.h"

namespace vexa::rpc_test {
namespace {

using vx::rpc::BasicCodec;
using vx::rpc::MessageBuffer;
using vx::rpc::MessageHeader;
using vx::rpc::MessageType;

// A buffer that holds `bytes` as a received message.
std::unique_ptr<MessageBuffer> received(const Bytes& bytes) {
  // The bytes become the received length of the buffer. If assign fails, EXPECT records the
  // failure and the buffer is still returned, so the calling test goes on.
  auto buffer = std::make_unique<MessageBuffer>();
  EXPECT_TRUE(buffer->assign(bytes));
  return buffer;
}

// Copies what bytes() exposes, so the comparisons never see capacity beyond the written or
// received part.
Bytes used_bytes(const MessageBuffer& buffer) { return Bytes(buffer.bytes().begin(), buffer.bytes().end()); }

// ---- value encodings -----------------------------------------------------------

struct KindCase {
  const char* name;
  // Writes one value. The same wire bytes are the expected output of this write and the input for
  // read_and_check.
  std::function<void(BasicCodec&)> write;
  Bytes wire;
  // Reads the value back and checks it.
  std::function<void(BasicCodec&)> read_and_check;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class CodecKind : public testing::TestWithParam<KindCase> {};

// Round trip: write and compare bytes, then decode the expected bytes with a fresh codec.
TEST_P(CodecKind, WritesLittleEndianWithoutPaddingAndReadsBack) {
  const KindCase& c = GetParam();
  MessageBuffer out;
  BasicCodec writer(&out);
  c.write(writer);
  ASSERT_EQ(writer.status(), vx::rpc::kSuccess);
  EXPECT_EQ(used_bytes(out), c.wire);

  // Reading from a buffer built from the expected wire, not from out, keeps the read half
  // independent of the writer.
  auto in = received(c.wire);
  BasicCodec reader(in.get());
  c.read_and_check(reader);
  EXPECT_EQ(reader.status(), vx::rpc::kSuccess);
  // Catches reads that consume too few or too many bytes. For cases whose expected value equals
  // the default (false, "", empty), this check is what proves the read ran.
  EXPECT_EQ(reader.position(), c.wire.size()) << "the read must consume exactly the encoding";
}

// Builds a read_and_check from a member-function pointer and the value it must yield.
template <typename T>
std::function<void(BasicCodec&)> reads(void (BasicCodec::*read)(T&), T expected) {
  return [read, expected](BasicCodec& codec) {
    // Value-initialised, so a read that writes nothing leaves 0 or empty.
    T value{};
    (codec.*read)(value);
    EXPECT_EQ(value, expected);
  };
}

// Numbers are little-endian (0x12345678 gives 78 56 34 12). Strings and binaries are a 4-byte
// little-endian length followed by the bytes, with no terminator ("vexa" gives 4 0 0 0 v e x a).
const KindCase kKinds[] = {
    {"BoolTrue", [](BasicCodec& c) { c.write_bool(true); }, {0x01}, reads(&BasicCodec::read_bool, true)},
    {"BoolFalse", [](BasicCodec& c) { c.write_bool(false); }, {0x00}, reads(&BasicCodec::read_bool, false)},
    {"Uint8", [](BasicCodec& c) { c.write_u8(0xAB); }, {0xAB}, reads<uint8_t>(&BasicCodec::read_u8, 0xAB)},
    {"Int8", [](BasicCodec& c) { c.write_i8(-2); }, {0xFE}, reads<int8_t>(&BasicCodec::read_i8, -2)},
    {"Uint16", [](BasicCodec& c) { c.write_u16(0x1234); }, {0x34, 0x12}, reads<uint16_t>(&BasicCodec::read_u16, 0x1234)},
    {"Int16", [](BasicCodec& c) { c.write_i16(-2); }, {0xFE, 0xFF}, reads<int16_t>(&BasicCodec::read_i16, -2)},
    {"Uint32", [](BasicCodec& c) { c.write_u32(0x12345678); }, {0x78, 0x56, 0x34, 0x12},
     reads<uint32_t>(&BasicCodec::read_u32, 0x12345678)},
    {"Int32", [](BasicCodec& c) { c.write_i32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}, reads<int32_t>(&BasicCodec::read_i32, -2)},
    {"Uint64", [](BasicCodec& c) { c.write_u64(0x0102030405060708ull); },
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, reads<uint64_t>(&BasicCodec::read_u64, 0x0102030405060708ull)},
    {"Int64", [](BasicCodec& c) { c.write_i64(-3); }, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     reads<int64_t>(&BasicCodec::read_i64, -3)},
    // 1.5f is 0x3FC00000; -2.25 is 0xC002000000000000.
    {"Float", [](BasicCodec& c) { c.write_float(1.5f); }, {0x00, 0x00, 0xC0, 0x3F},
     reads<float>(&BasicCodec::read_float, 1.5f)},
    {"Double", [](BasicCodec& c) { c.write_double(-2.25); }, {0, 0, 0, 0, 0, 0, 0x02, 0xC0},
     reads<double>(&BasicCodec::read_double, -2.25)},
    {"String", [](BasicCodec& c) { c.write_string("vexa"); }, {4, 0, 0, 0, 'v', 'e', 'x', 'a'},
     reads<std::string>(&BasicCodec::read_string, "vexa")},
    {"EmptyString", [](BasicCodec& c) { c.write_string(""); }, {0, 0, 0, 0},
     reads<std::string>(&BasicCodec::read_string, "")},
    {"Binary", [](BasicCodec& c) { c.write_binary(Bytes{0x00, 0xFF, 0x07}); }, {3, 0, 0, 0, 0x00, 0xFF, 0x07},
     reads<Bytes>(&BasicCodec::read_binary, Bytes{0x00, 0xFF, 0x07})},
    {"EmptyBinary", [](BasicCodec& c) { c.write_binary(Bytes{}); }, {0, 0, 0, 0},
     reads<Bytes>(&BasicCodec::read_binary, Bytes{})},
    {"ListCount",
     [](BasicCodec& c) {
       // The codec writes only the 4-byte count; the elements follow as ordinary writes.
       c.write_list_count(3);
       for (uint8_t i = 1; i <= 3; ++i) c.write_u8(i);
     },
     {3, 0, 0, 0, 1, 2, 3},
     [](BasicCodec& c) {
       uint32_t count = 0;
       c.read_list_count(count);
       EXPECT_EQ(count, 3u);
       uint8_t element = 0;
       for (uint8_t i = 1; i <= 3; ++i) {
         c.read_u8(element);
         EXPECT_EQ(element, i);
       }
     }},
    {"NullFlagAbsent", [](BasicCodec& c) { c.write_null_flag(true); }, {1}, reads(&BasicCodec::read_null_flag, true)},
    {"NullFlagPresent", [](BasicCodec& c) { c.write_null_flag(false); }, {0}, reads(&BasicCodec::read_null_flag, false)},
    // Fields follow each other with no alignment.
    {"MixedRecord",
     [](BasicCodec& c) {
       // 1 + 4 + 2 + (4 + 1) = 12 bytes. The u32 starts at offset 1, with no padding.
       c.write_u8(1);
       c.write_u32(2);
       c.write_u16(3);
       c.write_string("x");
     },
     {0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 'x'},
     [](BasicCodec& c) {
       uint8_t a = 0;
       uint32_t b = 0;
       uint16_t d = 0;
       std::string s;
       c.read_u8(a);
       c.read_u32(b);
       c.read_u16(d);
       c.read_string(s);
       EXPECT_EQ(a, 1);
       EXPECT_EQ(b, 2u);
       EXPECT_EQ(d, 3);
       EXPECT_EQ(s, "x");
     }},
    {"Header",
     [](BasicCodec& c) { c.write_header({MessageType::kInvocation, 1, 2, 7}); },
     {0x00, 0x02, 0x01, 0x01, 0x07, 0x00, 0x00, 0x00},
     [](BasicCodec& c) {
       MessageHeader h;
       c.read_header(h);
       EXPECT_EQ(h.type, MessageType::kInvocation);
       EXPECT_EQ(h.service, 1);
       EXPECT_EQ(h.method, 2);
       EXPECT_EQ(h.sequence, 7u);
     }},
    {"HeaderAllFieldsDistinct",
     [](BasicCodec& c) { c.write_header({MessageType::kNotification, 0xA5, 0x5A, 0xDEADBEEF}); },
     {0x03, 0x5A, 0xA5, 0x01, 0xEF, 0xBE, 0xAD, 0xDE},
     [](BasicCodec& c) {
       // Distinct values fix the layout: type 0x03 at offset 0, method 0x5A at 1, service 0xA5 at
       // 2, version 0x01 at 3, and the sequence little-endian in offsets 4 to 7.
       MessageHeader h;
       c.read_header(h);
       EXPECT_EQ(h.type, MessageType::kNotification);
       EXPECT_EQ(h.service, 0xA5);
       EXPECT_EQ(h.method, 0x5A);
       EXPECT_EQ(h.sequence, 0xDEADBEEFu);
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CodecKind, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(Codec, AnyNonZeroBoolByteReadsTrue) {
  // Starting from false, each of these bytes must decode as true without setting an error.
  for (uint8_t byte : {0x02, 0x80, 0xFF}) {
    auto in = received({byte});
    BasicCodec codec(in.get());
    bool value = false;
    codec.read_bool(value);
    EXPECT_TRUE(value) << "byte " << int{byte};
    EXPECT_TRUE(codec.ok());
  }
}

TEST(Codec, EmptyStringReadsAsEmptyTerminatedString) {
  auto in = received({0, 0, 0, 0, 0x55});
  BasicCodec codec(in.get());
  // Preset text proves the read replaces the old contents rather than leaving them.
  std::string value = "previous";
  codec.read_string(value);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ(value, "");
  EXPECT_EQ(value.c_str()[0], '\0');
  // The trailing 0x55 stays unread; only the 4-byte zero length is consumed.
  EXPECT_EQ(codec.position(), 4u) << "the following byte belongs to the next value";
}

// ---- header version ------------------------------------------------------------

TEST(Codec, HeaderWithVersionOtherThanOneIsRefused) {
  for (uint8_t version : {0x00, 0x02, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "version " << int{version});
    auto in = received(body(0, 1, 2, 7, le32(5), version));
    BasicCodec codec(in.get());
    MessageHeader h;
    // A marker: if the sequence were decoded after a refused version, it would be overwritten.
    h.sequence = 0x11111111;
    codec.read_header(h);
    EXPECT_EQ(codec.status(), vx::rpc::kInvalidMessageVersion);
    EXPECT_EQ(h.sequence, 0x11111111u) << "nothing is read after the version";
  }
}

TEST(Codec, HeaderShorterThanEightBytesIsAnOverrun) {
  // Six bytes against the 8 a header needs.
  auto in = received({0x00, 0x02, 0x01, 0x01, 0x07, 0x00});
  BasicCodec codec(in.get());
  MessageHeader h;
  codec.read_header(h);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
}

// ---- sticky status ---------------------------------------------------------------

TEST(Codec, ReadsKeepTheFirstErrorAndDoNothingAfterIt) {
  auto in = received({0xAA, 0xBB, 0xCC});
  BasicCodec codec(in.get());
  uint32_t word = 0;
  // Needs 4 bytes, only 3 are there; the failed read consumes nothing.
  codec.read_u32(word);  // 3 bytes received: overrun
  ASSERT_EQ(codec.status(), vx::rpc::kBufferOverrun);

  uint8_t byte = 0;
  codec.read_u8(byte);  // would fit, but the codec already failed
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_EQ(codec.position(), 0u) << "nothing may be consumed after an error";
  // Had the u8 read run, it would have yielded 0xAA from offset 0.
  EXPECT_NE(byte, 0xAA);

  // A later error is ignored; the first status wins.
  codec.update_status(vx::rpc::kMemoryError);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun) << "a later status must not replace the first";
}

TEST(Codec, VersionErrorIsNotReplacedByALaterOverrun) {
  auto in = received(body(0, 1, 2, 7, {}, 2));
  BasicCodec codec(in.get());
  MessageHeader h;
  codec.read_header(h);
  uint64_t big = 0;
  // The two u64 reads ask for 16 more bytes than remain, yet the version error stays.
  codec.read_u64(big);
  codec.read_u64(big);
  EXPECT_EQ(codec.status(), vx::rpc::kInvalidMessageVersion);
}

TEST(Codec, WritesAfterAnErrorChangeNothing) {
  MessageBuffer out;
  BasicCodec codec(&out);
  // The buffer's capacity is 1024, so 1023 one-byte writes leave room for exactly one more byte.
  for (int i = 0; i < 1023; ++i) codec.write_u8(0x11);
  ASSERT_TRUE(codec.ok());
  codec.write_u16(0x2222);  // one byte of room left
  ASSERT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_EQ(out.used(), 1023) << "a value that does not fit is not written in part";
  // The last byte stays zero, so no half of the u16 was stored.
  EXPECT_EQ(out.data()[1023], 0x00);

  codec.write_u8(0x33);  // would fit
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_EQ(out.used(), 1023);
  EXPECT_EQ(out.data()[1023], 0x00);

  // reset clears both the error and the position, making the codec usable again.
  codec.reset();
  EXPECT_TRUE(codec.ok());
  EXPECT_EQ(codec.position(), 0u);
}

// ---- bounds ----------------------------------------------------------------------

TEST(Codec, ReadsStopAtTheReceivedLengthNotTheCapacity) {
  auto in = received({1, 0, 0, 0, 9});
  // Offsets 5 and 6 lie past the 5 received bytes. A codec bounded by capacity would read 09 77 as
  // the u16.
  in->data()[5] = 0x77;  // stale bytes beyond what was received
  in->data()[6] = 0x77;
  BasicCodec codec(in.get());
  uint32_t word = 0;
  codec.read_u32(word);
  EXPECT_EQ(word, 1u);
  uint16_t half = 0;
  codec.read_u16(half);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
}

TEST(Codec, WritesStopAtTheCapacity) {
  MessageBuffer out;
  BasicCodec codec(&out);
  // The length prefix plus 1016 bytes uses 1020 of 1024; the u32 then fills the buffer exactly.
  codec.write_binary(Bytes(1016, 0x5A));  // 4 + 1016 = 1020 bytes
  codec.write_u32(0xCAFEBABE);            // exactly fills 1024
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ(out.used(), 1024);
  codec.write_u8(1);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_EQ(out.used(), 1024);
}

TEST(Codec, StringLongerThanTheRoomLeftIsAnOverrun) {
  MessageBuffer out;
  BasicCodec codec(&out);
  // The length prefix plus 1021 bytes is 1025, one more than the capacity.
  codec.write_string(std::string(1021, 'x'));  // 4 + 1021 > 1024
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
}

// Counts that promise more bytes than were received: status 9, and no memory
// is taken for them (a count of 4 GiB would otherwise exhaust it).
struct CountCase {
  const char* name;
  uint32_t count;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CodecCountBeyondMessage : public testing::TestWithParam<CountCase> {};

TEST_P(CodecCountBeyondMessage, StringIsRefusedWithoutAllocating) {
  // After the 4-byte count only "abcd" remains, so 5 is the smallest count that overruns;
  // 0x7FFFFFFF and 0xFFFFFFFF check that huge counts are refused rather than allocated.
  auto in = received(cat({le32(GetParam().count), text("abcd")}));
  BasicCodec codec(in.get());
  std::string value;
  codec.read_string(value);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_TRUE(value.empty());
  // A bound of 64 allows a string's own inline storage but catches any reserve sized from the
  // count.
  EXPECT_LT(value.capacity(), 64u);
}

TEST_P(CodecCountBeyondMessage, BinaryIsRefusedWithoutAllocating) {
  auto in = received(cat({le32(GetParam().count), text("abcd")}));
  BasicCodec codec(in.get());
  Bytes value;
  codec.read_binary(value);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(value.capacity(), 0u);
}

TEST_P(CodecCountBeyondMessage, ListCountIsRefusedAndYieldsZero) {
  auto in = received(cat({le32(GetParam().count), text("abcd")}));
  BasicCodec codec(in.get());
  // A non-zero start shows the refused read writes zero rather than leaving the old value.
  uint32_t count = 77;
  codec.read_list_count(count);
  EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
  EXPECT_EQ(count, 0u) << "a caller must not be told to allocate for this list";
}

// Counts from one past the remaining bytes up to the largest a u32 can hold.
INSTANTIATE_TEST_SUITE_P(Counts, CodecCountBeyondMessage,
                         testing::Values(CountCase{"OneTooMany", 5}, CountCase{"Huge", 0x7FFFFFFF},
                                         CountCase{"Max", 0xFFFFFFFF}),
                         [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(Codec, CountsThatExactlyFitAreAccepted) {
  const Bytes wire = cat({le32(4), text("abcd")});
  {
    auto in = received(wire);
    BasicCodec codec(in.get());
    std::string s;
    codec.read_string(s);
    EXPECT_TRUE(codec.ok());
    EXPECT_EQ(s, "abcd");
  }
  {
    auto in = received(wire);
    BasicCodec codec(in.get());
    Bytes b;
    codec.read_binary(b);
    EXPECT_TRUE(codec.ok());
    EXPECT_EQ(b, text("abcd"));
  }
  {
    auto in = received(wire);
    BasicCodec codec(in.get());
    uint32_t count = 0;
    // With no element size, count 4 against 4 remaining bytes is accepted while 5 (OneTooMany) is
    // refused, so each element is counted as one byte.
    codec.read_list_count(count);
    EXPECT_TRUE(codec.ok());
    EXPECT_EQ(count, 4u);
  }
}

TEST(Codec, ListCountAccountsForTheElementSize) {
  // Two 4-byte elements need 8 bytes.
  {
    // Count 2 at element size 4 needs 8 bytes; with 7 the count is refused and zeroed, and with
    // exactly 8 it is accepted.
    auto in = received(cat({le32(2), Bytes(7, 0)}));
    BasicCodec codec(in.get());
    uint32_t count = 0;
    codec.read_list_count(count, 4);
    EXPECT_EQ(codec.status(), vx::rpc::kBufferOverrun);
    EXPECT_EQ(count, 0u);
  }
  {
    auto in = received(cat({le32(2), Bytes(8, 0)}));
    BasicCodec codec(in.get());
    uint32_t count = 0;
    codec.read_list_count(count, 4);
    EXPECT_TRUE(codec.ok());
    EXPECT_EQ(count, 2u);
  }
}

}  // namespace
}  // namespace vexa::rpc_test
