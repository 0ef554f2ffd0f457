/*
 * Reads an EDS text in two passes. parse turns the characters into named sections of keyed entries
 * of fields, using Scanner and read_string, and checks only the syntax. read then turns the
 * resulting Document into the device identity, parameters, assemblies, connections and capacities
 * of an Eds. Numbers go through integer_of and number_of, ParamN and AssemN names through
 * numbered, and quoted hex paths through path_bytes and path_segments. Each failure returns a
 * Decoded whose error starts with a line number. Sections are read in a fixed order because
 * assembly members and connection fields look up parameters and assemblies that are already
 * stored.
 */
#include "eips_eds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace vexa::eips::eds {
namespace {

// Builds a failed Decoded whose error reads "line N: message"; its value stays empty.
template <typename T>
Decoded<T> fail(size_t line, const std::string& message) {
  Decoded<T> d;
  d.error = "line " + std::to_string(line) + ": " + message;
  return d;
}

// Tests the six C whitespace characters directly, so the result is the same under any locale and
// whatever the signedness of char.
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Strips those characters from both ends; an all-blank input gives an empty string.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Returns 0-15 for one hex digit of either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These are the characters allowed in an entry key. The key ends at the first other character, so
// "Param1 =" yields the key "Param1" and then the '=' check.
bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The character scanner over the whole text, counting lines.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // peek and next index text_ unchecked, so callers test done() first.
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // next is the only place line_ advances, so line() is the 1-based line of the character peek()
  // would return.
  char next() {
    const char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  size_t line() const { return line_; }
  // Up to the end of the line ('$' comments); the newline stays.
  void skip_comment() {
    while (!done() && peek() != '\n') next();
  }
  // Skips whitespace and '$' comments across any number of lines, stopping at the first other
  // character or at the end of the text.
  void skip_blanks() {
    while (!done()) {
      if (space(peek())) {
        next();
      } else if (peek() == '$') {
        skip_comment();
      } else {
        break;
      }
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// A quoted string at the scanner (on its '"'); its contents in `out`.
// An error text, or empty.
std::string read_string(Scanner& s, std::string& out) {
  s.next();  // the opening quote
  for (;;) {
    // A newline or the end of the text before the closing quote is an error, so a string never
    // spans lines; whatever was already appended stays in out.
    if (s.done() || s.peek() == '\n') return "string not closed on its line";
    const char c = s.next();
    if (c == '"') return {};
    if (c != '\\') {
      out += c;
      continue;
    }
    // The same error applies to a backslash that is the last character on its line.
    if (s.done() || s.peek() == '\n') return "string not closed on its line";
    const char e = s.next();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '?': out += '?'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int value = 0;
        int digits = 0;
        // \x takes at most two hex digits, so "\x414" gives byte 0x41 followed by the character
        // '4'.
        while (digits < 2 && !s.done() && hex_digit(s.peek()) >= 0) {
          value = value * 16 + hex_digit(s.next());
          ++digits;
        }
        if (digits == 0) return "\\x without hex digits";
        out += static_cast<char>(value);
        break;
      }
      default:
        // An octal escape takes its first digit and up to two more, so "\101" is 65, while "\400"
        // is 256 and fails the check below.
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int digits = 1; digits < 3 && !s.done() && s.peek() >= '0' && s.peek() <= '7'; ++digits) {
            value = value * 8 + (s.next() - '0');
          }
          if (value > 0xFF) return "octal escape above \\377";
          out += static_cast<char>(value);
        } else {
          return std::string("unknown escape \\") + e;
        }
    }
  }
}

