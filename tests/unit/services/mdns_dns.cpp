/*
 * Builds DNS query bytes and decodes whole DNS messages for the mDNS tests. A private Reader walks
 * a byte span with a cursor and a sticky failure flag. Any read past the end returns zero, moves
 * the cursor to the end and clears ok(), so a caller can read several fields and check once.
 * read_record and decode lay the header, question and record formats over the Reader, and decode
 * accepts input only if every byte is consumed. The encoders write big-endian fields and
 * uncompressed names.
 */
#include "tests/unit/services/mdns_dns.h"

namespace vexa::test::dns {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  bool done() const { return at_ == bytes_.size(); }
  void seek(size_t at) { at_ = at; }
  uint8_t u8() {
    // On failure the cursor is moved to the end, so every later read fails too and also returns 0.
    if (at_ + 1 > bytes_.size()) return fail();
    return bytes_[at_++];
  }
  uint16_t u16() {
    const uint16_t high = u8();
    // The high byte is read in its own statement so the two reads happen in order. For example,
    // bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>(high << 8 | u8());
  }
  uint32_t u32() {
    const uint32_t high = u16();
    return high << 16 | u16();
  }
  std::vector<uint8_t> take(size_t n) {
    if (at_ + n > bytes_.size()) {
      fail();
      return {};
    }
    std::vector<uint8_t> out(bytes_.begin() + static_cast<long>(at_), bytes_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return out;
  }
  // RFC 1035 4.1.4: a sequence of labels ending in a zero octet or a pointer.
  std::string name() {
    std::string out;
    size_t pos = at_;
    bool jumped = false;
    // The step bound ends pointer loops. A name that points at itself uses up all 300 steps and
    // fails instead of looping forever.
    for (int steps = 0; steps < 300; ++steps) {
      if (pos >= bytes_.size()) break;
      const uint8_t length = bytes_[pos];
      if (length == 0) {
        // After the first pointer the cursor stays two bytes past that pointer; labels read at the
        // pointer's target never move it.
        if (!jumped) at_ = pos + 1;
        // The root name comes back as "."; other names keep their final dot, as in "a.local.".
        return out.empty() ? "." : out;
      }
      if ((length & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) break;
        if (!jumped) at_ = pos + 2;
        jumped = true;
        // The offset is the low 6 bits of the first byte followed by the second byte: 0xC0 0x0C
        // gives offset 12, just past the header.
        pos = static_cast<size_t>(length & 0x3F) << 8 | bytes_[pos + 1];
        continue;
      }
      // Label types 0x40 and 0x80, and labels that run past the end, fail the name.
      if ((length & 0xC0) != 0 || pos + 1 + length > bytes_.size()) break;
      out.append(reinterpret_cast<const char*>(&bytes_[pos + 1]), length);
      out += '.';
      pos += 1u + length;
    }
    fail();
    return {};
  }

 private:
  uint8_t fail() {
    ok_ = false;
    at_ = bytes_.size();
    return 0;
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

std::optional<Record> read_record(Reader& in) {
  Record record;
  record.name = in.name();
  record.type = in.u16();
  record.klass = in.u16();
  record.ttl = in.u32();
  const uint16_t length = in.u16();
  if (!in.ok()) return std::nullopt;
  const size_t start = in.at();
  // RDATA is taken raw first, then the cursor is rewound to the start of the RDATA. The typed
  // parsing below reads the same bytes and follows any compression pointers back into the message.
  record.rdata = in.take(length);  // as sent (names may be compressed)
  if (!in.ok()) return std::nullopt;
  in.seek(start);
  switch (record.type) {
    case 12:  // PTR
      record.target = in.name();
      break;
    case 33:  // SRV
      record.priority = in.u16();
      record.weight = in.u16();
      record.port = in.u16();
      record.target = in.name();
      break;
    case 16:  // TXT: character strings filling the data
      // Each pass reads one length byte and that many bytes, until RDLENGTH is used up; a string
      // that runs past the end fails in take.
      while (in.ok() && in.at() < start + length) {
        const uint8_t n = in.u8();
        const auto text = in.take(n);
        record.strings.emplace_back(text.begin(), text.end());
      }
      break;
    default:
      // A, AAAA and any other type are only skipped; their data stays in rdata.
      in.seek(start + length);
      break;
  }
  // The decoded data must end exactly at RDLENGTH. For example, an SRV record whose target name is
  // shorter or longer than its RDLENGTH allows is rejected.
  if (!in.ok() || in.at() != start + length) return std::nullopt;
  return record;
}

}  // namespace

std::vector<uint8_t> encode_name(const std::string& dotted) {
  std::vector<uint8_t> out;
  size_t begin = 0;
  while (begin < dotted.size()) {
    size_t dot = dotted.find('.', begin);
    if (dot == std::string::npos) dot = dotted.size();
    // Each dotted segment becomes a length byte followed by its bytes. "a.b." gives 1 'a' 1 'b' 0,
    // while "a..b" gives 1 'a' 0 1 'b' 0, with an empty label in the middle. The empty string
    // gives just 0.
    out.push_back(static_cast<uint8_t>(dot - begin));
    out.insert(out.end(), dotted.begin() + static_cast<long>(begin), dotted.begin() + static_cast<long>(dot));
    begin = dot + 1;
  }
  out.push_back(0);
  return out;
}

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  std::vector<uint8_t> out;
  for (const uint16_t value : {id, flags, qd, an, ns, ar}) put_u16(out, value);
  return out;
}

std::vector<uint8_t> query(uint16_t id, uint16_t flags, const std::vector<Question>& questions) {
  // Only the question count is filled; the header's defaults leave the three record counts at
  // zero.
  std::vector<uint8_t> out = header(id, flags, static_cast<uint16_t>(questions.size()));
  for (const Question& q : questions) {
    const auto name = encode_name(q.name);
    out.insert(out.end(), name.begin(), name.end());
    put_u16(out, q.type);
    put_u16(out, q.klass);
  }
  return out;
}

std::optional<Message> decode(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  Message message;
  message.id = in.u16();
  message.flags = in.u16();
  const uint16_t qd = in.u16(), an = in.u16(), ns = in.u16(), ar = in.u16();
  if (!in.ok()) return std::nullopt;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = in.name();
    q.type = in.u16();
    q.klass = in.u16();
    if (!in.ok()) return std::nullopt;
    message.questions.push_back(q);
  }
  // Records are read in wire order (answers, then authority, then additional), each section with
  // its own count from the header.
  for (auto [count, section] : {std::pair{an, &message.answers}, std::pair{ns, &message.authority},
                                std::pair{ar, &message.additional}}) {
    for (uint16_t i = 0; i < count; ++i) {
      auto record = read_record(in);
      if (!record) return std::nullopt;
      section->push_back(*record);
    }
  }
  // Bytes left after the last counted record make the whole message invalid.
  if (!in.done()) return std::nullopt;
  return message;
}

}  // namespace vexa::test::dns
