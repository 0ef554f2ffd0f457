// The CIP objects: what each attribute answers, byte by byte, and the status
// of every refused request.
#include <gtest/gtest.h>

#include <array>

#include "hex.h"
#include "stacks/enip/enip_objects.h"

using namespace enip;
using enip_test::Bytes;
using enip_test::hex;

namespace {

// Fills one Objects value with identity, TCP/IP and link data and three assemblies over the
// fixture's own arrays, so a set on assembly 150 shows up in output, as the Assemblies test
// checks.
class EnipObjects : public ::testing::Test {
 protected:
  EnipObjects() {
    o.identity.vendor_id = 0x1234;
    o.identity.device_type = 0x002B;
    o.identity.product_code = 0x0042;
    o.identity.major_revision = 1;
    o.identity.minor_revision = 2;
    o.identity.serial_number = 0xDEADBEEF;
    o.identity.product_name = "vexa";
    o.tcpip.ip = 0xC0A8010A;
    o.tcpip.netmask = 0xFFFFFF00;
    o.tcpip.gateway = 0xC0A80101;
    o.tcpip.host_name = "dev";
    o.link.mac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    // Going by the tests below, a set on 100 is refused, 150 takes writes, and 151 wraps no data
    // and reads back empty.
    assemblies[0] = {100, input, false};
    assemblies[1] = {150, output, true};
    assemblies[2] = {151, {}, false};
    o.assemblies = assemblies;
  }

  // The path class / instance / attribute (attribute 0: none).
  static Epath path(uint32_t cls, uint32_t inst, uint32_t attr = 0) {
    // With attribute left unset, the path stops at class and instance, as Get_Attributes_All and
    // Reset take it.
    Epath p;
    p.class_id = cls;
    p.instance = inst;
    if (attr != 0) p.attribute = attr;
    return p;
  }

  // Stores the result in last, so a test can check written or reset after a call made through set.
  ObjectResult run(uint8_t service, const Epath& p, const Bytes& data = {}) {
    last = execute_object_request(o, service, p, data, reply);
    return last;
  }
  Bytes get(uint32_t cls, uint32_t inst, uint32_t attr) {
    const ObjectResult r = run(kSvcGetAttributeSingle, path(cls, inst, attr));
    EXPECT_EQ(r.status, kCipSuccess) << cls << "/" << inst << "/" << attr;
    return Bytes(reply.begin(), reply.begin() + r.size);
  }
  uint8_t set(uint32_t cls, uint32_t inst, uint32_t attr, const Bytes& data) {
    return run(kSvcSetAttributeSingle, path(cls, inst, attr), data).status;
  }

  std::array<uint8_t, 4> input{0x11, 0x22, 0x33, 0x44};
  std::array<uint8_t, 2> output{};
  std::array<Assembly, 3> assemblies;
  Objects o;
  std::array<uint8_t, 512> reply{};
  ObjectResult last;
};

}  // namespace

TEST_F(EnipObjects, IdentityAttributes) {
  EXPECT_EQ(get(1, 1, 1), hex("34 12"));
  EXPECT_EQ(get(1, 1, 2), hex("2B 00"));
  EXPECT_EQ(get(1, 1, 3), hex("42 00"));
  EXPECT_EQ(get(1, 1, 4), hex("01 02"));
  EXPECT_EQ(get(1, 1, 6), hex("EF BE AD DE"));
  EXPECT_EQ(get(1, 1, 7), hex("04 76 65 78 61"));
  set_extended_device_status(o.identity, 6);
  // Value 6 shows as 0x0060, so the extended status sits in bits 4 to 7 of the status word.
  EXPECT_EQ(get(1, 1, 5), hex("60 00"));
  o.identity.status |= 0x0001;  // owned
  set_extended_device_status(o.identity, 7);
  // With bit 0 set first, value 7 gives 0x0071: the setter keeps the other bits.
  EXPECT_EQ(get(1, 1, 5), hex("71 00"));

  // Gives attributes 1 to 7 in order, 2 + 2 + 2 + 2 + 2 + 4 + 5 = 19 bytes, the name as a
  // SHORT_STRING.
  const ObjectResult all = run(kSvcGetAttributesAll, path(1, 1));
  ASSERT_EQ(all.status, kCipSuccess);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + all.size),
            hex("34 12 2B 00 42 00 01 02 71 00 EF BE AD DE 04 76 65 78 61"));
  // Class attributes: revision 1, one instance.
  EXPECT_EQ(get(1, 0, 1), hex("01 00"));
  EXPECT_EQ(get(1, 0, 2), hex("01 00"));
}