// Accepts an optional sign, then decimal digits or 0x/0X hex digits, with nothing after them; a
// quoted field never counts as an integer. Example: "-0x1F" drops the sign, switches to base 16,
// reads 31 and returns -31. "0x" alone stays base 10 and fails at the 'x'.
std::optional<int64_t> integer_of(const Field& f) {
  if (f.quoted) return std::nullopt;
  std::string_view t = f.text;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The size > 2 test makes sure the prefix leaves at least one digit.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  // Magnitudes above INT64_MAX are refused, so results lie in [-INT64_MAX, INT64_MAX]. Trailing
  // characters, as in "12abc", fail the end test.
  if (ec != std::errc() || end != t.data() + t.size() || value > uint64_t{INT64_MAX}) return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::optional<double> number_of(const Field& f) {
  // Integers are tried first so that hex text such as "0x10" works, since from_chars for double
  // does not take a 0x prefix. Other text must be a decimal or exponent form.
  if (const auto i = integer_of(f)) return static_cast<double>(*i);
  if (f.quoted || f.text.empty()) return std::nullopt;
  double value = 0;
  const char* b = f.text.data();
  const char* e = b + f.text.size();
  // from_chars takes a leading '-' but not a '+', so the '+' is dropped here; "+-1" then fails.
  if (*b == '+') ++b;
  const auto [end, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || end != e) return std::nullopt;
  return value;
}

// N of "<prefix>N" (digits, no leading zero), or nullopt.
std::optional<unsigned> numbered(std::string_view key, std::string_view prefix) {
  // The key must be strictly longer than the prefix, so digits is never empty when indexed below.
  // Example: "Param12" gives 12; "Param", "Param012" and "Param1x" give nullopt. Nine digits at
  // most always fit in unsigned.
  if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = key.substr(prefix.size());
  if (digits[0] == '0' || digits.size() > 9) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

template <typename T>
bool in_range(int64_t v) {
  // True when v is non-negative and not above T's maximum; in_range<uint8_t>(256) is false.
  return v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
}

// Class, instance and connection points of a path's logical segments;
// stops at a segment it does not know.
void path_segments(const Bytes& p, Connection& c) {
  size_t i = 0;
  while (i < p.size()) {
    const uint8_t seg = p[i];
    // The format bits 0-1 of a logical segment decide its layout. 0 is one value byte after the
    // type byte; 1 is a pad byte and then a little-endian 16-bit value. Format 2 (32-bit) and any
    // other value reach the final else and end the walk. Example: "20 04 24 64" gives class 4,
    // then instance 0x64.
    const bool wide = (seg & 0x03) == 0x01;
    const size_t size = wide ? 4 : 2;
    // 0x20 in the top three bits marks a logical segment, and bits 2-4 (seg & 0x1C) pick its kind.
    if ((seg & 0xE0) == 0x20 && (seg & 0x03) <= 1) {
      // A truncated last segment ends the walk without storing anything.
      if (i + size > p.size()) return;
      const uint32_t value = wide ? uint32_t{p[i + 2]} | uint32_t{p[i + 3]} << 8 : p[i + 1];
      switch (seg & 0x1C) {
        case 0x00: c.class_id = value; break;
        case 0x04: c.instance = value; break;
        // Each connection point is appended, so a path with two of them keeps the order in which
        // they are written.
        case 0x0C: c.points.push_back(value); break;
        default: break;  // member, attribute: not looked at
      }
      i += size;
    } else if (seg == 0x34 && i + 10 <= p.size()) {
      i += 10;  // electronic key
    } else if (seg == 0x80 && i + 1 < p.size()) {
      i += 2 + size_t{p[i + 1]} * 2;  // simple data segment
    } else {
      return;
    }
  }
}

}  // namespace

// Linear search in file order. Keys are unique within a section, so at most one entry matches.
const Entry* Section::find(std::string_view key) const {
  for (const Entry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// Section names are unique after parse, so the first match is the only one.
const Section* Document::find(std::string_view name) const {
  for (const Section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const Entry* Document::find(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  return s != nullptr ? s->find(key) : nullptr;
}

// Each pass of the loop skips blanks and comments, then reads either one "[name]" header or one
// "Key = fields ;" entry. The two sets hold the names already seen so duplicates are rejected.
// keys is cleared at each header because key uniqueness is per section.
Decoded<Document> parse(std::string_view text) {
  Document doc;
  Scanner s(text);
  std::set<std::string> section_names;
  std::set<std::string> keys;  // of the current section
  for (;;) {
    s.skip_blanks();
    if (s.done()) break;
    // This is the line of the header or key, and most error messages report it.
    const size_t line = s.line();
    if (s.peek() == '[') {
      s.next();
      std::string name;
      while (!s.done() && s.peek() != ']' && s.peek() != '\n') name += s.next();
      if (s.done() || s.peek() != ']') return fail<Document>(line, "section name not closed with ']'");
      s.next();
      name = trim(name);
      if (name.empty()) return fail<Document>(line, "empty section name");
      if (!section_names.insert(name).second) return fail<Document>(line, "section [" + name + "] appears twice");
      doc.sections.push_back({name, {}, line});
      keys.clear();
      continue;
    }
    // Any non-blank text before the first header is an error.
    if (doc.sections.empty()) return fail<Document>(line, "entry before the first section");

    Entry entry;
    entry.line = line;
    while (!s.done() && key_char(s.peek())) entry.key += s.next();
    // s cannot be done here, because skip_blanks and the done check just ran.
    if (entry.key.empty()) return fail<Document>(line, std::string("unexpected '") + s.peek() + "'");
    s.skip_blanks();
    if (s.done() || s.peek() != '=') return fail<Document>(s.line(), "'=' expected after " + entry.key);
    s.next();
    // The duplicate check comes after the '=', so a key that has no '=' reports the missing '='
    // first.
    if (!keys.insert(entry.key).second) {
      return fail<Document>(line, entry.key + " appears twice in [" + doc.sections.back().name + "]");
    }
    // Fields up to the ';'.
    for (;;) {
      Field field;
      s.skip_blanks();
      // A quoted field is one or more strings separated only by blanks or comments, and they are
      // concatenated: "ab" "cd" gives "abcd". Only ',' or ';' may follow them, which is checked
      // below. A quoted field never counts as blank, even when it is empty.
      if (!s.done() && s.peek() == '"') {
        field.quoted = true;
        while (!s.done() && s.peek() == '"') {
          const size_t at = s.line();
          const std::string error = read_string(s, field.text);
          if (!error.empty()) return fail<Document>(at, error);
          s.skip_blanks();
        }
      } else {
        std::string raw;
        // An unquoted field is the raw text up to ',' or ';', with comments dropped and both ends
        // trimmed, and it may span lines. line_start is true when the next character begins a
        // line: at the start if the field's first character is on a later line than the key, and
        // after each newline appended. A '[' in that position is taken as the next header.
        bool line_start = s.line() != line;  // the field starts on a line of its own
        while (!s.done() && s.peek() != ',' && s.peek() != ';') {
          if (s.peek() == '$') {
            s.skip_comment();
          } else if (s.peek() == '"') {
            return fail<Document>(s.line(), "quote inside an unquoted field");
          } else if (s.peek() == '[' && line_start) {
            // A section header: the entry before it has no ';'.
            return fail<Document>(line, entry.key + " not ended with ';'");
          } else {
            line_start = s.peek() == '\n';
            raw += s.next();
          }
        }
        field.text = trim(raw);
      }
      // Reaching the end of the text before a ';' means the entry never closed.
      if (s.done()) return fail<Document>(line, entry.key + " not ended with ';'");
      const char c = s.next();
      // This error can only follow a quoted field, because the unquoted loop stops exactly at ','
      // or ';'.
      if (c != ',' && c != ';') return fail<Document>(s.line(), "',' or ';' expected after a string");
      entry.fields.push_back(std::move(field));
      // A ',' just before the ';' adds a blank last field: "A = 1,;" has two fields, and "A = ;"
      // has one blank field.
      if (c == ';') break;
    }
    doc.sections.back().entries.push_back(std::move(entry));
  }
  Decoded<Document> d;
  d.value = std::move(doc);
  return d;
}

// Each byte must be exactly two hex digits followed by whitespace or the end of the text. "20 04"
// gives {0x20, 0x04}, while "2004", "2 04" and "20x" fail. Empty or all-blank text gives an empty
// path.
std::optional<Bytes> path_bytes(std::string_view text) {
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || hex_digit(text[i]) < 0 || hex_digit(text[i + 1]) < 0 ||
        (i + 2 < text.size() && !space(text[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
    i += 2;
  }
  return out;
}

// put writes the value low byte first. whole() requires a finite, integral default inside the
// type's range. Example: a UINT default of 300 (0x012C) gives bytes 2C 01, while 1.5 or -1 give
// nullopt.
std::optional<Bytes> default_bytes(const Param& p) {
  if (!p.default_value) return std::nullopt;
  const double v = *p.default_value;
  Bytes out;
  auto put = [&](uint64_t raw, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(raw >> (8 * i)));
  };
  auto whole = [&](double lo, double hi) { return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi; };
  switch (p.data_type) {
    case 0xC1: case 0xC6:  // BOOL, USINT
      if (!whole(0, 255)) return std::nullopt;
      put(static_cast<uint64_t>(v), 1);
      break;
    case 0xC2:  // SINT
      if (!whole(-128, 127)) return std::nullopt;
      // A negative value goes through int64_t first, so the cast to uint64_t keeps its two's
      // complement bits and put takes the low bytes: SINT -1 gives FF.
      put(static_cast<uint64_t>(static_cast<int64_t>(v)), 1);
      break;
    case 0xC3:  // INT
      if (!whole(-32768, 32767)) return std::nullopt;
      put(static_cast<uint64_t>(static_cast<int64_t>(v)), 2);
      break;
    case 0xC7:  // UINT
      if (!whole(0, 65535)) return std::nullopt;
      put(static_cast<uint64_t>(v), 2);
      break;
    case 0xC4:  // DINT
      if (!whole(-2147483648.0, 2147483647.0)) return std::nullopt;
      put(static_cast<uint64_t>(static_cast<int64_t>(v)), 4);
      break;
    case 0xC8:  // UDINT
      if (!whole(0, 4294967295.0)) return std::nullopt;
      put(static_cast<uint64_t>(v), 4);
      break;
    // A non-finite REAL default skips both checks below and is converted to float as it is.
    case 0xCA: {  // REAL
      // Text of a float's range limit may lie a little beyond it; beyond
      // half a unit in the last place it is out of range.
      constexpr double kLimit = std::numeric_limits<float>::max();
      // This is about one float ULP at the top of the range. Text slightly above float max, within
      // half of that, is clamped to float max instead of refused.
      const double limit_ulp = kLimit * std::numeric_limits<float>::epsilon() / 2;
      if (std::isfinite(v) && std::fabs(v) > kLimit + limit_ulp / 2) return std::nullopt;
      const float f = std::isfinite(v) && std::fabs(v) > kLimit ? std::copysign(std::numeric_limits<float>::max(), static_cast<float>(v))
                                                                  : static_cast<float>(v);
      uint32_t raw = 0;
      // memcpy takes the float's IEEE bit pattern, which put then writes low byte first.
      std::memcpy(&raw, &f, sizeof raw);
      put(raw, 4);
      break;
    }
    default:
      return std::nullopt;
  }
  // The declared data_size must equal the type's width, so a DINT declared with data_size 2 gives
  // nullopt.
  if (p.data_size != out.size()) return std::nullopt;
  return out;
}

// Linear search. numbered rejects leading zeros and keys are unique, so each parameter number
// appears at most once.
const Param* Eds::param(unsigned number) const {
  for (const Param& p : params) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

// Linear search over assemblies in file order; each number appears at most once for the same
// reason as the parameters.
const Assembly* Eds::assembly(unsigned number) const {
  for (const Assembly& a : assemblies) {
    if (a.number == number) return &a;
  }
  return nullptr;
}

Decoded<Eds> read(std::string_view text) {
  Decoded<Document> parsed = parse(text);
  if (!parsed) {
    Decoded<Eds> d;
    d.error = parsed.error;
    return d;
  }
  Eds eds;
  eds.document = std::move(*parsed.value);
  // doc refers to eds.document, so every section and entry pointer below points into the Eds being
  // built.
  const Document& doc = eds.document;

  // [Device]
  const Section* device = doc.find("Device");
  if (device == nullptr) return fail<Eds>(1, "no [Device] section");
  // The key must exist and hold exactly one field, an unquoted integer from 0 to max.
  auto int_entry = [&](const char* key, int64_t max, int64_t* out) -> std::string {
    const Entry* e = device->find(key);
    if (e == nullptr) return std::string("[Device] has no ") + key;
    const auto v = e->fields.size() == 1 ? integer_of(e->fields[0]) : std::nullopt;
    if (!v || *v < 0 || *v > max) return std::string(key) + " is not a number from 0 to " + std::to_string(max);
    *out = *v;
    return {};
  };
  // A missing entry leaves the string empty; an entry that is present must be a single quoted
  // field.
  auto string_entry = [&](const char* key, std::string* out) -> std::string {
    const Entry* e = device->find(key);
    if (e == nullptr) return {};
    if (e->fields.size() != 1 || !e->fields[0].quoted) return std::string(key) + " is not a string";
    *out = e->fields[0].text;
    return {};
  };
  int64_t vendor = 0, type = 0, code = 0, major = 0, minor = 0;
  // All five identity numbers are required. Their errors report the line of the [Device] header,
  // not the line of the entry.
  for (auto [key, max, out] : {std::tuple{"VendCode", int64_t{0xFFFF}, &vendor}, std::tuple{"ProdType", int64_t{0xFFFF}, &type},
                               std::tuple{"ProdCode", int64_t{0xFFFF}, &code}, std::tuple{"MajRev", int64_t{0xFF}, &major},
                               std::tuple{"MinRev", int64_t{0xFF}, &minor}}) {
    const std::string error = int_entry(key, max, out);
    if (!error.empty()) return fail<Eds>(device->line, error);
  }
  eds.device.vendor_id = static_cast<uint16_t>(vendor);
  eds.device.device_type = static_cast<uint16_t>(type);
  eds.device.product_code = static_cast<uint16_t>(code);
  eds.device.major_revision = static_cast<uint8_t>(major);
  eds.device.minor_revision = static_cast<uint8_t>(minor);
  for (auto [key, out] : {std::pair{"VendName", &eds.device.vendor_name}, std::pair{"ProdTypeStr", &eds.device.device_type_name},
                          std::pair{"ProdName", &eds.device.product_name}, std::pair{"Catalog", &eds.device.catalog}}) {
    const std::string error = string_entry(key, out);
    if (!error.empty()) return fail<Eds>(device->line, error);
  }

  // [Params]
  if (const Section* params = doc.find("Params")) {
    // Entries not named ParamN are ignored. The fields used are 3 descriptor, 4 data type, 5 data
    // size, 6-8 name, units and help, and 9-11 min, max and default; fields 0-2 are not read.
    for (const Entry& e : params->entries) {
      const auto n = numbered(e.key, "Param");
      if (!n) continue;
      if (e.fields.size() < 12) return fail<Eds>(e.line, e.key + " has fewer than 12 fields");
      Param p;
      p.number = *n;
      const auto descriptor = integer_of(e.fields[3]);
      const auto dtype = integer_of(e.fields[4]);
      const auto dsize = integer_of(e.fields[5]);
      if (!descriptor || !in_range<uint32_t>(*descriptor)) return fail<Eds>(e.line, e.key + ": bad descriptor");
      if (!dtype || !in_range<uint8_t>(*dtype)) return fail<Eds>(e.line, e.key + ": bad data type");
      if (!dsize || !in_range<uint16_t>(*dsize)) return fail<Eds>(e.line, e.key + ": bad data size");
      p.descriptor = static_cast<uint32_t>(*descriptor);
      p.data_type = static_cast<uint8_t>(*dtype);
      p.data_size = static_cast<uint16_t>(*dsize);
      for (auto [i, out] : {std::pair{6, &p.name}, std::pair{7, &p.units}, std::pair{8, &p.help}}) {
        // Text fields must be quoted or blank; a blank field keeps "".
        if (!e.fields[i].quoted && !e.fields[i].blank()) return fail<Eds>(e.line, e.key + ": a name, units or help not quoted");
        *out = e.fields[i].text;
      }
      for (auto [i, out] : {std::pair{9, &p.min}, std::pair{10, &p.max}, std::pair{11, &p.default_value}}) {
        // A blank numeric field stays nullopt. Error texts count fields from 1, so index 11 is
        // reported as "field 12".
        if (e.fields[i].blank()) continue;
        *out = number_of(e.fields[i]);
        if (!*out) return fail<Eds>(e.line, e.key + ": field " + std::to_string(i + 1) + " is not a number");
      }
      eds.params.push_back(std::move(p));
    }
    // Sorted by N so that params follows ParamN order whatever the order in the file.
    std::sort(eds.params.begin(), eds.params.end(), [](const Param& a, const Param& b) { return a.number < b.number; });
  }

  // [Assembly]
  if (const Section* assemblies = doc.find("Assembly")) {
    for (const Entry& e : assemblies->entries) {
      // The fields used are 0 name, 1 path, 2 size, 3 descriptor, then (bits, reference) pairs
      // from field 6; fields 4-5 are not read. Ten fields give two members.
      const auto n = numbered(e.key, "Assem");
      if (!n) continue;
      if (e.fields.size() < 6) return fail<Eds>(e.line, e.key + " has fewer than 6 fields");
      if ((e.fields.size() - 6) % 2 != 0) return fail<Eds>(e.line, e.key + ": members are not in pairs");
      Assembly a;
      a.number = *n;
      if (!e.fields[0].quoted && !e.fields[0].blank()) return fail<Eds>(e.line, e.key + ": name not quoted");
      a.name = e.fields[0].text;
      // A blank path leaves path empty and instance nullopt. A quoted path must pass path_bytes,
      // and only its instance segment is kept.
      if (!e.fields[1].blank()) {
        const auto path = e.fields[1].quoted ? path_bytes(e.fields[1].text) : std::nullopt;
        if (!path) return fail<Eds>(e.line, e.key + ": path is not a string of hex byte pairs");
        a.path = *path;
        Connection segments;
        path_segments(a.path, segments);
        a.instance = segments.instance;
      }
      for (auto [i, out] : {std::pair{2, &a.size}, std::pair{3, &a.descriptor}}) {
        if (e.fields[i].blank()) continue;
        const auto v = integer_of(e.fields[i]);
        if (!v || !in_range<uint32_t>(*v)) return fail<Eds>(e.line, e.key + ": field " + std::to_string(i + 1) + " is not a number");
        *out = static_cast<uint32_t>(*v);
      }
      for (size_t i = 6; i + 1 < e.fields.size(); i += 2) {
        const auto bits = integer_of(e.fields[i]);
        if (!bits || !in_range<uint32_t>(*bits)) return fail<Eds>(e.line, e.key + ": a member size is not a number");
        const Field& ref = e.fields[i + 1];
        // A reference must be blank or an unquoted ParamN or AssemN name; whether it exists is
        // checked after all assemblies are read.
        if (ref.quoted || (!ref.blank() && !numbered(ref.text, "Param") && !numbered(ref.text, "Assem"))) {
          return fail<Eds>(e.line, e.key + ": a member reference is neither ParamN nor AssemN");
        }
        a.members.push_back({static_cast<uint32_t>(*bits), ref.text});
      }
      eds.assemblies.push_back(std::move(a));
    }
    // This runs after the loop, so a member may name an assembly that comes later in the file.
    // Parameters are already in eds.params because [Params] is read first.
    for (const Assembly& a : eds.assemblies) {
      for (const Member& m : a.members) {
        if (m.reference.empty()) continue;
        const auto pn = numbered(m.reference, "Param");
        // The dereference relies on the check above: a non-blank reference that is not ParamN is
        // AssemN.
        const bool found = pn ? eds.param(*pn) != nullptr : eds.assembly(*numbered(m.reference, "Assem")) != nullptr;
        // Rebuilding "Assem" + N finds the original entry, because numbered rejects leading zeros
        // and so the key text is exactly that.
        if (!found) return fail<Eds>(assemblies->find("Assem" + std::to_string(a.number))->line, m.reference + " does not exist");
      }
    }
  }

  // [Connection Manager]
  if (const Section* cm = doc.find("Connection Manager")) {
    for (const Entry& e : cm->entries) {
      // The field layout is 0 trigger and transport, 1 connection parameters, 2-4 O->T RPI, size
      // and format, 5-7 the same for T->O, 8-9 and 10-11 size and format of the two configuration
      // parts, 12 name, 13 help and 14 path.
      const auto n = numbered(e.key, "Connection");
      if (!n) continue;
      if (e.fields.size() < 15) return fail<Eds>(e.line, e.key + " has fewer than 15 fields");
      Connection c;
      c.number = *n;
      const auto trigger = integer_of(e.fields[0]);
      const auto params = integer_of(e.fields[1]);
      if (!trigger || !in_range<uint32_t>(*trigger) || !params || !in_range<uint32_t>(*params)) {
        return fail<Eds>(e.line, e.key + ": trigger and transport or connection parameters not a number");
      }
      c.trigger_transport = static_cast<uint32_t>(*trigger);
      c.parameters = static_cast<uint32_t>(*params);
      // A number, or the default of the parameter named; blank: nullopt.
      std::string error;
      // A blank field gives nullopt and no error. An unquoted ParamN gives that parameter's
      // default truncated to an integer, so a default of 10000.7 gives 10000. Anything else must
      // be an unsigned 32-bit integer. A failure stores its text in error and returns nullopt.
      auto value = [&](const Field& f) -> std::optional<uint32_t> {
        if (f.blank()) return std::nullopt;
        if (const auto pn = numbered(f.text, "Param"); pn && !f.quoted) {
          const Param* p = eds.param(*pn);
          if (p == nullptr || !p->default_value || *p->default_value < 0 || *p->default_value > UINT32_MAX) {
            error = f.text + " does not exist or has no default";
            return std::nullopt;
          }
          return static_cast<uint32_t>(*p->default_value);
        }
        const auto v = integer_of(f);
        if (!v || !in_range<uint32_t>(*v)) {
          error = "'" + f.text + "' is neither a number nor ParamN";
          return std::nullopt;
        }
        return static_cast<uint32_t>(*v);
      };
      // SIZE_MAX as rpi means the part has no RPI field. The format field is checked only while no
      // error is pending, and a ParamN format is only checked for existence.
      auto side = [&](size_t rpi, size_t size, size_t format) {
        Side out;
        if (rpi != SIZE_MAX) out.rpi_us = value(e.fields[rpi]);
        out.size = value(e.fields[size]);
        const Field& f = e.fields[format];
        if (!f.blank() && error.empty()) {
          if (const auto an = numbered(f.text, "Assem"); an && !f.quoted) {
            const Assembly* a = eds.assembly(*an);
            if (a == nullptr) {
              error = f.text + " does not exist";
            } else {
              out.format_assembly = *an;
              // An assembly's size is used only when no size was given. Example: size blank and
              // format Assem5 with size 8 gives data_size 8; a size of 4 gives 4 whatever the
              // assembly says.
              if (!out.size) out.data_size = a->size;
            }
          } else if (const auto pn = numbered(f.text, "Param"); !pn || f.quoted) {
            error = "format '" + f.text + "' is neither AssemN nor ParamN";
          } else if (eds.param(*pn) == nullptr) {
            error = f.text + " does not exist";
          }
        }
        if (out.size) out.data_size = *out.size;
        return out;
      };
      c.ot = side(2, 3, 4);
      c.to = side(5, 6, 7);
      c.config1 = side(SIZE_MAX, 8, 9);
      c.config2 = side(SIZE_MAX, 10, 11);
      // error is checked once, after all four sides, so it may come from any of them.
      if (!error.empty()) return fail<Eds>(e.line, e.key + ": " + error);
      for (auto [i, out] : {std::pair{12, &c.name}, std::pair{13, &c.help}}) {
        if (!e.fields[i].quoted && !e.fields[i].blank()) return fail<Eds>(e.line, e.key + ": name or help not quoted");
        *out = e.fields[i].text;
      }
      // The path is required: a blank or unquoted field fails here.
      const auto path = e.fields[14].quoted ? path_bytes(e.fields[14].text) : std::nullopt;
      if (!path) return fail<Eds>(e.line, e.key + ": path is not a string of hex byte pairs");
      c.path = *path;
      // Fills class_id, instance and points of c from its own path.
      path_segments(c.path, c);
      eds.connections.push_back(std::move(c));
    }
    std::sort(eds.connections.begin(), eds.connections.end(),
              [](const Connection& a, const Connection& b) { return a.number < b.number; });
  }

  // [Capacity]
  if (const Section* capacity = doc.find("Capacity")) {
    // Both capacity entries are optional; an entry that is present must be a single unquoted,
    // non-negative integer.
    for (auto [key, out] : {std::pair{"MaxMsgConnections", &eds.max_msg_connections},
                            std::pair{"MaxIOConnections", &eds.max_io_connections}}) {
      const Entry* e = capacity->find(key);
      if (e == nullptr) continue;
      const auto v = e->fields.size() == 1 ? integer_of(e->fields[0]) : std::nullopt;
      if (!v || *v < 0) return fail<Eds>(e->line, std::string(key) + " is not a number");
      *out = static_cast<size_t>(*v);
    }
  }

  Decoded<Eds> d;
  d.value = std::move(eds);
  return d;
}

}  // namespace vexa::eips::eds
