// Reading the settings file: the key handler's conversions and what the ini
// parser (Debian's inih build) accepts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "services/net_settings_format.h"
#include "services/net_settings_store.h"
#include "tests/unit/services/settings_files.h"

namespace {

using vexa::test::TempDir;
using vexa::test::write_file;

// The name becomes the test name. expect edits a default net_settings_t into the result the
// content should load to, so an empty lambda means the file must leave every default untouched.
struct ReadCase {
  const char* name;
  std::string content;
  std::function<void(net_settings_t&)> expect;  // applied to the defaults
};

// k100 is k79 plus 21 'x', so a value cut at 79 keeps only the 'h' run and the cut point shows.
const std::string k79(79, 'h');
const std::string k100 = k79 + std::string(21, 'x');

std::string long_line_with_tail() {
  // 199 characters fill the parser's line; what follows is read as a line of
  // its own.
  std::string line = "sysname = ";
  // "sysname = " is 10 characters, so 189 'y' follow, 199 in all. syslocation then lands in the
  // next read of the parser and is taken as a line of its own, while the 189-character value is
  // cut to 79.
  line += std::string(199 - line.size(), 'y');
  return "[snmp]\n" + line + "syslocation = tail\n";
}

// The version value takes its base from its prefix: "0x" or "0X" is hex and a leading 0 is octal.
// Reading stops at the first digit not valid in that base, so "0789" gives 7 and "12abc" gives 12.
// No digits at all, a sign, or a bare "0x" set 0. A value over 32 bits is ignored, so the default
// stays. A long run of leading zeros is still octal: 017 gives 15.
const ReadCase kReadCases[] = {
    {"empty_file", "", [](net_settings_t&) {}},
    {"address", "[network]\nipaddr = 10.0.0.5\n", [](auto& s) { s.ipaddr = net_settings_ipv4(10, 0, 0, 5); }},
    {"address_octet_too_big", "[network]\nipaddr = 10.0.0.300\n", [](net_settings_t&) {}},
    {"address_three_octets", "[network]\nnetmask = 255.255.0\n", [](net_settings_t&) {}},
    {"address_five_octets", "[network]\ngateway = 10.0.0.1.1\n", [](net_settings_t&) {}},
    {"address_trailing_text", "[network]\nnameserver = 10.0.0.1x\n", [](net_settings_t&) {}},
    {"address_empty", "[network]\nipaddr =\n", [](net_settings_t&) {}},
    {"bad_address_keeps_earlier",
     "[network]\nipaddr = 10.1.1.1\nipaddr = 1.2.3.256\n",
     [](auto& s) { s.ipaddr = net_settings_ipv4(10, 1, 1, 1); }},
    {"all_addresses",
     "[network]\nipaddr = 1.2.3.4\nnetmask = 255.0.0.0\ngateway = 1.2.3.254\nnameserver = 8.8.4.4\n",
     [](auto& s) {
       // An address needs exactly four dotted octets of at most 255 and nothing after them. An
       // empty value, an octet of 300, three or five octets, or trailing text are ignored, so an
       // earlier good value stays. dhcp takes only lower-case "true" and "false": "TRUE", "True",
       // "1" and "yes" change nothing. A later "true" brings back the default value.
       s.ipaddr = net_settings_ipv4(1, 2, 3, 4);
       s.netmask = net_settings_ipv4(255, 0, 0, 0);
       s.gateway = net_settings_ipv4(1, 2, 3, 254);
       s.nameserver = net_settings_ipv4(8, 8, 4, 4);
     }},
    {"dhcp_false", "[network]\ndhcp = false\n", [](auto& s) { s.dhcp = false; }},
    {"dhcp_upper_case_ignored", "[network]\ndhcp = TRUE\n", [](net_settings_t&) {}},
    {"dhcp_other_words_ignored", "[network]\ndhcp = false\ndhcp = True\ndhcp = 1\ndhcp = yes\n",
     [](auto& s) { s.dhcp = false; }},
    {"dhcp_true_after_false", "[network]\ndhcp = false\ndhcp = true\n", [](net_settings_t&) {}},
    {"version_hex", "[general]\nversion = 0x10\n", [](auto& s) { s.version = 16; }},
    {"version_hex_upper", "[general]\nversion = 0XfF\n", [](auto& s) { s.version = 255; }},
    {"version_octal", "[general]\nversion = 010\n", [](auto& s) { s.version = 8; }},
    {"version_decimal", "[general]\nversion = 42\n", [](auto& s) { s.version = 42; }},
    {"version_leading_number", "[general]\nversion = 12abc\n", [](auto& s) { s.version = 12; }},
    {"version_octal_stops_at_8", "[general]\nversion = 0789\n", [](auto& s) { s.version = 7; }},
    {"version_no_number", "[general]\nversion = abc\n", [](auto& s) { s.version = 0; }},
    {"version_sign_is_no_number", "[general]\nversion = -1\n", [](auto& s) { s.version = 0; }},
    {"version_bare_0x", "[general]\nversion = 0x\n", [](auto& s) { s.version = 0; }},
    {"version_max", "[general]\nversion = 4294967295\n", [](auto& s) { s.version = 4294967295u; }},
    {"version_beyond_32_bits", "[general]\nversion = 4294967296\n", [](net_settings_t&) {}},
    {"version_hex_beyond_32_bits", "[general]\nversion = 0x100000000\n", [](net_settings_t&) {}},
    {"version_long_leading_zeros", "[general]\nversion = 00000000000000000000000017\n",
     [](auto& s) { s.version = 15; }},
    {"hostname_cut_to_79", "[network]\nhostname = " + k100 + "\n",
     [](auto& s) { s.hostname = net_settings_text(k79); }},
    {"hostname_79_kept", "[network]\nhostname = " + k79 + "\n", [](auto& s) { s.hostname = net_settings_text(k79); }},
    {"hostname_empty", "[network]\nhostname =\n", [](auto& s) { s.hostname = net_settings_text(""); }},
    {"all_texts",
     "[network]\nhostname = h1\nmdnsname = m1\n[snmp]\nsyscontact = c1\nsysname = n1\nsyslocation = l1\n",
     [](auto& s) {
       // A key counts only in its own section, with section and key spelled in the same case. A
       // key before any section, unknown keys, unknown sections and lines without a separator are
       // skipped. When a key repeats, the later line wins.
       s.hostname = net_settings_text("h1");
       s.mdnsname = net_settings_text("m1");
       s.syscontact = net_settings_text("c1");
       s.sysname = net_settings_text("n1");
       s.syslocation = net_settings_text("l1");
     }},
    {"texts_cut_to_79",
     "[network]\nmdnsname = " + k100 + "\n[snmp]\nsyscontact = " + k100 + "\nsysname = " + k100 +
         "\nsyslocation = " + k100 + "\n",
     [](auto& s) {
       // Each of the five text fields keeps at most 79 characters. A longer value is cut, not
       // rejected, and an empty value gives empty text.
       s.mdnsname = s.syscontact = s.sysname = s.syslocation = net_settings_text(k79);
     }},
    {"key_in_wrong_section", "[general]\nhostname = x\n[snmp]\nipaddr = 1.1.1.1\n", [](net_settings_t&) {}},
    {"section_case_matters", "[Network]\nhostname = x\n", [](net_settings_t&) {}},
    {"key_case_matters", "[network]\nHostname = x\n", [](net_settings_t&) {}},
    {"key_outside_section", "hostname = x\n", [](net_settings_t&) {}},
    {"unknown_lines_skipped",
     "[network]\nbogus = 1\nno separator here\n[other]\nx = y\n[network]\nipaddr = 10.0.0.5\n",
     [](auto& s) { s.ipaddr = net_settings_ipv4(10, 0, 0, 5); }},
    {"later_line_wins", "[network]\nhostname = one\nhostname = two\n", [](auto& s) { s.hostname = net_settings_text("two"); }},
    // What the ini parser accepts.
    {"comment_semicolon", "[network]\n;ipaddr = 1.2.3.4\n", [](net_settings_t&) {}},
    {"comment_hash", "[network]\n# ipaddr = 1.2.3.4\n", [](net_settings_t&) {}},
    {"inline_comment", "[network]\nhostname = abc ; note\n", [](auto& s) { s.hostname = net_settings_text("abc"); }},
    {"semicolon_without_space_is_text", "[network]\nhostname = abc;def\n",
     [](auto& s) { s.hostname = net_settings_text("abc;def"); }},
    {"hash_inside_value_is_text", "[network]\nhostname = #abc\n", [](auto& s) { s.hostname = net_settings_text("#abc"); }},
    {"colon_separator", "[network]\nipaddr : 10.1.2.3\n", [](auto& s) { s.ipaddr = net_settings_ipv4(10, 1, 2, 3); }},
    {"first_separator_splits", "[network]\nhostname = a:b=c\n", [](auto& s) { s.hostname = net_settings_text("a:b=c"); }},
    {"white_space_around", "[network]\n   ipaddr   =   10.1.2.3   \n",
     [](auto& s) { s.ipaddr = net_settings_ipv4(10, 1, 2, 3); }},
    {"white_space_around_section", "  [network]  \nhostname = ws\n", [](auto& s) { s.hostname = net_settings_text("ws"); }},
    {"byte_order_mark", "\xEF\xBB\xBF[network]\nhostname = bom\n", [](auto& s) { s.hostname = net_settings_text("bom"); }},
    {"crlf_line_ends", "[network]\r\nhostname = crlf\r\ndhcp = false\r\n",
     [](auto& s) {
       // Lines starting with ';' or '#' are comments. An inline comment needs white space before
       // the ';', and '#' inside a value is text. The first ':' or '=' splits key from value.
       // White space around names, values and sections is dropped, and a leading byte order mark
       // and CR before LF are accepted.
       s.hostname = net_settings_text("crlf");
       s.dhcp = false;
     }},
    {"continuation_delivers_key_again", "[network]\nhostname = first\n  second\n\tthird\n",
     [](auto& s) { s.hostname = net_settings_text("third"); }},
    {"continuation_converts", "[network]\nipaddr = 1.2.3.400\n  10.0.0.7\n",
     [](auto& s) { s.ipaddr = net_settings_ipv4(10, 0, 0, 7); }},
    {"continuation_keeps_semicolon_text", "[network]\nhostname = a\n  b ; c\n",
     [](auto& s) { s.hostname = net_settings_text("b ; c"); }},
    {"indented_key_after_key_is_continuation", "[network]\nhostname = a\n  ipaddr = 10.0.0.9\n",
     [](auto& s) { s.hostname = net_settings_text("ipaddr = 10.0.0.9"); }},
    {"section_name_cut_to_49", "[network" + std::string(50, 'x') + "]\nhostname = x\n", [](net_settings_t&) {}},
    {"long_line_tail_is_own_line", long_line_with_tail(),
     [](auto& s) {
       // An indented line after a key hands that key its text as a new value. Each value is
       // converted again, so an invalid address can be replaced. Text that looks like a key or
       // holds " ; " is taken as it stands. A section name longer than 49 characters is cut, so it
       // no longer matches "network". In the last case the zero byte ends the value at "ab".
       s.sysname = net_settings_text(std::string(79, 'y'));
       s.syslocation = net_settings_text("tail");
     }},
    {"zero_byte_ends_value", std::string("[network]\nhostname = ab\0cd\n", 27),
     [](auto& s) { s.hostname = net_settings_text("ab"); }},
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

// The fields are compared one by one so that a failure names the field, and then as a whole, which
// also covers path. expected.path is set because the snapshot records the path that was loaded.
// load returns 0 for every case.
TEST_P(ReadTest, LoadsAsExpected) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, c.content);

