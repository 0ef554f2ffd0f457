// The responder's records and answers, datagram in, packets out, checked with
// the test-side DNS decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/mdns_responder.h"
#include "tests/unit/services/mdns_dns.h"

namespace {

using namespace vexa::mdns;
namespace dns = vexa::test::dns;

// kFlush is the top bit of the class field. In answers it is the cache-flush bit; in questions it
// is the unicast-response bit that mDNS uses.
constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255;
constexpr uint16_t kIn = 1, kFlush = 0x8000;

// kInstance is the host label followed by the service, and kHost is the host label followed by
// "local.", as the expectations below require.
const std::string kService = "_modbus._tcp.local.";
const std::string kInstance = "PLC7._modbus._tcp.local.";
const std::string kHost = "PLC7.local.";
const std::string kEnumeration = "_services._dns-sd._udp.local.";
// Both addresses come from the ranges reserved for documentation.
const std::array<uint8_t, 4> kV4 = {192, 0, 2, 10};
const std::array<uint8_t, 16> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};

ServiceConfig config(bool v4 = true, bool v6 = true) {
  ServiceConfig c;
  c.service = kService;
  c.host = "PLC7";
  c.port = 1502;
  if (v4) c.ipv4 = kV4;
  if (v6) c.ipv6 = kV6;
  c.txt = {{"model-port", "8080"}, {"model-path", "/model.json"}};
  return c;
}

// Both peers have the same address and differ only in port: 5353 is the mDNS port, and any other
// port counts as a one-shot legacy query in the tests below.
const Endpoint kMulticastPeer = Endpoint::v4({192, 0, 2, 20}, 5353);
const Endpoint kLegacyPeer = Endpoint::v4({192, 0, 2, 20}, 40000);

// An undecodable packet is recorded as a failure and an empty Message is returned, so the test
// carries on with empty sections instead of crashing.
dns::Message decoded(const std::vector<uint8_t>& bytes) {
  auto message = dns::decode(bytes);
  EXPECT_TRUE(message.has_value()) << "undecodable packet of " << bytes.size() << " bytes";
  return message.value_or(dns::Message{});
}

std::vector<uint16_t> types(const std::vector<dns::Record>& records) {
  std::vector<uint16_t> out;
  for (const auto& r : records) out.push_back(r.type);
  return out;
}

const dns::Record* find(const std::vector<dns::Record>& records, uint16_t type) {
  for (const auto& r : records) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// Checks the data of every record against the configuration.
void expect_record_data(const std::vector<dns::Record>& records) {
  for (const auto& r : records) {
    switch (r.type) {
      case kPtr:
        // The enumeration PTR is the only PTR with a different owner, and it must point at the
        // service name.
        if (r.name == kEnumeration) {
          EXPECT_EQ(r.target, kService);
        } else {
          EXPECT_EQ(r.name, kService);
          EXPECT_EQ(r.target, kInstance);
        }
        break;
      case kSrv:
        EXPECT_EQ(r.name, kInstance);
        EXPECT_EQ(r.priority, 0);
        EXPECT_EQ(r.weight, 0);
        EXPECT_EQ(r.port, 1502);
        EXPECT_EQ(r.target, kHost);
        break;
      case kTxt:
        EXPECT_EQ(r.name, kInstance);
        EXPECT_EQ(r.strings, (std::vector<std::string>{"model-port=8080", "model-path=/model.json"}));
        break;
      case kA:
        EXPECT_EQ(r.name, kHost);
        EXPECT_EQ(r.rdata, std::vector<uint8_t>(kV4.begin(), kV4.end()));
        break;
      case kAaaa:
        EXPECT_EQ(r.name, kHost);
        EXPECT_EQ(r.rdata, std::vector<uint8_t>(kV6.begin(), kV6.end()));
        break;
      default:
        ADD_FAILURE() << "unexpected record type " << r.type;
    }
  }
}

TEST(MdnsResponder, ServiceQueryIsAnsweredByMulticastWithEveryRecord) {
  const Responder responder(config());
  ASSERT_TRUE(responder.valid());
  const auto packets = responder.answer(dns::query(0x1234, 0, {{kService, kPtr}}), kMulticastPeer);
  ASSERT_EQ(packets.size(), 1u);
  // A query from port 5353 without the unicast bit is answered on the IPv4 mDNS group.
  EXPECT_EQ(packets[0].to, Endpoint::v4({224, 0, 0, 251}, 5353));
  const auto m = decoded(packets[0].bytes);
  // Multicast replies have id 0, the response and authoritative bits set, and no echoed question.
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, 0x8400);
  EXPECT_TRUE(m.questions.empty());
  EXPECT_TRUE(m.authority.empty());
  ASSERT_EQ(types(m.answers), std::vector<uint16_t>{kPtr});
  EXPECT_EQ(types(m.additional), (std::vector<uint16_t>{kSrv, kA, kAaaa, kTxt}));
  expect_record_data(m.answers);
  expect_record_data(m.additional);
  for (const auto* section : {&m.answers, &m.additional}) {
    for (const auto& r : *section) {
      EXPECT_EQ(r.klass, kIn) << r.type;
      EXPECT_EQ(r.ttl, 60u) << r.type;
    }
  }
  // Names repeat: with compression the packet is well under the size of the
  // names written out in full.
  size_t uncompressed = 0;
  for (const auto* section : {&m.answers, &m.additional}) {
    // Each record is counted as it would be without compression: the name in wire form (dotted
    // length plus 1, so kService is 20), plus 10 fixed bytes for type, class, TTL and RDLENGTH,
    // plus the RDATA. The assertion then requires compression to save more than 40 bytes.
    for (const auto& r : *section) uncompressed += r.name.size() + 1 + 10 + r.rdata.size();
  }
  EXPECT_LT(packets[0].bytes.size() + 40, 12 + uncompressed);
}

