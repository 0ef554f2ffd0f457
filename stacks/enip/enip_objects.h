// The CIP objects of the target as plain data, and the execution of
// Get_Attribute_Single, Set_Attribute_Single, Get_Attributes_All (and the
// Identity's Reset) on them: Identity (0x01), Message Router (0x02),
// Assembly (0x04, instances over buffers the caller owns), Connection
// Manager (0x06, whose services are the connection layer's), QoS (0x48),
// TCP/IP Interface (0xF5) and Ethernet Link (0xF6). No state beyond the
// records given; the caller owns them and reacts to what changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "stacks/enip/enip_cip.h"
#include "stacks/enip/enip_epath.h"

namespace enip {

struct IdentityObject {
  uint16_t vendor_id = 0;           // 1
  uint16_t device_type = 0;         // 2
  uint16_t product_code = 0;        // 3
  uint8_t major_revision = 1;       // 4
  uint8_t minor_revision = 1;
  uint16_t status = 0;              // 5, extended device status in bits 4..7
  uint32_t serial_number = 0;       // 6
  std::string product_name;         // 7, at most 32 characters are sent
  uint8_t state = 3;                // 8, operational
};
// Extended device status (bits 4..7 of the status word): 3 no I/O
// connection, 6 a connection in run mode, 7 connections all idle.
void set_extended_device_status(IdentityObject& identity, uint8_t value);
constexpr uint8_t kExtStatusNoIoConnection = 3;

// QoS attributes 1 to 8: 802.1Q tag enable, then the DSCP values of PTP
// event, PTP general, urgent, scheduled, high, low and explicit.
struct QosObject {
  static constexpr std::array<uint8_t, 8> kDefaults = {0, 59, 47, 55, 47, 43, 31, 27};
  std::array<uint8_t, 8> values = kDefaults;
};

struct TcpIpObject {
  uint32_t status = 1;                     // 1: a configuration is in use
  uint32_t capability = 0x14;              // 2: DHCP client, configuration settable
  uint32_t config_control = 0;             // 3: bits 0..3, 0 static, 2 DHCP
  // 5: interface configuration (IPv4 addresses as numbers, 192.168.1.10 is 0xC0A8010A)
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint32_t name_server = 0;
  uint32_t name_server2 = 0;
  std::string domain_name;                 // at most 48 characters
  std::string host_name;                   // 6, at most 64 characters
  uint16_t inactivity_timeout_s = 120;     // 13, 0 to 3600
};

struct EthernetLinkObject {
  uint32_t speed_mbps = 100;               // 1
  uint32_t flags = 0x0F;                   // 2: link up, full duplex, negotiated
  std::array<uint8_t, 6> mac{};            // 3
};

// An assembly instance: data in a buffer the caller owns (attribute 3),
// its size (attribute 4).
struct Assembly {
  uint16_t instance = 0;
  std::span<uint8_t> data;
  bool settable = false;  // an explicit Set of attribute 3 is taken
};

struct Objects {
  IdentityObject identity;
  QosObject qos;
  TcpIpObject tcpip;
  EthernetLinkObject link;
  std::span<Assembly> assemblies;
};

struct ObjectResult {
  uint8_t status = kCipSuccess;  // general status to answer with
  size_t size = 0;               // reply data written to `reply`
  bool written = false;          // a Set was applied to the attribute the path names (post-set work runs)
  std::optional<uint8_t> reset;  // Identity Reset accepted: its type (0 or 1), for the caller to carry out
};

// Executes `service` on the object `path` names with the request data.
// Statuses: kCipPathDestinationUnknown (no such class),
// kCipObjectDoesNotExist (no such instance), kCipPathSegmentError (no class
// or instance in the path, no attribute for a single-attribute service),
// kCipServiceNotSupported, kCipAttributeNotSupported, kCipAttributeNotSettable,
// kCipNotEnoughData / kCipTooMuchData (Set data of the wrong size, or data
// with a Get), kCipInvalidAttributeValue, kCipObjectStateConflict (interface
// configuration while DHCP is on), kCipReplyDataTooLarge (reply larger than
// `reply`), kCipInvalidParameter (a Reset type other than 0 and 1).
ObjectResult execute_object_request(Objects& objects, uint8_t service, const Epath& path,
                                    std::span<const uint8_t> data, std::span<uint8_t> reply);

}  // namespace enip