  vx::NetSettingsStore store;
  EXPECT_EQ(store.load(path), 0);

  net_settings_t expected;
  expected.path = path;
  c.expect(expected);
  const net_settings_t got = store.snapshot();
  EXPECT_EQ(got.version, expected.version);
  EXPECT_EQ(got.dhcp, expected.dhcp);
  EXPECT_EQ(got.ipaddr, expected.ipaddr);
  EXPECT_EQ(got.netmask, expected.netmask);
  EXPECT_EQ(got.gateway, expected.gateway);
  EXPECT_EQ(got.nameserver, expected.nameserver);
  EXPECT_STREQ(got.hostname.data(), expected.hostname.data());
  EXPECT_STREQ(got.mdnsname.data(), expected.mdnsname.data());
  EXPECT_STREQ(got.syscontact.data(), expected.syscontact.data());
  EXPECT_STREQ(got.sysname.data(), expected.sysname.data());
  EXPECT_STREQ(got.syslocation.data(), expected.syslocation.data());
  EXPECT_FALSE(got.changed) << "loading never marks a change";
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMissing, MissingFileKeepsDefaults) {
  TempDir dir;
  vx::NetSettingsStore store;
  EXPECT_EQ(store.load(dir.file("INFO")), 0);
  EXPECT_EQ(store.get_text(&net_settings_t::hostname), "vexa");
  EXPECT_EQ(store.get(&net_settings_t::netmask), net_settings_ipv4(255, 255, 255, 0));
  net_settings_t expected;
  expected.path = dir.file("INFO");
  EXPECT_EQ(store.snapshot(), expected);
}

