/*
 * Builds the multicast DNS messages the responder sends. The constructor turns the service type
 * and host label into wire-form names (enumeration, service, instance and host) and the TXT
 * payload once; if any of these fails, the object is invalid and every builder returns nothing.
 * announce and answer choose which records to send, build lays out the header, the optional
 * question and the records in a Writer, and write_record encodes one record. If a record does not
 * fit, the Writer is rolled back to its mark, so an additional record that overflows is left out
 * and the rest of the message is still sent.
 */
#include "services/mdns_responder.h"

#include <algorithm>

namespace vexa::mdns {
namespace {

constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative answer
constexpr uint16_t kFlagResponseBit = 0x8000;
constexpr size_t kHeaderSize = 12;
constexpr std::string_view kEnumerationName = "_services._dns-sd._udp.local.";

// Reads a big-endian 16-bit value at `at`; the caller must make sure that at + 1 is inside `data`.
uint16_t get_u16(std::span<const uint8_t> data, size_t at) {
  return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

}  // namespace

// The four IPv4 bytes go into the first four bytes of the 16-byte address and the other twelve are
// left as they are; ipv4_host_order in mdns.cpp reads them back from there.
Endpoint Endpoint::v4(std::array<uint8_t, 4> address, uint16_t port) {
  Endpoint endpoint;
  std::copy(address.begin(), address.end(), endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

Endpoint Endpoint::v6(const std::array<uint8_t, 16>& address, uint16_t port, uint32_t scope_id) {
  Endpoint endpoint;
  endpoint.ipv6 = true;
  endpoint.address = address;
  endpoint.port = port;
  endpoint.scope_id = scope_id;
  return endpoint;
}

// Either multicast group on kPort. It is used as the destination for announcements and multicast
// answers, and it is also compared against in Sockets::send.
Endpoint Endpoint::group(bool ipv6) { return ipv6 ? v6(kGroupV6, kPort) : v4(kGroupV4, kPort); }

// Keeps the text before the first dot and cuts it to kMaxLabelLength. For example, "box.lan" gives
// "box". An empty result, such as from "" or ".lan", falls back to the fixed label.
std::string host_label(std::string_view computer_name) {
  std::string_view label = computer_name.substr(0, computer_name.find('.'));
  if (label.size() > kMaxLabelLength) label = label.substr(0, kMaxLabelLength);
  return label.empty() ? std::string("dummy-host") : std::string(label);
}

Responder::Responder(const ServiceConfig& config)
    : port_(config.port), ipv4_(config.ipv4), ipv6_(config.ipv6) {
  std::string service = config.service;
  // An empty service also gets a dot, so it becomes "." and then fails the size check below.
  if (service.empty() || service.back() != '.') service += '.';
  const std::string host = host_label(config.host);
  const auto enumeration = wire_name(kEnumerationName);
  const auto service_name = wire_name(service);
  const auto instance = wire_name(host + "." + service);
  const auto qualified = wire_name(host + ".local.");
  // S must have a label of its own to hang the instance on.
  valid_ = enumeration && service_name && instance && qualified && service_name->size() > 1;
  if (!valid_) return;
  enumeration_ = *enumeration;
  service_ = *service_name;
  instance_ = *instance;
  host_ = *qualified;
  // Each TXT string is a length byte followed by "key=value". For example, key "v" with value "1"
  // gives 3,'v','=','1'. A pair longer than 255 bytes cannot be described by one length byte, so
  // it is skipped.
  for (const auto& [key, value] : config.txt) {
    const size_t length = key.size() + 1 + value.size();
    if (length > 255) continue;
    txt_.push_back(static_cast<uint8_t>(length));
    txt_.insert(txt_.end(), key.begin(), key.end());
    txt_.push_back('=');
    txt_.insert(txt_.end(), value.begin(), value.end());
  }
  if (txt_.empty()) txt_.push_back(0);  // a TXT record holds one string at least
}

// Writes the owner name, type, class, TTL and a placeholder length of zero, then the rdata. If the
// writer ran out of room anywhere in the record, it is rolled back to the mark and false is
// returned. Otherwise the placeholder is patched with the number of bytes after it. For example,
// an A record gives 4.
bool Responder::write_record(Writer& writer, Record record, uint16_t klass, uint32_t ttl) const {
  const Writer::Mark mark = writer.mark();
  const WireName* owner = nullptr;
  uint16_t type = 0;
  switch (record) {
    case Record::kEnumeration: owner = &enumeration_; type = kTypePtr; break;
    case Record::kService: owner = &service_; type = kTypePtr; break;
    case Record::kSrv: owner = &instance_; type = kTypeSrv; break;
    case Record::kTxt: owner = &instance_; type = kTypeTxt; break;
    case Record::kA: owner = &host_; type = kTypeA; break;
    case Record::kAaaa: owner = &host_; type = kTypeAaaa; break;
  }
  writer.name(*owner);
  writer.u16(type);
  writer.u16(klass);
  writer.u32(ttl);
  const size_t length_at = writer.size();
  writer.u16(0);
  switch (record) {
    case Record::kEnumeration: writer.name(service_); break;
    case Record::kService: writer.name(instance_); break;
    case Record::kSrv:
      writer.u16(0);  // priority
      writer.u16(0);  // weight
      writer.u16(port_);
      writer.name(host_, false);  // unicast resolvers expect the target uncompressed
      break;
    case Record::kTxt: writer.bytes(txt_); break;
    // ipv4_ and ipv6_ are dereferenced without a check; callers ask for kA or kAaaa only when that
    // address is set.
    case Record::kA: writer.bytes(*ipv4_); break;
    case Record::kAaaa: writer.bytes(*ipv6_); break;
  }
  if (!writer.ok()) {
    writer.rollback(mark);
    return false;
  }
  writer.patch_u16(length_at, static_cast<uint16_t>(writer.size() - length_at - 2));
  return true;
}

// Returns an empty vector when the header, the question or the answer record does not fit, and
// callers treat that as nothing to send. Additional records that do not fit are skipped one by
// one, and only those actually written are counted.
std::vector<uint8_t> Responder::build(uint16_t id, const Question* question, Record answer,
                                      std::span<const Record> additional, bool cache_flush, uint32_t ttl) const {
  std::array<uint8_t, kAnswerBufferSize> buffer;
  Writer writer(buffer);
  writer.u16(id);
  writer.u16(kFlagsResponse);
  writer.u16(question != nullptr ? 1 : 0);
  writer.u16(0);  // answers, set below
  writer.u16(0);  // authority
  writer.u16(0);  // additional, set below
  if (question != nullptr) {
    writer.name(*question->name);
    writer.u16(question->type);
    writer.u16(question->klass);
  }
  if (!writer.ok()) return {};
  const auto class_of = [&](Record record) {
    // The cache-flush bit is never set on the two PTR records, even when cache_flush is requested;
    // the other records get it whenever the flag is on.
    const bool flush = cache_flush && record != Record::kEnumeration && record != Record::kService;
    return static_cast<uint16_t>(kClassIn | (flush ? kClassTopBit : 0));
  };
  if (!write_record(writer, answer, class_of(answer), ttl)) return {};
  uint16_t additional_count = 0;
  for (const Record record : additional) {
    if (write_record(writer, record, class_of(record), ttl)) ++additional_count;
  }
  // The header fields are id, flags, questions, answers, authority and additional, at 2-byte
  // steps, so offset 6 is the answer count (always 1 here) and offset 10 is the additional count.
  writer.patch_u16(6, 1);
  writer.patch_u16(10, additional_count);
  const auto written = writer.written();
  return {written.begin(), written.end()};
}

// Sends the service PTR as the answer, with SRV, the addresses that exist and TXT as additional
// records, id 0 and no question. goodbye uses a TTL of 0 and no cache-flush bit.
std::vector<uint8_t> Responder::announce(uint32_t ttl, bool cache_flush) const {
  if (!valid_) return {};
  std::vector<Record> additional{Record::kSrv};
  if (ipv4_) additional.push_back(Record::kA);
  if (ipv6_) additional.push_back(Record::kAaaa);
  additional.push_back(Record::kTxt);
  return build(0, nullptr, Record::kService, additional, cache_flush, ttl);
}

std::vector<uint8_t> Responder::announcement() const { return announce(kTtlMulticast, true); }

std::vector<uint8_t> Responder::goodbye() const { return announce(0, false); }

// Returns one packet for each question it can answer. Nothing is returned for an invalid
// responder, a datagram shorter than the header, a source port of 0, or a message with the
// response bit set.
std::vector<Packet> Responder::answer(std::span<const uint8_t> datagram, const Endpoint& source) const {
  std::vector<Packet> packets;
  if (!valid_ || datagram.size() < kHeaderSize || source.port == 0) return packets;
  const uint16_t id = get_u16(datagram, 0);
  const uint16_t flags = get_u16(datagram, 2);
  const uint16_t questions = get_u16(datagram, 4);
  // The questions of a response are never answered: two responders would
  // otherwise answer each other's unicast replies for ever.
  if ((flags & kFlagResponseBit) != 0) return packets;
  // Any source port other than kPort marks a legacy querier, which always gets a unicast reply.
  const bool legacy = source.port != kPort;

  size_t offset = kHeaderSize;
  WireName name;
  for (uint16_t q = 0; q < questions; ++q) {
    // Parsing stops at the first name that cannot be read or that has fewer than 4 bytes left for
    // type and class, because the offset of the next question is then unknown. Questions answered
    // before that point still get their packets.
    if (!read_name(datagram, offset, name) || datagram.size() - offset < 4) break;
    const uint16_t type = get_u16(datagram, offset);
    const uint16_t klass = get_u16(datagram, offset + 2);
    offset += 4;
    const uint16_t base_class = klass & static_cast<uint16_t>(~kClassTopBit);
    if (base_class != kClassIn && base_class != kClassAny) break;
    // A question for the enumeration name is skipped whenever the query's flags field is non-zero.
    if (same_name_ignoring_case(name, enumeration_) && flags != 0) continue;

    const bool type_any = type == kTypeAny;
    std::optional<Record> answer;
    std::vector<Record> additional;
    if (name == enumeration_ && (type == kTypePtr || type_any)) {
      answer = Record::kEnumeration;
    } else if (name == service_ && (type == kTypePtr || type_any)) {
      answer = Record::kService;
      additional.push_back(Record::kSrv);
      if (ipv4_) additional.push_back(Record::kA);
      if (ipv6_) additional.push_back(Record::kAaaa);
      additional.push_back(Record::kTxt);
    } else if (name == instance_ && (type == kTypeSrv || type_any)) {
      answer = Record::kSrv;
      if (ipv4_) additional.push_back(Record::kA);
      if (ipv6_) additional.push_back(Record::kAaaa);
      additional.push_back(Record::kTxt);
    } else if (name == host_ && ipv4_ && (type == kTypeA || type_any)) {
      answer = Record::kA;
      if (ipv6_) additional.push_back(Record::kAaaa);
    } else if (name == host_ && ipv6_ && (type == kTypeAaaa || type_any)) {
      answer = Record::kAaaa;
      if (ipv4_) additional.push_back(Record::kA);
    }
    if (!answer) continue;

    // A reply goes unicast either for a legacy querier or when the question's class has the top
    // bit set.
    const bool unicast = legacy || (klass & kClassTopBit) != 0;
    Packet packet;
    if (unicast) {
      // A legacy query gets its own question back; a multicast querier that
      // asked for a unicast reply gets the question with class IN and the
      // unicast-response bit.
      const Question question{&name, type, legacy ? klass : static_cast<uint16_t>(kClassIn | kClassTopBit)};
      packet.to = source;
      packet.bytes = build(id, &question, *answer, additional, false, kTtlUnicast);
    } else {
      packet.to = Endpoint::group(source.ipv6);
      // A multicast reply goes to the group of the family the query came in on, with id 0 and no
      // question.
      packet.bytes = build(0, nullptr, *answer, additional, false, kTtlMulticast);
    }
    // An empty byte vector here means the answer did not fit in the buffer, so no packet is added.
    if (!packet.bytes.empty()) packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace vexa::mdns
