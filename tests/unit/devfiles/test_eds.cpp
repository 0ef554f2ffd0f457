// The EDS of a few device models, read back with the scanner's EDS reader
// (identity, parameters with their defaults, assemblies and their members,
// connections with their paths and sizes) and with Python's configparser
// plus the format's structural rules (eds_check.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "eips_eds.h"
#include "devfiles/devfiles.h"
#include "model/vx_model.h"

#ifndef EDS_CHECK_SCRIPT
#error "EDS_CHECK_SCRIPT must name eds_check.py"
#endif

namespace {

namespace eds = vexa::eips::eds;
using Bytes = std::vector<uint8_t>;
using vexa::devfiles::Date;
using vexa::devfiles::eds_file;

// A fixed date keeps the output reproducible; it reads back as CreateDate "03-07-2026" and
// CreateTime "09:05:04".
const Date kDate{2026, 3, 7, 9, 5, 4};

// Every signal is named "s"; only type, width and frame offset matter to these tests.
vx_signal_t signal(int32_t type, uint16_t bits, uint16_t offset) {
  vx_signal_t s;
  s.name = "s";
  s.datatype = type;
  s.bitlength = bits;
  s.frame_offset = offset;
  return s;
}

// The default is raw bytes in the device's layout; param_image copies it only when its length
// equals the parameter's byte size, so a shorter vector models a wrong-size default.
vx_param_t param(std::string name, int32_t type, uint16_t bits, uint16_t offset, Bytes def) {
  vx_param_t p;
  p.name = std::move(name);
  p.datatype = type;
  p.bitlength = bits;
  p.frame_offset = offset;
  p.default_value = std::move(def);
  return p;
}

// The n_ counts are taken from the vectors' sizes, so they always agree with the contents, while
// the bit lengths are passed separately and must match the signals the caller lists.
vx_slot_t slot(std::vector<vx_signal_t> in, std::vector<vx_signal_t> out, std::vector<vx_param_t> params,
               uint16_t in_bits, uint16_t out_bits) {
  vx_slot_t s;
  s.name = "slot";
  s.n_inputs = static_cast<uint16_t>(in.size());
  s.inputs = std::move(in);
  s.input_bitlength = in_bits;
  s.n_outputs = static_cast<uint16_t>(out.size());
  s.outputs = std::move(out);
  s.output_bitlength = out_bits;
  s.n_params = static_cast<uint16_t>(params.size());
  s.params = std::move(params);
  return s;
}

// Always EtherNet/IP with serial "1"; only the name and slots vary between tests.
vx_device_t device(std::string name, std::vector<vx_slot_t> slots) {
  vx_device_t d;
  d.name = std::move(name);
  d.serial_number = "1";
  d.bustype = VX_BUSTYPE_ETHERNETIP;
  d.n_slots = static_cast<uint16_t>(slots.size());
  d.slots = std::move(slots);
  return d;
}

// Fixed identity and assembly ids 150 to 153; only the input assembly id and default RPI vary,
// which the wide-id case (300) and the RPI-clamping case (500) use.
vx_ethernetip_config_t config(uint16_t input = 100, uint32_t rpi = 10000) {
  vx_ethernetip_config_t c;
  c.vendor_id = 1234;
  c.device_type = 0x2B;
  c.product_code = 42;
  c.major_revision = 1;
  c.minor_revision = 2;
  c.min_interval = 2000;
  c.default_interval = rpi;
  c.input_assembly_id = input;
  c.output_assembly_id = 150;
  c.config_assembly_id = 151;
  c.input_only_assembly_id = 152;
  c.listen_only_assembly_id = 153;
  return c;
}

// The shape of examples/ethernetip.json: inputs UINT16, REAL32, UINT8 (7
// bytes), outputs UINT16, UINT8 (3 bytes), parameters REAL32 60.0 and
// UINT8 4.
vx_device_t example() {
  // Input bits total 16 + 40 = 56 (7 bytes), output 16 + 8 = 24 (3 bytes), and parameters 32 + 8
  // (5 bytes), giving the sizes expected later for assemblies 100, 150 and 151.
  return device("vexa EIP IO",
                {slot({signal(VX_DTYPE_UINT16, 16, 0)}, {signal(VX_DTYPE_UINT16, 16, 0)}, {}, 16, 16),
                 slot({signal(VX_DTYPE_REAL32, 32, 2), signal(VX_DTYPE_UINT8, 8, 6)}, {signal(VX_DTYPE_UINT8, 8, 2)},
                      {param("Capacity kg", VX_DTYPE_REAL32, 32, 0, {0x00, 0x00, 0x70, 0x42}),
                       param("Averaging", VX_DTYPE_UINT8, 8, 4, {4})},
                      40, 8)});
}

// configparser and the structural rules; empty when all hold.
std::string python_check(const std::string& text) {
  // mkstemp replaces the Xs in place, so the array must be writable; the resulting name is both
  // passed to the script and unlinked afterwards.
  char path[] = "/tmp/vexa-eds-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot make a temporary file";
  // A short write counts as failure, so the script never checks a truncated file.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return "cannot write the temporary file";
  // stderr is merged into the pipe, so the script's messages become the returned text and show in
  // the failing EXPECT.
  const std::string command = std::string("/usr/bin/python3 ") + EDS_CHECK_SCRIPT + " " + path + " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run python3";
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int status = ::pclose(p);
  ::unlink(path);
  // A nonzero status with no output still yields non-empty text, so the caller's comparison with
  // "" fails instead of passing.
  if (status != 0 && out.empty()) out = "eds_check.py failed with status " + std::to_string(status);
  return status == 0 ? std::string() : out;
}

// A failed read records a test failure with the error and the whole text, then returns an empty
// Eds so later checks fail on their own instead of dereferencing an empty result.
eds::Eds read_back(const std::string& text) {
  auto r = eds::read(text);
  EXPECT_TRUE(r) << r.error << "\n" << text;
  return r ? *r.value : eds::Eds{};
}

// The parameter image's data part as activation fills it, built here from
// the model: each parameter's default when it has exactly its size.
Bytes param_image(const vx_device_t& d) {
  // Each parameter takes whole bytes, (bits + 7) / 8, so 48 bits take 6 and 8 bits take 1; the
  // image size is the sum, and defaults land at their frame offsets.
  size_t size = 0;
  for (const auto& s : d.slots)
    for (const auto& p : s.params) size += (p.bitlength + 7) / 8;
  Bytes image(size, 0);
  for (const auto& s : d.slots)
    for (const auto& p : s.params) {
      const size_t n = (p.bitlength + 7) / 8;
      // A default of any other length is skipped and its bytes stay zero, as for "wrong size" (two
      // bytes for an INT32) in ParameterTypesArraysAndDefaults.
      if (p.default_value.size() == n) std::copy(p.default_value.begin(), p.default_value.end(), image.begin() + p.frame_offset);
    }
  return image;
}

// The configuration assembly's members laid side by side, each referenced
// parameter contributing its default's bytes: must give the device's
// parameter image, byte for byte.
void expect_config_members_give_the_image(const eds::Eds& e, const eds::Assembly& config, const Bytes& image) {
  Bytes built;
  for (const eds::Member& m : config.members) {
    // The comparison is byte-wise, so a member that is not a whole number of bytes stops the
    // helper at once.
    ASSERT_EQ(m.bits % 8, 0u);
    if (m.reference.empty()) {
      // A gap: the bytes activation leaves at zero.
      built.insert(built.end(), m.bits / 8, 0);
      continue;
    }
    // A reference must start with "Param"; substr(5) drops that prefix and stoul reads the number,
    // so "Param3" looks up parameter 3.
    ASSERT_EQ(m.reference.rfind("Param", 0), 0u) << m.reference;
    const eds::Param* p = e.param(static_cast<unsigned>(std::stoul(m.reference.substr(5))));
    ASSERT_NE(p, nullptr);
    // The member's width must equal its parameter's data size in bits, or the laid-out bytes would
    // shift.
    EXPECT_EQ(p->data_size * 8u, m.bits) << p->name;
    const auto bytes = eds::default_bytes(*p);
    ASSERT_TRUE(bytes) << p->name;
    built.insert(built.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(built, image);
  EXPECT_EQ(config.size, image.size());
}

// Linear search by instance; null when absent, which callers assert against before dereferencing.
const eds::Assembly* by_instance(const eds::Eds& e, uint32_t instance) {
  for (const eds::Assembly& a : e.assemblies)
    if (a.instance == instance) return &a;
  return nullptr;
}

// The sum is compared with 8 times the assembly size to show the members fill it exactly.
uint32_t member_bits(const eds::Assembly& a) {
  uint32_t sum = 0;
  for (const auto& m : a.members) sum += m.bits;
  return sum;
}

// The full example: python_check for syntax and structure, then every identity field, parameter,
// assembly and connection read back and compared with the model and config().
TEST(Eds, TheExampleDeviceReadsBackAsTheModel) {
  const vx_device_t d = example();
  const auto file = eds_file(d, config(), kDate);
  EXPECT_EQ(file.name, "device.eds");
  EXPECT_EQ(python_check(file.text), "");
  const eds::Eds e = read_back(file.text);

  EXPECT_EQ(e.device.vendor_id, 1234);
  // The vendor name expected is "Vendor " followed by the vendor id.
  EXPECT_EQ(e.device.vendor_name, "Vendor 1234");
  EXPECT_EQ(e.device.device_type, 0x2B);
  EXPECT_EQ(e.device.product_code, 42);
  EXPECT_EQ(e.device.major_revision, 1);
  EXPECT_EQ(e.device.minor_revision, 2);
  EXPECT_EQ(e.device.product_name, "vexa EIP IO");
  EXPECT_EQ(e.device.catalog, "vexa EIP IO");
  // CreateDate is month-day-year: kDate's month 3 and day 7 give "03-07-2026".
  EXPECT_EQ(e.document.find("File", "CreateDate")->fields[0].text, "03-07-2026");
  EXPECT_EQ(e.document.find("File", "CreateTime")->fields[0].text, "09:05:04");
  EXPECT_EQ(e.document.find("File", "DescText")->fields[0].text, "vexa EIP IO EtherNet/IP device");
  EXPECT_EQ(e.document.find("Device Classification", "Class1")->fields[0].text, "EtherNetIP");
  EXPECT_EQ(e.max_io_connections, 16u);
  EXPECT_EQ(e.max_msg_connections, 16u);

  // The RPI, then the parameters.
  ASSERT_EQ(e.params.size(), 3u);
  // The RPI comes first as parameter 1, and the model's parameters follow from number 2 in slot
  // order.
  const eds::Param& rpi = e.params[0];
  EXPECT_EQ(rpi.number, 1u);
  EXPECT_EQ(rpi.name, "RPI");
  EXPECT_EQ(rpi.units, "microsecond");
  EXPECT_EQ(rpi.data_type, 0xC8);
  EXPECT_EQ(rpi.data_size, 4);
  // The RPI's range is 1000 to 10000000 microseconds; its default of 10000 comes from config()'s
  // rpi argument.
  EXPECT_EQ(rpi.min, 1000.0);
  EXPECT_EQ(rpi.max, 10000000.0);
  EXPECT_EQ(rpi.default_value, 10000.0);
  EXPECT_EQ(e.params[1].name, "Capacity kg");
  EXPECT_EQ(e.params[1].data_type, 0xCA);
  EXPECT_EQ(e.params[1].default_value, 60.0);
  EXPECT_EQ(e.params[2].name, "Averaging");
  EXPECT_EQ(e.params[2].data_type, 0xC6);
  EXPECT_EQ(e.params[2].min, 0.0);
  EXPECT_EQ(e.params[2].max, 255.0);
  EXPECT_EQ(e.params[2].default_value, 4.0);

  // Assemblies: id, size, member layout.
  struct Expected {
    uint32_t id;
    const char* name;
    uint32_t size;
    std::vector<uint32_t> member_bits;
  };
  // The heartbeat assemblies 152 and 153 are listed with size 0 and no members.
  const Expected assemblies[] = {{100, "Input", 7, {16, 32, 8}},
                                 {150, "Output", 3, {16, 8}},
                                 {151, "Configuration", 5, {32, 8}},
                                 {152, "Input Only Heartbeat", 0, {}},
                                 {153, "Listen Only Heartbeat", 0, {}}};
  ASSERT_EQ(e.assemblies.size(), std::size(assemblies));
  for (const Expected& x : assemblies) {
    const eds::Assembly* a = by_instance(e, x.id);
    ASSERT_NE(a, nullptr) << x.id;
    EXPECT_EQ(a->number, x.id);
    EXPECT_EQ(a->name, x.name);
    EXPECT_EQ(a->size, x.size);
    std::vector<uint32_t> bits;
    for (const auto& m : a->members) bits.push_back(m.bits);
    EXPECT_EQ(bits, x.member_bits) << x.name;
  }
  // The configuration assembly's members must reproduce the defaults exactly as the parameter
  // image lays them out.
  expect_config_members_give_the_image(e, *by_instance(e, 151), param_image(d));

  // Connections: exclusive owner, input only, listen only.
  ASSERT_EQ(e.connections.size(), 3u);
  struct Conn {
    const char* name;
    uint32_t trigger;
    uint32_t params;
    std::vector<uint32_t> points;
    uint32_t ot, to;
    std::optional<unsigned> config_data;
  };
  // The trigger and parameter words are compared as written; O-to-T carries 3 bytes (the output
  // assembly) only on the exclusive owner, T-to-O 7 bytes (the input), and only Listen Only lacks
  // configuration data.
  const Conn conns[] = {{"Exclusive Owner", 0x04010002, 0xFF640405, {150, 100}, 3, 7, 151},
                        {"Input Only", 0x02010002, 0xFF640305, {152, 100}, 0, 7, 151},
                        {"Listen Only", 0x01010002, 0xFF240305, {153, 100}, 0, 7, std::nullopt}};
  for (size_t i = 0; i < std::size(conns); ++i) {
    const eds::Connection& c = e.connections[i];
    SCOPED_TRACE(conns[i].name);
    EXPECT_EQ(c.number, i + 1);
    EXPECT_EQ(c.name, conns[i].name);
    EXPECT_EQ(c.trigger_transport, conns[i].trigger);
    EXPECT_EQ(c.parameters, conns[i].params);
    EXPECT_EQ(c.class_id, 4u);
    // All three connections name class 4 and instance 151 in their own fields.
    EXPECT_EQ(c.instance, 151u);
    EXPECT_EQ(c.points, conns[i].points);
    EXPECT_EQ(c.ot.rpi_us, 10000u);
    EXPECT_EQ(c.to.rpi_us, 10000u);
    EXPECT_EQ(c.ot.data_size, conns[i].ot);
    EXPECT_EQ(c.to.data_size, conns[i].to);
    EXPECT_EQ(c.config2.format_assembly, conns[i].config_data);
    EXPECT_FALSE(c.config1.format_assembly);
  }
  // path_bytes turns the space-separated hex text into bytes, so the exclusive owner's whole path
  // is compared byte for byte.
  EXPECT_EQ(eds::path_bytes("20 04 24 97 2C 96 2C 64"), e.connections[0].path);
}

// The assemblies and connections of devices with parts missing, and ids
// above 255.
TEST(Eds, DevicesWithoutOutputsInputsOrParametersAndWideIds) {
  // Each case lists the connection names expected in order, each assembly's id and size, and the
  // exclusive owner's points, which stay empty when there is none.
  struct Case {
    const char* what;
    vx_device_t device;
    vx_ethernetip_config_t config;
    std::vector<std::string> connections;
    std::vector<std::pair<uint32_t, uint32_t>> assemblies;  // id, size
    std::vector<uint32_t> eo_points;
  };
  // Two bytes for 16 bits, so this default is copied into the image and must appear in the
  // configuration assembly.
  const vx_param_t p16 = param("p", VX_DTYPE_UINT16, 16, 0, {0x34, 0x12});
  // No outputs drops Exclusive Owner; no inputs leaves only Exclusive Owner and drops the
  // heartbeat assemblies; no parameters gives a configuration assembly of size 0; an input id of
  // 300 appears as 300 & 0xFF = 44.
  const Case cases[] = {
      {"no outputs", device("in", {slot({signal(VX_DTYPE_UINT32, 32, 0)}, {}, {p16}, 32, 0)}), config(),
       {"Input Only", "Listen Only"}, {{100, 4}, {150, 0}, {151, 2}, {152, 0}, {153, 0}}, {}},
      {"no inputs", device("out", {slot({}, {signal(VX_DTYPE_INT16, 16, 0)}, {p16}, 0, 16)}), config(),
       {"Exclusive Owner"}, {{100, 0}, {150, 2}, {151, 2}}, {150, 100}},
      {"no parameters", device("np", {slot({signal(VX_DTYPE_UINT8, 8, 0)}, {signal(VX_DTYPE_UINT8, 8, 0)}, {}, 8, 8)}),
       config(), {"Exclusive Owner", "Input Only", "Listen Only"},
       {{100, 1}, {150, 1}, {151, 0}, {152, 0}, {153, 0}}, {150, 100}},
      {"input id 300 used as 44",
       device("wide", {slot({signal(VX_DTYPE_UINT16, 16, 0)}, {signal(VX_DTYPE_UINT8, 8, 0)}, {}, 16, 8)}),
       config(300), {"Exclusive Owner", "Input Only", "Listen Only"},
       {{44, 2}, {150, 1}, {151, 0}, {152, 0}, {153, 0}}, {150, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = eds_file(c.device, c.config, kDate);
    EXPECT_EQ(python_check(file.text), "");
    const eds::Eds e = read_back(file.text);
    std::vector<std::string> names;
    for (const auto& conn : e.connections) names.push_back(conn.name);
    EXPECT_EQ(names, c.connections);
    ASSERT_EQ(e.assemblies.size(), c.assemblies.size());
    for (const auto& [id, size] : c.assemblies) {
      const eds::Assembly* a = by_instance(e, id);
      ASSERT_NE(a, nullptr) << id;
      EXPECT_EQ(a->number, id);
      EXPECT_EQ(a->size, size) << id;
      // The members must cover each assembly exactly, e.g. 32 bits for the 4-byte input of the "no
      // outputs" case.
      EXPECT_EQ(member_bits(*a), size * 8) << id;
    }
    const bool params = !c.device.slots[0].params.empty();
    for (const auto& conn : e.connections) {
      SCOPED_TRACE(conn.name);
      // Only the low byte of the configured input id is used, so 300 is looked up as 44.
      const uint32_t input = c.config.input_assembly_id & 0xFF;
      EXPECT_EQ(conn.points.back(), input);
      EXPECT_EQ(conn.to.data_size, by_instance(e, input)->size);
      // Configuration data only where there is some, never on listen only.
      EXPECT_EQ(conn.config2.format_assembly.has_value(), params && conn.name != "Listen Only");
      if (conn.name == "Exclusive Owner") {
        EXPECT_EQ(conn.points, c.eo_points);
      }
    }
    // Only then is there a configuration image to compare.
    if (params) expect_config_members_give_the_image(e, *by_instance(e, 151), param_image(c.device));
  }
}

// Arrays become one ParamN per element; each type's range and its default
// as the device starts with it (a default of the wrong size leaves zeros).
TEST(Eds, ParameterTypesArraysAndDefaults) {
  // The 48-bit UINT16 "arr" splits into three 2-byte entries, the 16 bits of type 99 become two
  // one-byte UINT8 entries, and the two-byte INT32 default reads back as 0.
  const vx_device_t d = device(
      "types", {slot({signal(VX_DTYPE_UINT8, 8, 0)}, {}, 
                     {param("arr", VX_DTYPE_UINT16, 48, 0, {1, 0, 2, 0, 0xFF, 0xFF}),
                      param("real", VX_DTYPE_REAL32, 32, 6, {0x00, 0x00, 0xC0, 0xBF}),
                      param("tiny", VX_DTYPE_REAL32, 32, 10, {0x01, 0x00, 0x00, 0x00}),
                      param("neg", VX_DTYPE_INT8, 8, 14, {0xFB}),
                      param("wrong size", VX_DTYPE_INT32, 32, 15, {1, 2}),
                      param("unknown", 99, 16, 19, {7, 8}),
                      param("i16", VX_DTYPE_INT16, 16, 21, {0x00, 0x80}),
                      param("u32", VX_DTYPE_UINT32, 32, 23, {0xFF, 0xFF, 0xFF, 0xFF})},
                     8, 0)});
  // An RPI of 500 lies below the RPI parameter's minimum of 1000, so the default is expected at
  // 1000.
  const auto file = eds_file(d, config(100, 500), kDate);  // an RPI below the stack's least
  EXPECT_EQ(python_check(file.text), "");
  const eds::Eds e = read_back(file.text);
  EXPECT_EQ(e.params[0].default_value, 1000.0) << "the RPI's default is clamped into the range";

  struct Expected {
    const char* name;
    uint8_t type;
    uint16_t size;
    double min, max, def;
  };
  // The largest finite float, which bounds the REAL parameters' range.
  const double fmax = 3.4028234663852886e38;
  const Expected expected[] = {
      {"arr[0]", 0xC7, 2, 0, 65535, 1},        {"arr[1]", 0xC7, 2, 0, 65535, 2},
      {"arr[2]", 0xC7, 2, 0, 65535, 65535},    {"real", 0xCA, 4, -fmax, fmax, -1.5},
      {"tiny", 0xCA, 4, -fmax, fmax, 1.40129846e-45}, {"neg", 0xC2, 1, -128, 127, -5},
      {"wrong size", 0xC4, 4, -2147483648.0, 2147483647.0, 0},
      {"unknown[0]", 0xC6, 1, 0, 255, 7},      {"unknown[1]", 0xC6, 1, 0, 255, 8},
      {"i16", 0xC3, 2, -32768, 32767, -32768}, {"u32", 0xC8, 4, 0, 4294967295.0, 4294967295.0},
  };
  // One more than the expected rows, for the RPI parameter in front.
  ASSERT_EQ(e.params.size(), std::size(expected) + 1);
  for (size_t i = 0; i < std::size(expected); ++i) {
    const eds::Param& p = e.params[i + 1];
    const Expected& x = expected[i];
    SCOPED_TRACE(x.name);
    EXPECT_EQ(p.number, i + 2);
    EXPECT_EQ(p.name, x.name);
    EXPECT_EQ(p.data_type, x.type);
    EXPECT_EQ(p.data_size, x.size);
    ASSERT_TRUE(p.min && p.max && p.default_value);
    // REAL limits are compared in float precision, since the decimal text need not reproduce the
    // exact double.
    if (x.type == 0xCA) {
      EXPECT_EQ(static_cast<float>(*p.min), static_cast<float>(x.min));
      EXPECT_EQ(static_cast<float>(*p.max), static_cast<float>(x.max));
    } else {
      EXPECT_EQ(*p.min, x.min);
      EXPECT_EQ(*p.max, x.max);
    }
    if (x.type == 0xCA) {
      // Even the "tiny" default, the smallest positive subnormal float, must survive writing and
      // reading.
      EXPECT_EQ(static_cast<float>(*p.default_value), static_cast<float>(x.def)) << "a REAL default round-trips";
    } else {
      EXPECT_EQ(*p.default_value, x.def);
    }
  }
  expect_config_members_give_the_image(e, *by_instance(e, 151), param_image(d));
}

// Names with quotes, backslashes, control characters, bytes above 0x7E,
// and the format's own delimiters give a valid file that reads back to the
// same name (the product name as the Identity sends it: 32 bytes).
TEST(Eds, AnyNameGivesAValidFile) {
  // The names cover quotes, escapes, control and high bytes, the delimiters ; $ = [ ] #, a
  // 44-character name past the 32-byte product-name limit, and the empty name.
  const std::string names[] = {
      "say \"hi\"",          "back\\slash\\",      std::string("ctl\x01\t\n\r\x7F", 9), "caf\xC3\xA9 \xE2\x82\xAC",
      "semi; colon",         "$ dollar $",         "a = b, c",                          "[section]",
      "# hash ; start",      "x\\x41\\\"",          std::string(40, 'N') + "tail",      "",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    vx_device_t d = example();
    d.name = name;
    // The parameters carry the same name untruncated, unlike the product name.
    d.slots[1].params[0].name = name;
    d.slots[1].params[1].name = "p " + name;
    const auto file = eds_file(d, config(), kDate);
    EXPECT_EQ(python_check(file.text), "");
    const eds::Eds e = read_back(file.text);
    // ProdName and Catalog hold at most 32 bytes, so 40 Ns plus "tail" reads back as 32 Ns, while
    // DescText keeps the whole name.
    const std::string sent = name.substr(0, std::min<size_t>(name.size(), 32));
    EXPECT_EQ(e.device.product_name, sent);
    EXPECT_EQ(e.device.catalog, sent);
    EXPECT_EQ(e.document.find("File", "DescText")->fields[0].text, name + " EtherNet/IP device");
    ASSERT_EQ(e.params.size(), 3u);
    EXPECT_EQ(e.params[1].name, name);
    EXPECT_EQ(e.params[2].name, "p " + name);
    EXPECT_EQ(e.connections.size(), 3u);
  }
}

// The same model and date give identical text, and changing only the day changes it, so the date
// reaches the output.
TEST(Eds, OutputIsDeterministicForTheSameInputAndDate) {
  const vx_device_t d = example();
  EXPECT_EQ(eds_file(d, config(), kDate).text, eds_file(d, config(), kDate).text);
  EXPECT_NE(eds_file(d, config(), kDate).text, eds_file(d, config(), Date{2026, 3, 8, 9, 5, 4}).text);
}

// The reader on text the generator never writes: comments, entries over
// several lines, adjacent strings, escapes, and refusals with their line.
TEST(EdsReader, CommentsContinuationsAndErrors) {
  // "$" comments run to the end of the line, an entry may continue over lines with a comment
  // inside, several entries may share a line, adjacent strings join, and hex and octal escapes
  // both apply; a "$" inside quotes is kept.
  const std::string good =
      "$ a comment\n"
      "[Device] $ trailing\n"
      "VendCode = 0x10; ProdType = 12;\n"
      "ProdCode =\n 7 $ inside\n;\n"
      "MajRev = 2; MinRev = 3;\n"
      "ProdName = \"a\" \"b\\x41\\101\\n\\\"$\";\n";
  auto r = eds::read(good);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->device.vendor_id, 16);
  EXPECT_EQ(r->device.device_type, 12);
  EXPECT_EQ(r->device.product_code, 7);
  EXPECT_EQ(r->device.product_name, "abAA\n\"$");

  // Connections as other EDS files write them: a size from a parameter, a
  // numeric RPI, a size given beside its assembly, members referencing an
  // assembly.
  const std::string conns =
      "[Device]\nVendCode = 1; ProdType = 0; ProdCode = 1; MajRev = 1; MinRev = 1; ProdName = \"x\";\n"
      "[Params]\n"
      "Param1 = 0, 6, \"20 04 24 64 30 03\", 0x0010, 0xC7, 2, \"Size\", \"\", \"\", 0, 64, 12,\n"
      "  1, 1, 1, 0, , , , , 0;\n"
      "[Assembly]\n"
      "Assem5 = \"In\", \"20 04 25 00 2C 01 30 03\", 8, 0x0000, , , 64, ; $ 16-bit instance\n"
      "Assem6 = \"All\", , , , , , 64, Assem5;\n"
      "[Connection Manager]\n"
      "Connection2 = 0x04010002, 0x44640405, 20000, Param1, , 5000, 4, Assem5,\n"
      "  , , , , \"B\", \"\", \"20 04 24 01 2C 02 2C 03\";\n"
      "Connection1 = 0x02010002, 0x44640305, , 0, , , , Assem5, , , , , \"A\", \"\", \"20 04 24 07 2C 08 2C 05\";\n";
  // Connection2 comes first in the text but the connections read back by number, "A" first;
  // Connection2's O-to-T size 12 comes from Param1, and Assem5's instance reads back as 300 rather
  // than its number 5.
  auto c = eds::read(conns);
  ASSERT_TRUE(c) << c.error;
  ASSERT_EQ(c->assemblies.size(), 2u);
  EXPECT_EQ(c->assemblies[0].instance, 300u);
  EXPECT_EQ(c->assemblies[1].members[0].reference, "Assem5");
  ASSERT_EQ(c->connections.size(), 2u);
  EXPECT_EQ(c->connections[0].name, "A");
  EXPECT_EQ(c->connections[0].ot.rpi_us, std::nullopt);
  EXPECT_EQ(c->connections[0].to.data_size, 8u);
  EXPECT_EQ(c->connections[0].points, (std::vector<uint32_t>{8, 5}));
  EXPECT_EQ(c->connections[1].ot.rpi_us, 20000u);
  EXPECT_EQ(c->connections[1].ot.data_size, 12u);
  EXPECT_EQ(c->connections[1].to.rpi_us, 5000u);
  EXPECT_EQ(c->connections[1].to.data_size, 4u);
  EXPECT_EQ(c->connections[1].to.format_assembly, 5u);
  // References to what does not exist.
  for (const char* wrong : {"Assem9,", "Param9,"}) {
    std::string text = conns;
    text.replace(text.find("Assem5,\n"), 7, wrong);
    EXPECT_FALSE(eds::read(text)) << wrong;
  }

  struct Bad {
    const char* text;
    size_t line;
  };
  const Bad bad[] = {
      {"VendCode = 1;", 1},                                  // before any section
      {"[Device]\nVendCode = 1", 2},                         // no ';'
      {"[Device]\nVendCode = 1\n[Params]\nParam1 = 0;\n", 2},  // no ';' before the next section
      {"[Device]\n\nProdName = \"open;\n", 3},               // string not closed on its line
      {"[Device]\nVendCode = 1;\nVendCode = 2;\n", 3},       // twice
      {"[Device]\n[Device]\n", 2},                           // twice
      {"[Device\n", 1},                                      // not closed
      {"[Device]\nProdName = \"\\q\";\n", 2},                // unknown escape
      {"[Device]\nVendCode 1;\n", 2},                        // no '='
      {"[Device]\nVendCode = 0x10000; ProdType = 1; ProdCode = 1; MajRev = 1; MinRev = 1;\n", 1},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    const auto e = eds::read(b.text);
    EXPECT_FALSE(e);
    // The error text must begin with "line N:", naming the line where reading stopped.
    EXPECT_EQ(e.error.rfind("line " + std::to_string(b.line) + ":", 0), 0u) << e.error;
  }
}

}  // namespace