TEST(MdnsResponder, IPv6QueryIsAnsweredOnTheIPv6Group) {
  const Responder responder(config());
  // The link-local source carries a scope id (3); the reply still goes to the IPv6 group.
  const auto peer = Endpoint::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5353, 3);
  const auto packets = responder.answer(dns::query(0, 0, {{kHost, kAaaa}}), peer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].to, Endpoint::v6(kGroupV6, 5353));
}

struct AnswerCase {
  const char* label;
  bool v4, v6;
  dns::Question question;
  uint16_t flags;
  // This stays empty when no packet at all is expected.
  std::vector<uint16_t> answer;      // empty: not answered
  std::vector<uint16_t> additional;
};

// The rows show several rules. Names are matched case-sensitively. Only the record type owned by
// the queried name is answered: SRV and TXT go with the instance, A and AAAA with the host. A lone
// TXT question gets nothing. A missing address removes its record, and a host with no address gets
// no answer. Flags 0x0100 keep the enumeration PTR from being answered but not the service PTR.
// Class ANY is accepted like IN.
const AnswerCase kAnswerCases[] = {
    {"enumeration", true, true, {kEnumeration, kPtr}, 0, {kPtr}, {}},
    {"enumeration_any", true, true, {kEnumeration, kAny}, 0, {kPtr}, {}},
    {"enumeration_with_flags_ignored", true, true, {kEnumeration, kPtr}, 0x0100, {}, {}},
    {"enumeration_capitalised", true, true, {"_SERVICES._dns-sd._udp.local.", kPtr}, 0, {}, {}},
    {"enumeration_srv", true, true, {kEnumeration, kSrv}, 0, {}, {}},
    {"service_any", true, true, {kService, kAny}, 0, {kPtr}, {kSrv, kA, kAaaa, kTxt}},
    {"service_with_flags", true, true, {kService, kPtr}, 0x0100, {kPtr}, {kSrv, kA, kAaaa, kTxt}},
    {"service_capitalised", true, true, {"_MODBUS._tcp.local.", kPtr}, 0, {}, {}},
    {"service_srv", true, true, {kService, kSrv}, 0, {}, {}},
    {"service_no_interface", false, false, {kService, kPtr}, 0, {kPtr}, {kSrv, kTxt}},
    {"instance_srv", true, true, {kInstance, kSrv}, 0, {kSrv}, {kA, kAaaa, kTxt}},
    {"instance_any_v4_only", true, false, {kInstance, kAny}, 0, {kSrv}, {kA, kTxt}},
    {"instance_txt", true, true, {kInstance, kTxt}, 0, {}, {}},
    {"instance_lower_case", true, true, {"plc7._modbus._tcp.local.", kSrv}, 0, {}, {}},
    {"host_a", true, true, {kHost, kA}, 0, {kA}, {kAaaa}},
    {"host_aaaa", true, true, {kHost, kAaaa}, 0, {kAaaa}, {kA}},
    {"host_any", true, true, {kHost, kAny}, 0, {kA}, {kAaaa}},
    {"host_aaaa_v4_only", true, false, {kHost, kAaaa}, 0, {}, {}},
    {"host_any_v4_only", true, false, {kHost, kAny}, 0, {kA}, {}},
    {"host_a_v6_only", false, true, {kHost, kA}, 0, {}, {}},
    {"host_any_v6_only", false, true, {kHost, kAny}, 0, {kAaaa}, {}},
    {"host_no_address", false, false, {kHost, kAny}, 0, {}, {}},
    {"other_name", true, true, {"_http._tcp.local.", kPtr}, 0, {}, {}},
    {"class_any", true, true, {kService, kPtr, kAny}, 0, {kPtr}, {kSrv, kA, kAaaa, kTxt}},
};

