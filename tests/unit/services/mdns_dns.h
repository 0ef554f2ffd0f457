// Test-side DNS messages, written from the layouts of RFC 1035 section 4
// (header, question, resource record, compressed names) and RFC 2782 (SRV):
// an encoder for queries and a decoder for whole messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::test::dns {

// "a.b.local." → labels, each a length byte and its bytes, then a zero byte.
// No checks: tests use it to build malformed names too.
std::vector<uint8_t> encode_name(const std::string& dotted);

struct Question {
  std::string name;  // dotted, with the final dot
  uint16_t type = 0;
  uint16_t klass = 1;
};

// Header (id, flags, counts) followed by the questions, names uncompressed.
std::vector<uint8_t> query(uint16_t id, uint16_t flags, const std::vector<Question>& questions);
// A header alone, with the counts given.
std::vector<uint8_t> header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
                            uint16_t ar = 0);
void put_u16(std::vector<uint8_t>& out, uint16_t value);

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
  // Decoded data by type.
  std::string target;  // PTR: the name pointed to; SRV: the target
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> strings;             // TXT
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
};

// nullopt when anything is out of place: a count that does not match, bytes
// left over, a name that loops or runs off the end, an RDLENGTH that does not
// match the decoded data.
std::optional<Message> decode(std::span<const uint8_t> bytes);

}  // namespace vexa::test::dns
