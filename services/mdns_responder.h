// The mDNS / DNS-SD responder without I/O: the records of one service, the
// announcement and the goodbye, and the answers to one received datagram.
//
// Records (class IN):
//   PTR  _services._dns-sd._udp.local.  → S        (service enumeration)
//   PTR  S → I                                     (the service instance)
//   SRV  I: priority 0, weight 0, the port, target Q
//   TXT  I: "key1=value1", "key2=value2" in one record
//   A    Q (when an IPv4 address is known), AAAA Q (when an IPv6 address is known)
// where S is the service type, I = "<host>.<S>" and Q = "<host>.local.".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/mdns_wire.h"

namespace vexa::mdns {

constexpr uint16_t kPort = 5353;
constexpr std::array<uint8_t, 4> kGroupV4 = {224, 0, 0, 251};
constexpr std::array<uint8_t, 16> kGroupV6 = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB};
constexpr size_t kAnswerBufferSize = 1024;  // answers and announcements; records that do not fit are left off
constexpr size_t kReceiveBufferSize = 2048;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;
constexpr uint16_t kClassTopBit = 0x8000;  // cache flush in records, unicast response wanted in questions

constexpr uint32_t kTtlMulticast = 60;
constexpr uint32_t kTtlUnicast = 10;

// A UDP endpoint of either family; addresses in network byte order.
struct Endpoint {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // IPv4: the first four bytes
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 only: the interface of a link-local address
  bool operator==(const Endpoint&) const = default;

  static Endpoint v4(std::array<uint8_t, 4> address, uint16_t port);
  static Endpoint v6(const std::array<uint8_t, 16>& address, uint16_t port, uint32_t scope_id = 0);
  // The mDNS group of this endpoint's family, port 5353.
  static Endpoint group(bool ipv6);
};

// What the responder announces. Strings are copied.
struct ServiceConfig {
  std::string service;  // service type, e.g. "_modbus._tcp.local." (the final dot is optional)
  std::string host;     // the computer's name: the first label of Q and I
  uint16_t port = 0;
  std::optional<std::array<uint8_t, 4>> ipv4;
  std::optional<std::array<uint8_t, 16>> ipv6;
  // TXT entries in order, each sent as "key=value". An entry longer than 255
  // bytes cannot be sent and is left out.
  std::vector<std::pair<std::string, std::string>> txt;
};

// A datagram to send.
struct Packet {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

class Responder {
 public:
  explicit Responder(const ServiceConfig& config);

  // False when S, I or Q is not a valid name (an empty label, a label over 63
  // bytes, a name over 255 bytes): then nothing is announced or answered.
  bool valid() const { return valid_; }

  // Response, authoritative, no question; the answer PTR S→I, then SRV, A, AAAA
  // and TXT as additional records; TTL 60 with the cache-flush bit on all but
  // the PTR.
  std::vector<uint8_t> announcement() const;
  // The announcement's records with TTL 0 and class IN.
  std::vector<uint8_t> goodbye() const;

  // The answers to one datagram received from `source` (on a socket of the
  // source's family). Questions are answered in order, one packet each:
  // - by unicast to the source when it asks for it (class bit 0x8000) or when
  //   it sends from a port other than 5353 (a one-shot legacy query): the
  //   query's id, the question repeated, TTL 10, no cache-flush bit;
  // - otherwise by multicast to the group: id 0, no question, TTL 60.
  // Responses (QR set) are not answered. A malformed name or a question of a
  // class other than IN or ANY ends the handling of the datagram.
  std::vector<Packet> answer(std::span<const uint8_t> datagram, const Endpoint& source) const;

  const WireName& service_name() const { return service_; }
  const WireName& instance_name() const { return instance_; }
  const WireName& host_name() const { return host_; }

 private:
  enum class Record { kEnumeration, kService, kSrv, kTxt, kA, kAaaa };
  struct Question {
    const WireName* name;
    uint16_t type;
    uint16_t klass;
  };
  // Writes one record; false (and nothing written) when it does not fit.
  bool write_record(Writer& writer, Record record, uint16_t klass, uint32_t ttl) const;
  std::vector<uint8_t> build(uint16_t id, const Question* question, Record answer,
                             std::span<const Record> additional, bool cache_flush, uint32_t ttl) const;
  std::vector<uint8_t> announce(uint32_t ttl, bool cache_flush) const;

  bool valid_ = false;
  WireName enumeration_;
  WireName service_;
  WireName instance_;
  WireName host_;
  uint16_t port_ = 0;
  std::optional<std::array<uint8_t, 4>> ipv4_;
  std::optional<std::array<uint8_t, 16>> ipv6_;
  std::vector<uint8_t> txt_;  // the TXT record's data
};

// The computer's name as the responder uses it: the name up to its first dot,
// at most 63 bytes; "dummy-host" when that leaves nothing.
std::string host_label(std::string_view computer_name);

}  // namespace vexa::mdns