TEST(MdnsResponder, AnswersByNameTypeAndAddresses) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.label);
    // A fresh responder per row, because each row chooses which addresses the configuration has.
    const Responder responder(config(c.v4, c.v6));
    const auto packets = responder.answer(dns::query(7, c.flags, {c.question}), kMulticastPeer);
    if (c.answer.empty()) {
      EXPECT_TRUE(packets.empty());
      continue;
    }
    ASSERT_EQ(packets.size(), 1u);
    const auto m = decoded(packets[0].bytes);
    EXPECT_EQ(types(m.answers), c.answer);
    EXPECT_EQ(types(m.additional), c.additional);
    expect_record_data(m.answers);
    expect_record_data(m.additional);
  }
}

struct UnicastCase {
  const char* label;
  Endpoint source;
  uint16_t question_class;
  uint16_t expected_question_class;
};

TEST(MdnsResponder, UnicastRepliesEchoTheQueryWithShortTtl) {
  // From port 5353, the unicast bit sends the reply to the source, and class ANY is echoed as IN
  // with the bit set. From any other port, the question is echoed exactly as it was asked.
  const UnicastCase cases[] = {
      // The unicast-response bit from port 5353.
      {"qu", kMulticastPeer, kIn | kFlush, kIn | kFlush},
      {"qu_class_any", kMulticastPeer, kAny | kFlush, kIn | kFlush},
      // A one-shot query from another port: its question comes back as asked.
      {"legacy", kLegacyPeer, kIn, kIn},
      {"legacy_qu", kLegacyPeer, kIn | kFlush, kIn | kFlush},
  };
  const Responder responder(config());
  for (const UnicastCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto packets = responder.answer(dns::query(0xBEEF, 0, {{kService, kPtr, c.question_class}}), c.source);
    ASSERT_EQ(packets.size(), 1u);
    // Unicast replies go straight back to the querying endpoint, not to a group.
    EXPECT_EQ(packets[0].to, c.source);
    const auto m = decoded(packets[0].bytes);
    // Unicast replies keep the query id and echo its question, and their records have a TTL of 10
    // instead of 60.
    EXPECT_EQ(m.id, 0xBEEF);
    EXPECT_EQ(m.flags, 0x8400);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, kService);
    EXPECT_EQ(m.questions[0].type, kPtr);
    EXPECT_EQ(m.questions[0].klass, c.expected_question_class);
    ASSERT_EQ(types(m.answers), std::vector<uint16_t>{kPtr});
    EXPECT_EQ(types(m.additional), (std::vector<uint16_t>{kSrv, kA, kAaaa, kTxt}));
    expect_record_data(m.answers);
    expect_record_data(m.additional);
    for (const auto* section : {&m.answers, &m.additional}) {
      for (const auto& r : *section) {
        EXPECT_EQ(r.klass, kIn) << r.type;
        EXPECT_EQ(r.ttl, 10u) << r.type;
      }
    }
  }
}

