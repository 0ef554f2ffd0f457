// The model document, rendered from hand-built devices: exact text for each
// shape, and names that need escaping parse back to the original strings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/vx_model.h"
#include "app/webserver.h"

namespace {

// Builds a signal with only the four fields the document shows. A std::nullopt name stands for an
// entry the host never configured, which the empty-names case expects to render as "".
vx_signal_t sig(std::optional<std::string> name, int32_t dtype, uint16_t bits, uint32_t flags = 0) {
  vx_signal_t s;
  s.name = std::move(name);
  s.datatype = dtype;
  s.bitlength = bits;
  s.flags = flags;
  return s;
}

// Builds a parameter the same way as sig, so parameters can be given the same values and checked
// in the same rendered shape.
vx_param_t par(std::optional<std::string> name, int32_t dtype, uint16_t bits, uint32_t flags = 0) {
  vx_param_t p;
  p.name = std::move(name);
  p.datatype = dtype;
  p.bitlength = bits;
  p.flags = flags;
  return p;
}

// Each n_ count is read from its vector's size before that vector is moved into the slot, so the
// counts and the vectors agree. The uint16_t cast would wrap the count of a vector with more than
// 65535 entries.
vx_slot_t slot(std::optional<std::string> name, std::vector<vx_signal_t> in, std::vector<vx_signal_t> out,
               std::vector<vx_param_t> params) {
  vx_slot_t s;
  s.name = std::move(name);
  s.n_inputs = static_cast<uint16_t>(in.size());
  s.inputs = std::move(in);
  s.n_outputs = static_cast<uint16_t>(out.size());
  s.outputs = std::move(out);
  s.n_params = static_cast<uint16_t>(params.size());
  s.params = std::move(params);
  return s;
}

// Follows the same rule as slot: n_slots is read from the vector before the move.
vx_device_t device(std::string name, std::vector<vx_slot_t> slots) {
  vx_device_t d;
  d.name = std::move(name);
  d.n_slots = static_cast<uint16_t>(slots.size());
  d.slots = std::move(slots);
  return d;
}

// One rendering expectation. what names the case in failure output, and expected is the whole
// document, byte for byte.
struct DocumentCase {
  const char* what;
  vx_device_t device;
  std::string expected;
};

std::vector<DocumentCase> document_cases() {
  std::vector<DocumentCase> cases;
  // Even with no slots, the "slots" key is present as an empty array.
  cases.push_back({"no slots", device("dev", {}), R"({"device":{"name":"dev","slots":[]}})"});
  cases.push_back({"slot without inputs",
                   device("dev", {slot("s", {}, {sig("o", VX_DTYPE_UINT8, 8)}, {})}),
                   R"({"device":{"name":"dev","slots":[{"name":"s","inputs":[],"outputs":[)"
                   R"({"name":"o","datatype":"UINT8","bitlength":8,"flags":0}],"parameters":[]}]}})"});
  cases.push_back({"empty slot", device("dev", {slot("s", {}, {}, {})}),
                   R"({"device":{"name":"dev","slots":[{"name":"s","inputs":[],"outputs":[],"parameters":[]}]}})"});
  // Datatype codes without a name, negative ones included, render as "UNKNOWN", and parameters
  // follow the same mapping.
  cases.push_back({"datatype 9 and -1 are UNKNOWN",
                   device("d", {slot("s", {sig("a", 9, 8), sig("b", -1, 16)}, {}, {par("p", 7, 8)})}),
                   R"({"device":{"name":"d","slots":[{"name":"s","inputs":[)"
                   R"({"name":"a","datatype":"UNKNOWN","bitlength":8,"flags":0},)"
                   R"({"name":"b","datatype":"UNKNOWN","bitlength":16,"flags":0}],"outputs":[],"parameters":[)"
                   R"({"name":"p","datatype":"UNKNOWN","bitlength":8,"flags":0}]}]}})"});
  // Bitlength is passed through as given: 32 bits here, for four UINT8 elements. Flags print in
  // decimal, so 0x01 | 0x40 shows as 65.
  cases.push_back({"array of 4 UINT8 and host flag bits",
                   device("d", {slot("s", {sig("arr", VX_DTYPE_UINT8, 32, 0x01 | 0x40)}, {}, {})}),
                   R"({"device":{"name":"d","slots":[{"name":"s","inputs":[)"
                   R"({"name":"arr","datatype":"UINT8","bitlength":32,"flags":65}],"outputs":[],"parameters":[]}]}})"});
  // Tests the upper end of each field: 65535 is the uint16_t maximum, and 0xFFFFFFFF prints
  // unsigned as 4294967295. The written parameter shows 130, which is 0x02 plus the WRITTEN bit
  // 0x80.
  cases.push_back({"written parameter and the largest numbers",
                   device("d", {slot("s", {}, {sig("o", VX_DTYPE_REAL32, 65535, 0xFFFFFFFFu)},
                                     {par("w", VX_DTYPE_UINT16, 16, VX_PARAM_FLAG_WRITTEN | 0x02),
                                      par("n", VX_DTYPE_INT32, 32)})}),
                   R"({"device":{"name":"d","slots":[{"name":"s","inputs":[],"outputs":[)"
                   R"({"name":"o","datatype":"REAL32","bitlength":65535,"flags":4294967295}],"parameters":[)"
                   R"({"name":"w","datatype":"UINT16","bitlength":16,"flags":130},)"
                   R"({"name":"n","datatype":"INT32","bitlength":32,"flags":0}]}]}})"});
  // A default-constructed vx_signal_t and a zero parameter both render with name "", datatype INT8
  // (code 0), bitlength 0 and flags 0. The configured slot after the unnamed one keeps its place.
  cases.push_back({"entries the host never configured have empty names",
                   device("d", {slot(std::nullopt, {vx_signal_t{}}, {vx_signal_t{}}, {par(std::nullopt, 0, 0)}),
                                slot("b", {}, {}, {})}),
                   R"({"device":{"name":"d","slots":[{"name":"","inputs":[)"
                   R"({"name":"","datatype":"INT8","bitlength":0,"flags":0}],"outputs":[)"
                   R"({"name":"","datatype":"INT8","bitlength":0,"flags":0}],"parameters":[)"
                   R"({"name":"","datatype":"INT8","bitlength":0,"flags":0}]},)"
                   R"({"name":"b","inputs":[],"outputs":[],"parameters":[]}]}})"});
  // Covers each datatype name once, and slots appear in the order of the vector.
  cases.push_back({"every data type, two slots in index order",
                   device("all", {slot("s0",
                                       {sig("i8", VX_DTYPE_INT8, 8), sig("u8", VX_DTYPE_UINT8, 8),
                                        sig("i16", VX_DTYPE_INT16, 16), sig("u16", VX_DTYPE_UINT16, 16)},
                                       {sig("i32", VX_DTYPE_INT32, 32), sig("u32", VX_DTYPE_UINT32, 32)}, {}),
                                  slot("s1", {}, {}, {par("r", VX_DTYPE_REAL32, 32)})}),
                   R"({"device":{"name":"all","slots":[{"name":"s0","inputs":[)"
                   R"({"name":"i8","datatype":"INT8","bitlength":8,"flags":0},)"
                   R"({"name":"u8","datatype":"UINT8","bitlength":8,"flags":0},)"
                   R"({"name":"i16","datatype":"INT16","bitlength":16,"flags":0},)"
                   R"({"name":"u16","datatype":"UINT16","bitlength":16,"flags":0}],"outputs":[)"
                   R"({"name":"i32","datatype":"INT32","bitlength":32,"flags":0},)"
                   R"({"name":"u32","datatype":"UINT32","bitlength":32,"flags":0}],"parameters":[]},)"
                   R"({"name":"s1","inputs":[],"outputs":[],"parameters":[)"
                   R"({"name":"r","datatype":"REAL32","bitlength":32,"flags":0}]}]}})"});
  cases.push_back({"names are escaped", device("a\"b", {slot("c\\d", {sig("e\nf", 0, 8)}, {}, {})}),
                   R"({"device":{"name":"a\"b","slots":[{"name":"c\\d","inputs":[)"
                   R"({"name":"e\u000af","datatype":"INT8","bitlength":8,"flags":0}],"outputs":[],"parameters":[]}]}})"});
  return cases;
}

// A null device pointer renders an empty JSON object, not a document with an empty device.
TEST(ModelJson, NoDeviceIsAnEmptyObject) { EXPECT_EQ(vx_model_json_render(nullptr), "{}"); }

// Each case is checked two ways: as exact text, and by nlohmann::json accepting it. A wrong
// expectation string therefore cannot hide malformed output.
TEST(ModelJson, DocumentsForEachShape) {
  for (const DocumentCase& c : document_cases()) {
    const std::string doc = vx_model_json_render(&c.device);
    EXPECT_EQ(doc, c.expected) << c.what;
    EXPECT_TRUE(nlohmann::json::accept(doc)) << c.what;
  }
}

TEST(ModelJson, WrittenFlagFollowsTheStoredFlags) {
  vx_device_t d = device("d", {slot("s", {}, {}, {par("p", VX_DTYPE_UINT16, 16, 0x02)})});
  // The lambda renders again on each call, so each result shows the flags stored at that moment.
  auto flags_of = [&] { return nlohmann::json::parse(vx_model_json_render(&d))["device"]["slots"][0]["parameters"][0]["flags"]; };
  EXPECT_EQ(flags_of(), 2u);
  // flags supports fetch_or and fetch_and, so the bit is changed in place on the stored parameter
  // without rebuilding the device.
  d.slots[0].params[0].flags.fetch_or(VX_PARAM_FLAG_WRITTEN);
  EXPECT_EQ(flags_of(), 130u);
  d.slots[0].params[0].flags.fetch_and(~VX_PARAM_FLAG_WRITTEN);
  EXPECT_EQ(flags_of(), 2u);
}

// Holds one name and the two forms it must take, so both the escaper and the round trip through a
// parser are checked.
struct EscapeCase {
  std::string name;
  std::string escaped;  // the text between the quotes
  std::string parsed;   // what a JSON parser reads back
};

TEST(ModelJson, EscapedNamesParseBackToTheOriginal) {
  const std::vector<EscapeCase> cases = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"tab\there", "tab\\u0009here", "tab\there"},
      {std::string("nul\0byte", 8), "nul\\u0000byte", std::string("nul\0byte", 8)},
      {"\x01\x1f\r\n", "\\u0001\\u001f\\u000d\\u000a", "\x01\x1f\r\n"},
      {"del\x7f ok", "del\x7f ok", "del\x7f ok"},
      {"slash / stays", "slash / stays", "slash / stays"},
      {"Grüße €𝄞", "Grüße €𝄞", "Grüße €𝄞"},
      // Bytes that are not UTF-8 cannot appear in a JSON text: replaced.
      {"bad\xff", "bad\\ufffd", "bad\xef\xbf\xbd"},
      {"cut\xe2\x82", "cut\\ufffd\\ufffd", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\\ufffd\\ufffd", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\\ufffd\\ufffd\\ufffd", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"too big\xf4\x90\x80\x80", "too big\\ufffd\\ufffd\\ufffd\\ufffd",
       "too big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const EscapeCase& c : cases) {
    std::string out;
    // out starts empty, so after the append it holds exactly the escaped text.
    vx_json_escape_append(out, c.name);
    EXPECT_EQ(out, c.escaped) << c.escaped;

    // The same name in every place of the document.
    vx_device_t d = device(c.name, {slot(c.name, {sig(c.name, 0, 8)}, {sig(c.name, 1, 8)}, {par(c.name, 2, 16)})});
    const std::string doc = vx_model_json_render(&d);
    // ASSERT rather than EXPECT, because nlohmann::json::parse throws on invalid text and would
    // end the test with an exception instead of a message.
    ASSERT_TRUE(nlohmann::json::accept(doc)) << doc;
    const auto j = nlohmann::json::parse(doc);
    const auto& s = j["device"]["slots"][0];
    // Pointers into the parsed tree let one check cover all five places where the name appears.
    for (const auto* name : {&j["device"]["name"], &s["name"], &s["inputs"][0]["name"], &s["outputs"][0]["name"],
                             &s["parameters"][0]["name"]}) {
      EXPECT_EQ(name->get<std::string>(), c.parsed) << c.escaped;
    }
  }
}

}  // namespace
