// The helpers both file formats share: the date, the escapes and the choice
// of file by bus type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devfiles/devfiles.h"

using vexa::devfiles::Date;
using vexa::devfiles::date_of_epoch;

// Each case pins one boundary of the civil-date conversion: the epoch itself, 29 February 2000
// (divisible by 400, so leap), 1 March 2100 (divisible by 100 but not 400, so no 29 February), and
// the last second of year 9999.
TEST(DevfilesDate, EpochSecondsBecomeTheCivilDate) {
  struct Case {
    int64_t seconds;
    Date date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},   // a leap day of a century leap year
      {1798761599, {2026, 12, 31, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},   // 2100 is no leap year
      {253402300799, {9999, 12, 31, 23, 59, 59}},
  };
  // The seconds are streamed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(date_of_epoch(c.seconds), c.date) << c.seconds;
}

// date_now takes SOURCE_DATE_EPOCH only when it is a whole, non-negative number that fits the
// range date_of_epoch covers; the rejected values are empty, trailing junk, negative, overflowing,
// and 253402300800, one second past 9999-12-31 23:59:59.
TEST(DevfilesDate, SourceDateEpochIsTakenOnlyWhenValid) {
  ::setenv("SOURCE_DATE_EPOCH", "951782400", 1);
  EXPECT_EQ(vexa::devfiles::date_now(), (Date{2000, 2, 29, 0, 0, 0}));
  for (const char* bad : {"", "12x", "-5", "999999999999999999999", "253402300800"}) {
    ::setenv("SOURCE_DATE_EPOCH", bad, 1);
    // The clock fallback is checked only loosely by year, since the current time is not fixed.
    EXPECT_GE(vexa::devfiles::date_now().year, 2024) << "'" << bad << "' falls back to the clock";
  }
  ::unsetenv("SOURCE_DATE_EPOCH");
}

// Quotes and backslashes gain a backslash; tab, newline, NUL and bytes of 0x7F and above become
// three-digit octal escapes (tab becomes \011, 0xC3 becomes \303), so the result is plain ASCII,
// while ; $ = pass through unchanged.
TEST(DevfilesEscape, EdsStringsKeepQuotesAndBackslashesInsideAndStayAscii) {
  EXPECT_EQ(vexa::devfiles::eds_escape("plain ;$= name"), "plain ;$= name");
  EXPECT_EQ(vexa::devfiles::eds_escape("a \"b\" \\c"), "a \\\"b\\\" \\\\c");
  EXPECT_EQ(vexa::devfiles::eds_escape(std::string("t\tn\n\0z", 6)), "t\\011n\\012\\000z");
  EXPECT_EQ(vexa::devfiles::eds_escape("\xC3\xA9" "1\x7F"), "\\303\\2511\\177");
}

// Valid UTF-8 passes through; each invalid sequence, cut-short sequence or non-XML character
// becomes the replacement character, the five markup characters become entities, and tab and
// newline become numeric references.
TEST(DevfilesEscape, XmlTextHasEntitiesAndOnlyValidCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept as they are
      {std::string("x\0y\x01", 4), "x\xEF\xBF\xBDy\xEF\xBF\xBD"},                           // not XML characters
      {"\xC3", "\xEF\xBF\xBD"},                                                             // cut short
      {"\xC0\xAFz", "\xEF\xBF\xBDz"},                                                       // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                                                 // a surrogate
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},                                        // a lead byte, then a stray one
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                                                     // U+FFFE
      {"a\tb\nc", "a&#9;b&#10;c"},
  };
  for (const Case& c : cases) EXPECT_EQ(vexa::devfiles::xml_escape(c.in), c.out);
}

// device_files chooses the format from the bus type and the config variant together: EtherNet/IP
// gives one device.eds, PROFINET one GSDML file, and Modbus, a PROFINET type holding an
// EtherNet/IP config, or the unknown type 42 give nothing.
TEST(DevfilesChoice, OneFileForEtherNetIpAndProfinetNoneForOtherBuses) {
  vx_device_t device;
  device.name = "d";
  const Date date{2026, 12, 17, 6, 0, 0};
  vx_busconf_t enip{VX_BUSTYPE_ETHERNETIP, vx_ethernetip_config_t{}};
  vx_busconf_t pn{VX_BUSTYPE_PROFINET, vx_profinet_config_t{}};
  vx_busconf_t modbus{VX_BUSTYPE_MODBUS, vx_modbus_config_t{}};
  vx_busconf_t mismatched{VX_BUSTYPE_PROFINET, vx_ethernetip_config_t{}};
  vx_busconf_t unknown{42, std::monostate{}};

  const auto eds = vexa::devfiles::device_files(device, enip, date);
  ASSERT_EQ(eds.size(), 1u);
  EXPECT_EQ(eds[0].name, "device.eds");
  const auto gsdml = vexa::devfiles::device_files(device, pn, date);
  ASSERT_EQ(gsdml.size(), 1u);
  // rfind at position 0 only checks that the name starts with the prefix; the rest of the GSDML
  // name is not pinned here.
  EXPECT_EQ(gsdml[0].name.rfind("GSDML-V2.4-", 0), 0u);
  EXPECT_TRUE(vexa::devfiles::device_files(device, modbus, date).empty());
  EXPECT_TRUE(vexa::devfiles::device_files(device, mismatched, date).empty());
  EXPECT_TRUE(vexa::devfiles::device_files(device, unknown, date).empty());
}