TEST(MdnsResponder, LegacyQueryKeepsTheSpellingOfItsQuestion) {
  // A name that differs only in case is not ours; ours is repeated as sent.
  const Responder responder(config());
  // A legacy query with flags 0x0100 is still answered.
  const auto packets = responder.answer(dns::query(1, 0x0100, {{kInstance, kSrv}}), kLegacyPeer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(decoded(packets[0].bytes).questions.at(0).name, kInstance);
}

TEST(MdnsResponder, EachQuestionGetsItsOwnPacketInOrder) {
  const Responder responder(config());
  const auto packets = responder.answer(
      dns::query(0, 0, {{kHost, kA}, {"nothing.local.", kA}, {kService, kPtr, kIn | kFlush}, {kInstance, kSrv}}),
      kMulticastPeer);
  // Four questions give three packets: "nothing.local." yields none. The others are answered in
  // question order, one packet each, and only the question with the unicast bit goes back to the
  // peer.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(types(decoded(packets[0].bytes).answers), std::vector<uint16_t>{kA});
  EXPECT_EQ(packets[1].to, kMulticastPeer);
  EXPECT_EQ(types(decoded(packets[1].bytes).answers), std::vector<uint16_t>{kPtr});
  EXPECT_EQ(packets[2].to, Endpoint::group(false));
  EXPECT_EQ(types(decoded(packets[2].bytes).answers), std::vector<uint16_t>{kSrv});
}

TEST(MdnsResponder, QuestionOfAnotherClassEndsTheDatagram) {
  const Responder responder(config());
  // Classes 3, 4, 254 and 0, and class 3 with the top bit set, all stop processing. The question
  // before still gets its packet; the one after does not.
  for (const uint16_t klass : {uint16_t{3}, uint16_t{4}, uint16_t{254}, uint16_t{0}, uint16_t{0x8003}}) {
    SCOPED_TRACE(klass);
    const auto packets =
        responder.answer(dns::query(0, 0, {{kHost, kA}, {kService, kPtr, klass}, {kInstance, kSrv}}), kMulticastPeer);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(types(decoded(packets[0].bytes).answers), std::vector<uint16_t>{kA});
  }
}

TEST(MdnsResponder, QuestionsInResponsesAreNotAnswered) {
  // Our own unicast replies carry their question; answering questions in
  // responses would let two responders of the same name answer each other
  // without end.
  const Responder responder(config());
  // A message with the response bit (0x8000) set is ignored from either port.
  EXPECT_TRUE(responder.answer(dns::query(5, 0x8400, {{kService, kPtr, kIn | kFlush}}), kMulticastPeer).empty());
  EXPECT_TRUE(responder.answer(dns::query(5, 0x8000, {{kService, kPtr}}), kLegacyPeer).empty());
}

TEST(MdnsResponder, RecordSectionsOfAQueryAreIgnored) {
  // A known-answer list after the question does not change the answer.
  const Responder responder(config());
  auto bytes = dns::query(0, 0, {{kService, kPtr}});
  // This is the low byte of the answer count in header bytes 6 and 7.
  bytes[7] = 1;  // one answer record follows
  const auto owner = dns::encode_name(kService);
  bytes.insert(bytes.end(), owner.begin(), owner.end());
  // The record after the owner name is type PTR, class IN, a TTL written as two halves (0 and
  // 4500, giving 4500 seconds) and RDLENGTH 2. Its RDATA is a pointer to offset 12, the question's
  // own name.
  for (const uint16_t v : {kPtr, kIn, uint16_t{0}, uint16_t{4500}, uint16_t{2}}) dns::put_u16(bytes, v);
  bytes.push_back(0xC0);
  bytes.push_back(12);
  const auto packets = responder.answer(bytes, kMulticastPeer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(types(decoded(packets[0].bytes).answers), std::vector<uint16_t>{kPtr});
}

TEST(MdnsResponder, AnnouncementAndGoodbye) {
  for (const bool v4 : {false, true}) {
    SCOPED_TRACE(v4);
    // This one flag switches both addresses, so the false pass has neither A nor AAAA.
    const Responder responder(config(v4, v4));
    const auto hello = decoded(responder.announcement());
    const auto bye = decoded(responder.goodbye());
    const std::vector<uint16_t> expected_additional =
        v4 ? std::vector<uint16_t>{kSrv, kA, kAaaa, kTxt} : std::vector<uint16_t>{kSrv, kTxt};
    for (const auto* m : {&hello, &bye}) {
      EXPECT_EQ(m->id, 0);
      EXPECT_EQ(m->flags, 0x8400);
      EXPECT_TRUE(m->questions.empty());
      EXPECT_EQ(types(m->answers), std::vector<uint16_t>{kPtr});
      EXPECT_EQ(types(m->additional), expected_additional);
      expect_record_data(m->answers);
      expect_record_data(m->additional);
    }
    // The announcement keeps the PTR in plain class IN but sets the cache-flush bit on its
    // additional records. The goodbye sends every record with a TTL of 0 and without that bit.
    EXPECT_EQ(hello.answers[0].klass, kIn);
    EXPECT_EQ(hello.answers[0].ttl, 60u);
    for (const auto& r : hello.additional) {
      EXPECT_EQ(r.klass, kIn | kFlush) << r.type;
      EXPECT_EQ(r.ttl, 60u) << r.type;
    }
    for (const auto* section : {&bye.answers, &bye.additional}) {
      for (const auto& r : *section) {
        EXPECT_EQ(r.klass, kIn) << r.type;
        EXPECT_EQ(r.ttl, 0u) << r.type;
      }
    }
  }
}

TEST(MdnsResponder, ServiceWithoutFinalDotGetsOne) {
  ServiceConfig c = config();
  c.service = "_modbus._tcp.local";
  const Responder responder(c);
  ASSERT_TRUE(responder.valid());
  // The service name is stored in wire form, with the final dot added.
  EXPECT_EQ(responder.service_name(), dns::encode_name(kService));
  EXPECT_EQ(decoded(responder.announcement()).answers.at(0).target, kInstance);
  EXPECT_EQ(responder.answer(dns::query(0, 0, {{kService, kPtr}}), kMulticastPeer).size(), 1u);
}

TEST(MdnsResponder, HostLabel) {
  // The first dotted label is used. An empty first label falls back to "dummy-host", and a long
  // one is cut to 63 bytes, the DNS label limit.
  EXPECT_EQ(host_label("PLC7"), "PLC7");
  EXPECT_EQ(host_label("plc7.plant.example"), "plc7");
  EXPECT_EQ(host_label(""), "dummy-host");
  EXPECT_EQ(host_label(".example"), "dummy-host");
  EXPECT_EQ(host_label(std::string(70, 'h')), std::string(63, 'h'));
}

// 250 characters in labels of at most 62: a valid service name, but the
// instance name built on it is over 255 bytes.
const std::string kLongService =
    std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(61, 'd');

// These are rejected: an empty name, the root alone, an empty label, a 64-byte label, and
// kLongService, whose instance name would pass 255 bytes. Such a responder is invalid, announces
// nothing and answers no question at all, not even one about the host.
TEST(MdnsResponder, ServiceNamesThatCannotBeSentAnswerNothing) {
  const std::vector<std::string> services = {"", ".", "_a.._tcp.local.", std::string(64, 's') + ".local.",
                                             kLongService};
  for (const std::string& service : services) {
    SCOPED_TRACE(service);
    ServiceConfig c = config();
    c.service = service;
    const Responder responder(c);
    EXPECT_FALSE(responder.valid());
    EXPECT_TRUE(responder.announcement().empty());
    EXPECT_TRUE(responder.answer(dns::query(0, 0, {{kHost, kA}}), kMulticastPeer).empty());
  }
}

TEST(MdnsResponder, TxtEntries) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> txt;
    std::vector<std::string> strings;
  };
  const std::string k250(250, 'v');
  // With no entries the record holds one empty string. "k=" plus 253 bytes makes 255, the most a
  // length byte allows. 254 bytes would make 256, so that entry is left out while the others stay.
  const Case cases[] = {
      {"none", {}, {""}},
      {"empty_value", {{"flag", ""}}, {"flag="}},
      {"longest", {{"k", std::string(253, 'v')}}, {"k=" + std::string(253, 'v')}},
      {"too_long_left_out", {{"k", std::string(254, 'v')}, {"b", "2"}}, {"b=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceConfig cfg = config();
    cfg.txt = c.txt;
    const auto m = decoded(Responder(cfg).announcement());
    const dns::Record* txt = find(m.additional, kTxt);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->strings, c.strings);
  }
}

TEST(MdnsResponder, RecordsThatDoNotFitTheBufferAreLeftOff) {
  // Long names, the question repeated and three TXT entries of 255 bytes: the
  // TXT record no longer fits in 1024 bytes and is left off.
  ServiceConfig c = config();
  const std::string service = std::string(60, 'a') + "." + std::string(60, 'b') + "._tcp.local.";
  c.service = service;
  c.host = std::string(63, 'h');
  // Each entry is "a=" plus 253 bytes, so 255 bytes plus a length byte, and the three strings
  // alone take 768 bytes of TXT data. The unicast bit also puts the long question name back into
  // the reply.
  c.txt = {{"a", std::string(253, 'x')}, {"b", std::string(253, 'y')}, {"c", std::string(253, 'z')}};
  const Responder responder(c);
  ASSERT_TRUE(responder.valid());
  const std::string instance = std::string(63, 'h') + "." + service;
  const auto query = dns::query(1, 0, {{service, kPtr, kIn | kFlush}});
  const auto packets = responder.answer(query, kMulticastPeer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_LE(packets[0].bytes.size(), kAnswerBufferSize);
  const auto m = decoded(packets[0].bytes);
  EXPECT_EQ(types(m.answers), std::vector<uint16_t>{kPtr});
  // The records before TXT are kept, and only the TXT record that does not fit is left off.
  EXPECT_EQ(types(m.additional), (std::vector<uint16_t>{kSrv, kA, kAaaa}));
  EXPECT_EQ(m.answers[0].target, instance);
  EXPECT_LE(responder.announcement().size(), kAnswerBufferSize);
  // With two entries it fits.
  c.txt.pop_back();
  const auto fits = Responder(c).answer(query, kMulticastPeer);
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(types(decoded(fits[0].bytes).additional), (std::vector<uint16_t>{kSrv, kA, kAaaa, kTxt}));
}

// ---- datagrams that are not well formed ----------------------------------------

std::vector<uint8_t> with_question_bytes(std::vector<uint8_t> name_bytes, uint16_t qd = 1) {
  // The header claims qd questions, but exactly one follows, with the given name bytes, type PTR
  // and class IN.
  auto bytes = dns::header(0, 0, qd);
  bytes.insert(bytes.end(), name_bytes.begin(), name_bytes.end());
  dns::put_u16(bytes, kPtr);
  dns::put_u16(bytes, kIn);
  return bytes;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MdnsResponder, MalformedDatagramsAreNotAnswered) {
  const Responder responder(config());
  const auto good = dns::query(0, 0, {{kService, kPtr}});
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  };
  const auto service_name = dns::encode_name(kService);
  // Dropping the last byte cuts into the class field. The first 20 bytes are the 12-byte header
  // and only 8 bytes of the name.
  std::vector<uint8_t> truncated_question(good.begin(), good.end() - 1);
  std::vector<uint8_t> truncated_name(good.begin(), good.begin() + 20);
  // The label claims 10 bytes, but only 2 follow.
  std::vector<uint8_t> label_past_end = concat(dns::header(0, 0, 1), {10, 'a', 'b'});
  // 65 labels of one byte: a name of 131 bytes, but too many labels.
  std::string many_labels;
  for (int i = 0; i < 65; ++i) many_labels += "a.";
  // A name of 256 bytes in wire form.
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'n') + ".";
  // In pointer_to_itself, offset 12 is where the pointer itself sits. In
  // pointer_loop_through_label, the pointer leads back to the label 'a'. In two_pointers_loop, the
  // pointers at 12 and 14 point at each other.
  const Case cases[] = {
      {"empty", {}},
      {"short_header", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
      {"no_question_bytes", dns::header(0, 0, 1)},
      {"truncated_name", truncated_name},
      {"truncated_type_class", truncated_question},
      {"label_past_end", label_past_end},
      {"pointer_to_itself", with_question_bytes({0xC0, 12})},
      {"pointer_past_end", with_question_bytes({0xC0, 0xFF})},
      {"pointer_cut_short", concat(dns::header(0, 0, 1), {0xC0})},
      {"pointer_loop_through_label", with_question_bytes({1, 'a', 0xC0, 12})},
      {"two_pointers_loop", with_question_bytes({0xC0, 14, 0xC0, 12})},
      {"reserved_label_type_40", with_question_bytes({0x41, 'a', 0})},
      {"reserved_label_type_80", with_question_bytes({0x81, 'a', 0})},
      {"too_many_labels", with_question_bytes(dns::encode_name(many_labels))},
      {"name_over_255", with_question_bytes(dns::encode_name(long_name))},
      {"more_questions_than_bytes", with_question_bytes(service_name, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto packets = responder.answer(c.bytes, kMulticastPeer);
    // Only the well-formed first question of "more_questions_than_bytes" is answered.
    EXPECT_EQ(packets.size(), std::string(c.label) == "more_questions_than_bytes" ? 1u : 0u);
  }
}

// A question whose name is reached through `jumps` pointers in a row, each
// pointing at the one before, the first at the service name.
std::vector<uint8_t> pointer_chain_query(int jumps) {
  auto bytes = dns::header(0, 0, 2);
  // Question 1: "x.local." type A, never ours; its name holds nothing useful.
  // The service name and the chain hide in a record section nobody reads, so
  // the question comes first and points forward into them.
  const auto first = dns::encode_name("x.local.");
  bytes.insert(bytes.end(), first.begin(), first.end());
  dns::put_u16(bytes, kA);
  dns::put_u16(bytes, kIn);
  // Question 2's whole name is this 2-byte pointer, and it sits right after question 1.
  const size_t question_at = bytes.size();
  bytes.push_back(0);  // the pointer of question 2, patched below
  bytes.push_back(0);
  dns::put_u16(bytes, kPtr);
  dns::put_u16(bytes, kIn);
  const size_t service_at = bytes.size();
  const auto service = dns::encode_name(kService);
  bytes.insert(bytes.end(), service.begin(), service.end());
  size_t target = service_at;
  // Each new pointer points at the previous target. With jumps = 1 the loop does not run and the
  // question points straight at the service name. With jumps = 3 the path is question, then the
  // second chain pointer, then the first, then the service: three pointers followed.
  for (int i = 1; i < jumps; ++i) {
    const size_t here = bytes.size();
    // The offsets in these short messages stay below 256, so the high part ORed into 0xC0 is zero.
    bytes.push_back(static_cast<uint8_t>(0xC0 | target >> 8));
    bytes.push_back(static_cast<uint8_t>(target));
    target = here;
  }
  bytes[question_at] = static_cast<uint8_t>(0xC0 | target >> 8);
  bytes[question_at + 1] = static_cast<uint8_t>(target);
  return bytes;
}

TEST(MdnsResponder, CompressedQuestionsAndTheJumpLimit) {
  const Responder responder(config());
  for (const int jumps : {1, 2, 16}) {
    SCOPED_TRACE(jumps);
    // Question 1 is never answered, so a single packet means the pointer-chained question 2 was.
    // Sixteen pointers in a row are accepted and seventeen are not.
    EXPECT_EQ(responder.answer(pointer_chain_query(jumps), kMulticastPeer).size(), 1u);
  }
  EXPECT_TRUE(responder.answer(pointer_chain_query(17), kMulticastPeer).empty());

  // A second question that shares the first one's suffix by a pointer.
  auto bytes = dns::query(0, 0, {{kService, kPtr}});
  const auto host = dns::encode_name("PLC7.");
  // This is the low byte of the question count in header bytes 4 and 5.
  bytes[5] = 2;
  // The host label is copied without its terminating zero so that a pointer can complete the name.
  bytes.insert(bytes.end(), host.begin(), host.end() - 1);
  bytes.push_back(0xC0);
  // The header is 12 bytes, "_modbus" takes 8 and "_tcp" takes 5, so the "local" label starts at
  // offset 25.
  bytes.push_back(12 + 13);  // "local." inside "_modbus._tcp.local."
  dns::put_u16(bytes, kA);
  dns::put_u16(bytes, kIn);
  const auto packets = responder.answer(bytes, kMulticastPeer);
  ASSERT_EQ(packets.size(), 2u);
  // Packet 0 answers the PTR question and packet 1 answers the A question, whose name
  // "PLC7.local." is completed through the pointer.
  EXPECT_EQ(types(decoded(packets[1].bytes).answers), std::vector<uint16_t>{kA});
}

}  // namespace