// A directory at the path is treated like a missing file: it returns 0 and keeps the defaults.
TEST(ReadMissing, DirectoryInPlaceOfFileKeepsDefaults) {
  TempDir dir;
  vx::NetSettingsStore store;
  EXPECT_EQ(store.load(dir.path().string()), 0);
  net_settings_t expected;
  expected.path = dir.path().string();
  EXPECT_EQ(store.snapshot(), expected);
}

// load does not reset to defaults first. The gateway, set before loading and absent from the file,
// survives, while hostname is taken from the file.
TEST(ReadLoad, LoadOverwritesOnlyKeysPresent) {
  TempDir dir;
  const std::string path = dir.file("INFO");
  write_file(path, "[network]\nhostname = kept\n");
  vx::NetSettingsStore store;
  store.set(&net_settings_t::gateway, net_settings_ipv4(10, 0, 0, 1));
  store.load(path);
  EXPECT_EQ(store.get(&net_settings_t::gateway), net_settings_ipv4(10, 0, 0, 1));
  EXPECT_EQ(store.get_text(&net_settings_t::hostname), "kept");
}

// apply_key returns 1 whenever the section and key name a known field, whatever the value: "x" for
// version, "bad" for an address, "TRUE" for dhcp. It returns 0 for a known key in another section,
// an empty section or an unknown key. In no case does it mark the settings changed.
TEST(ReadHandler, ReportsWhetherThePairWasUsed) {
  struct Pair {
    const char* section;
    const char* key;
    const char* value;
    int used;
  };
  const Pair pairs[] = {
      {"general", "version", "7", 1},    {"general", "version", "x", 1},  {"network", "ipaddr", "bad", 1},
      {"network", "dhcp", "TRUE", 1},    {"snmp", "sysname", "s", 1},     {"network", "version", "1", 0},
      {"snmp", "hostname", "h", 0},      {"", "hostname", "h", 0},        {"network", "unknown", "u", 0},
  };
  for (const Pair& p : pairs) {
    net_settings_t s;
    EXPECT_EQ(vx::net_settings_detail::apply_key(s, p.section, p.key, p.value), p.used)
        << p.section << "/" << p.key << "=" << p.value;
    EXPECT_FALSE(s.changed);
  }
}

// The parsed value is stored so that its lowest-addressed byte is the first octet, which is
// network byte order. format_ipv4 turns it back into the same dotted text.
TEST(ReadAddress, NetworkByteOrderFirstOctetLowestByte) {
  const auto address = vx::net_settings_detail::parse_ipv4("192.168.1.20");
  ASSERT_TRUE(address.has_value());
  const auto* bytes = reinterpret_cast<const unsigned char*>(&*address);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[1], 168);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 20);
  EXPECT_EQ(vx::net_settings_detail::format_ipv4(*address), "192.168.1.20");
}

}  // namespace