TEST_F(EnipObjects, IdentityReset) {
  // No data or 00 requests type 0, and 01 requests type 1, which reset carries back. 02 is refused
  // with reset left unset, a second byte is too much, and the TCP/IP object does not take Reset.
  EXPECT_EQ(run(kSvcReset, path(1, 1)).reset, 0);
  EXPECT_EQ(run(kSvcReset, path(1, 1), hex("00")).reset, 0);
  EXPECT_EQ(run(kSvcReset, path(1, 1), hex("01")).reset, 1);
  EXPECT_EQ(run(kSvcReset, path(1, 1), hex("02")).status, kCipInvalidParameter);
  EXPECT_FALSE(last.reset);
  EXPECT_EQ(run(kSvcReset, path(1, 1), hex("01 00")).status, kCipTooMuchData);
  EXPECT_EQ(run(kSvcReset, path(0xF5, 1)).status, kCipServiceNotSupported);
}

TEST_F(EnipObjects, TcpIpAndEthernetLink) {
  EXPECT_EQ(get(0xF5, 1, 1), hex("01 00 00 00"));
  EXPECT_EQ(get(0xF5, 1, 3), hex("00 00 00 00"));
  // Path size 2 words, then class 0xF6 instance 1, the link object.
  EXPECT_EQ(get(0xF5, 1, 4), hex("02 00 20 F6 24 01"));
  // IP, mask, gateway and two name servers as little-endian 32-bit values, then the domain name as
  // a padded STRING of length 0: 22 bytes.
  EXPECT_EQ(get(0xF5, 1, 5), hex("0A 01 A8 C0 00 FF FF FF 01 01 A8 C0 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(get(0xF5, 1, 6), hex("03 00 64 65 76 00"));
  EXPECT_EQ(get(0xF5, 1, 13), hex("78 00"));
  EXPECT_EQ(get(0xF6, 1, 1), hex("64 00 00 00"));
  EXPECT_EQ(get(0xF6, 1, 3), hex("02 00 5E 10 20 30"));

  // Host name: padded STRING; longer than 64 refused.
  EXPECT_EQ(set(0xF5, 1, 6, hex("04 00 6E 6F 64 65")), kCipSuccess);
  EXPECT_TRUE(last.written);
  EXPECT_EQ(o.tcpip.host_name, "node");
  EXPECT_EQ(set(0xF5, 1, 6, hex("03 00 61 62 63")), kCipNotEnoughData) << "pad byte missing";
  // Length 0x41 = 65 is one above the 64-character limit. The refused set leaves written false and
  // keeps "node".
  Bytes long_name = hex("41 00");
  long_name.resize(2 + 66, 'x');
  EXPECT_EQ(set(0xF5, 1, 6, long_name), kCipInvalidAttributeValue);
  EXPECT_FALSE(last.written);
  EXPECT_EQ(o.tcpip.host_name, "node");

  // Interface configuration: taken while static, refused under DHCP.
  const Bytes config = hex("0B 01 A8 C0 00 00 FF FF FE 01 A8 C0 08 08 08 08 00 00 00 00 03 00 6C 61 6E 00");
  EXPECT_EQ(set(0xF5, 1, 5, config), kCipSuccess);
  EXPECT_EQ(o.tcpip.ip, 0xC0A8010Bu);
  EXPECT_EQ(o.tcpip.netmask, 0xFFFF0000u);
  EXPECT_EQ(o.tcpip.domain_name, "lan");
  // The mask 0xFF00FF00 is not a contiguous run of ones.
  EXPECT_EQ(set(0xF5, 1, 5, hex("0B 01 A8 C0 00 FF 00 FF FE 01 A8 C0 08 08 08 08 00 00 00 00 00 00")),
            kCipInvalidAttributeValue) << "mask with a hole";
  // Value 2 switches to DHCP, after which the interface configuration is refused with a state
  // conflict. Value 1 is refused, and so is 0x01000000 with its high bit set.
  EXPECT_EQ(set(0xF5, 1, 3, hex("02 00 00 00")), kCipSuccess);
  EXPECT_EQ(o.tcpip.config_control, 2u);
  EXPECT_EQ(set(0xF5, 1, 5, config), kCipObjectStateConflict);
  EXPECT_EQ(set(0xF5, 1, 3, hex("01 00 00 00")), kCipInvalidAttributeValue) << "BOOTP";
  EXPECT_EQ(set(0xF5, 1, 3, hex("00 00 00 01")), kCipInvalidAttributeValue) << "reserved bits";

  // 0x0E10 = 3600 seconds is taken and 0x0E11 = 3601 refused, so 3600 is the upper bound.
  EXPECT_EQ(set(0xF5, 1, 13, hex("10 0E")), kCipSuccess);  // 3600
  EXPECT_EQ(o.tcpip.inactivity_timeout_s, 3600);
  EXPECT_EQ(set(0xF5, 1, 13, hex("11 0E")), kCipInvalidAttributeValue);
}

TEST_F(EnipObjects, QosValues) {
  // Each attribute from 1 to 8 reads one byte, kDefaults[attr - 1].
  for (uint32_t attr = 1; attr <= 8; ++attr) {
    EXPECT_EQ(get(0x48, 1, attr), Bytes{QosObject::kDefaults[attr - 1]}) << attr;
  }
  EXPECT_EQ(set(0x48, 1, 8, hex("3F")), kCipSuccess);
  EXPECT_TRUE(last.written);
  EXPECT_EQ(o.qos.values[7], 63);
  // Attribute 8 takes 0 to 63 and attribute 1 only 0 or 1. A refused set leaves the earlier
  // values, as the checks below show.
  EXPECT_EQ(set(0x48, 1, 8, hex("40")), kCipInvalidAttributeValue);
  EXPECT_EQ(set(0x48, 1, 1, hex("01")), kCipSuccess);
  EXPECT_EQ(set(0x48, 1, 1, hex("02")), kCipInvalidAttributeValue);
  EXPECT_EQ(o.qos.values[7], 63);
  EXPECT_EQ(o.qos.values[0], 1);
}

TEST_F(EnipObjects, Assemblies) {
  // Attribute 3 is the data and attribute 4 its size in bytes.
  EXPECT_EQ(get(4, 100, 3), hex("11 22 33 44"));
  EXPECT_EQ(get(4, 100, 4), hex("04 00"));
  EXPECT_EQ(get(4, 151, 3), Bytes{});
  // Class attribute 2 is the highest instance, 0x97 = 151.
  EXPECT_EQ(get(4, 0, 2), hex("97 00")) << "highest instance";

  EXPECT_EQ(set(4, 150, 3, hex("AA BB")), kCipSuccess);
  EXPECT_TRUE(last.written);
  EXPECT_EQ(output, (std::array<uint8_t, 2>{0xAA, 0xBB}));
  // The data must match the assembly's size exactly, 2 bytes for 150. Sending 1 or 3 bytes is
  // refused and leaves AA BB in place.
  EXPECT_EQ(set(4, 150, 3, hex("01")), kCipNotEnoughData);
  EXPECT_EQ(set(4, 150, 3, hex("01 02 03")), kCipTooMuchData);
  EXPECT_EQ(output, (std::array<uint8_t, 2>{0xAA, 0xBB})) << "refused sets leave the data";
  EXPECT_EQ(set(4, 100, 3, hex("01 02 03 04")), kCipAttributeNotSettable);
  EXPECT_EQ(input[0], 0x11);
  // The size attribute is read-only even on a writable assembly.
  EXPECT_EQ(set(4, 150, 4, hex("02 00")), kCipAttributeNotSettable);
}

TEST_F(EnipObjects, RefusedRequests) {
  struct Case {
    const char* what;
    uint8_t service;
    Epath path;
    Bytes data;
    uint8_t status;
  };
  Epath no_instance;
  no_instance.class_id = 1;
  const Case cases[] = {
      {"unknown class", kSvcGetAttributeSingle, path(0x99, 1, 1), {}, kCipPathDestinationUnknown},
      {"no instance", kSvcGetAttributeSingle, no_instance, {}, kCipPathSegmentError},
      {"instance 2", kSvcGetAttributeSingle, path(1, 2, 1), {}, kCipObjectDoesNotExist},
      {"unknown assembly", kSvcGetAttributeSingle, path(4, 101, 3), {}, kCipObjectDoesNotExist},
      {"no attribute", kSvcGetAttributeSingle, path(1, 1), {}, kCipPathSegmentError},
      {"unknown attribute", kSvcGetAttributeSingle, path(1, 1, 99), {}, kCipAttributeNotSupported},
      {"class attribute 3", kSvcGetAttributeSingle, path(1, 0, 3), {}, kCipAttributeNotSupported},
      {"data with a Get", kSvcGetAttributeSingle, path(1, 1, 1), hex("00"), kCipTooMuchData},
      {"unknown service", 0x4B, path(1, 1, 1), {}, kCipServiceNotSupported},
      {"Get_Attributes_All of QoS", kSvcGetAttributesAll, path(0x48, 1), {}, kCipServiceNotSupported},
      {"set identity vendor", kSvcSetAttributeSingle, path(1, 1, 1), hex("01 00"), kCipAttributeNotSettable},
      {"set unknown identity attribute", kSvcSetAttributeSingle, path(1, 1, 50), hex("01"), kCipAttributeNotSupported},
      {"set link speed", kSvcSetAttributeSingle, path(0xF6, 1, 1), hex("0A 00 00 00"), kCipAttributeNotSettable},
      {"set class revision", kSvcSetAttributeSingle, path(0xF5, 0, 1), hex("01 00"), kCipAttributeNotSettable},
      {"set TCP/IP status", kSvcSetAttributeSingle, path(0xF5, 1, 1), hex("01 00 00 00"), kCipAttributeNotSettable},
      {"QoS value short", kSvcSetAttributeSingle, path(0x48, 1, 2), {}, kCipNotEnoughData},
      {"QoS value long", kSvcSetAttributeSingle, path(0x48, 1, 2), hex("01 02"), kCipTooMuchData},
      {"set without attribute", kSvcSetAttributeSingle, path(0x48, 1), hex("01"), kCipPathSegmentError},
  };
  // Every refused request returns size 0 and written false, so only the status goes back.
  for (const Case& c : cases) {
    const ObjectResult r = execute_object_request(o, c.service, c.path, c.data, reply);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.size, 0u) << c.what;
    EXPECT_FALSE(r.written) << c.what;
  }
}

TEST_F(EnipObjects, ReplyTooLargeForTheBuffer) {
  std::array<uint8_t, 3> small{};
  // The 4 bytes of assembly 100 do not fit in 3, while the 2-byte vendor does.
  EXPECT_EQ(execute_object_request(o, kSvcGetAttributeSingle, path(4, 100, 3), {}, small).status,
            kCipReplyDataTooLarge);
  EXPECT_EQ(execute_object_request(o, kSvcGetAttributeSingle, path(1, 1, 1), {}, small).status, kCipSuccess);
}

TEST_F(EnipObjects, MessageRouterListsTheClasses) {
  // Attribute 1 is a 16-bit count, 7, then each class id as 16 bits: 1, 2, 4, 6, 0x48, 0xF5, 0xF6.
  EXPECT_EQ(get(2, 1, 1), hex("07 00 01 00 02 00 04 00 06 00 48 00 F5 00 F6 00"));
}
