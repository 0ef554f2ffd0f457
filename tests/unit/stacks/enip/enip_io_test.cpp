// Class-1 I/O datagrams: a consumed datagram with its run/idle header and a
// produced one, byte by byte.
#include <gtest/gtest.h>

#include <array>

#include "hex.h"
#include "stacks/enip/enip_io.h"

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;

TEST(EnipIo, ConsumedDatagramWithRunIdleHeader) {
  // Connection 0x80FE0001, encapsulation sequence 5, CIP sequence 7, run,
  // data AA BB CC DD.
  const Bytes d = hex("02 00 02 80 08 00 01 00 FE 80 05 00 00 00 B1 00 0A 00 07 00 01 00 00 00 AA BB CC DD");
  IoDatagram io;
  ASSERT_TRUE(parse_io_datagram(d, &io));
  EXPECT_EQ(io.connection_id, 0x80FE0001u);
  EXPECT_EQ(io.encap_sequence, 5u);
  EXPECT_EQ(io.cip_sequence, 7);
  ASSERT_EQ(io.payload.size(), 8u);
  uint32_t header = 0;
  std::span<const uint8_t> data;
  ASSERT_TRUE(split_run_idle(io.payload, &header, &data));
  EXPECT_EQ(header, kRunIdleRun);
  EXPECT_EQ(Bytes(data.begin(), data.end()), hex("AA BB CC DD"));
  EXPECT_FALSE(split_run_idle(io.payload.first(3), &header, &data));

  // A heartbeat: the sequence count alone.
  ASSERT_TRUE(parse_io_datagram(hex("02 00 02 80 08 00 01 00 FE 80 06 00 00 00 B1 00 02 00 08 00"), &io));
  EXPECT_EQ(io.cip_sequence, 8);
  EXPECT_TRUE(io.payload.empty());
}

TEST(EnipIo, MalformedDatagrams) {
  const char* cases[] = {
      "",
      "02 00 02 80 08 00 01 00 FE 80 05 00 00 00",                          // no data item
      "01 00 B1 00 02 00 07 00",                                           // no address item
      "02 00 02 80 04 00 01 00 FE 80 B1 00 02 00 07 00",                   // address of 4 bytes
      "02 00 02 80 08 00 01 00 FE 80 05 00 00 00 B1 00 01 00 07",          // data without a sequence count
      "02 00 02 80 08 00 01 00 FE 80 05 00 00 00 B1 00 02 00 07 00 FF",    // byte left over
      "02 00 02 80 08 00 01 00 FE 80 05 00 00 00 B1 00 04 00 07 00",       // data item cut
      "02 00 A1 00 04 00 01 00 FE 80 B1 00 02 00 07 00",                   // connected address: class 3
  };
  for (const char* c : cases) {
    IoDatagram io;
    EXPECT_FALSE(parse_io_datagram(hex(c), &io)) << c;
  }
}

TEST(EnipIo, ProducedDatagram) {
  std::array<uint8_t, 64> out{};
  size_t n = build_io_datagram(out, 0x80FE0002, 9, 3, hex("AA BB"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            hex("02 00 02 80 08 00 02 00 FE 80 09 00 00 00 B1 00 04 00 03 00 AA BB"));
  const uint32_t idle = 0;
  n = build_io_datagram(out, 0x80FE0002, 10, 4, hex("AA BB"), &idle);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            hex("02 00 02 80 08 00 02 00 FE 80 0A 00 00 00 B1 00 08 00 04 00 00 00 00 00 AA BB"));
  EXPECT_EQ(build_io_datagram(std::span<uint8_t>(out.data(), n - 1), 1, 1, 1, hex("AA BB"), &idle), 0u);
}
