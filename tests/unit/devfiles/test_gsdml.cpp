// The GSDML file from device models: parsed with libxml2 (well-formed, in
// the GSDML namespace) and checked against the model with XPath (identity,
// DAP, modules, submodules, slots, data items, records and defaults); the
// controller tool's reader of the file builds the same connection as from
// the description; the reader refuses what it cannot take.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devfiles/devfiles.h"
#include "host/tool/description_parser.h"
#include "host/tool/device_model.h"
#include "pn_device.h"
#include "pn_gsdml.h"

namespace {

using vexa::devfiles::Date;
using Bytes = std::vector<uint8_t>;

const Date kDate{2026, 12, 17, 6, 30, 0};

// ---- the model side ------------------------------------------------------------
vx_signal_t signal(const std::string& name, int32_t type, uint16_t bits, uint16_t offset) {
  // The element count of a signal follows from its bitlength and datatype. In the arrays test, 48
  // bits of INT16 give three Integer16 data items, and 12 bits of UINT8 give one Unsigned8 item
  // plus one Reserved byte.
  vx_signal_t s;
  s.name = name;
  s.datatype = type;
  s.bitlength = bits;
  s.frame_offset = offset;
  return s;
}

// default_value holds the model's bytes least significant first. The arrays test shows the file
// and the reader turning them around: {0x34, 0x12} becomes the default 4660 (0x1234) and record
// bytes {0x12, 0x34}.
vx_param_t param(const std::string& name, int32_t type, uint16_t bits, uint16_t offset, Bytes value) {
  vx_param_t p;
  p.name = name;
  p.datatype = type;
  p.bitlength = bits;
  p.frame_offset = offset;
  p.default_value = std::move(value);
  return p;
}

// in_bits and out_bits are the slot's whole exchanged frame, set apart from the signals. Bytes the
// signals leave uncovered, between them or at the end, come out as Reserved Unsigned8 items.
struct SlotSpec {
  std::string name;
  uint16_t in_bits = 0;
  uint16_t out_bits = 0;
  std::vector<vx_signal_t> inputs;
  std::vector<vx_signal_t> outputs;
  std::vector<vx_param_t> params;
};

// Each spec becomes a vx_slot_t whose n_inputs, n_outputs and n_params are taken from the vector
// sizes, so counts and vectors agree. Sizes are narrowed to uint16_t.
vx_device_t device(const std::string& name, std::vector<SlotSpec> slots) {
  vx_device_t d;
  d.name = name;
  d.bustype = VX_BUSTYPE_PROFINET;
  for (SlotSpec& s : slots) {
    vx_slot_t slot;
    slot.name = s.name;
    slot.input_bitlength = s.in_bits;
    slot.output_bitlength = s.out_bits;
    slot.n_inputs = static_cast<uint16_t>(s.inputs.size());
    slot.inputs = s.inputs;
    slot.n_outputs = static_cast<uint16_t>(s.outputs.size());
    slot.outputs = s.outputs;
    slot.n_params = static_cast<uint16_t>(s.params.size());
    slot.params = s.params;
    d.slots.push_back(std::move(slot));
  }
  d.n_slots = static_cast<uint16_t>(d.slots.size());
  return d;
}

// The fixed identity shows up in the files: vendor 0xBEEF gives "VendorBEEF" in the file name,
// "Test Station_1" gives the DNS name "test-station-1", and 'R' with 2, 5, 9 gives the software
// release "R2.5.9". slot_modules maps each model slot, by position, to an index into modules.
vx_profinet_config_t config(std::vector<vx_profinet_module_t> modules, std::vector<uint16_t> slot_modules) {
  vx_profinet_config_t c;
  c.vendor_id = 0xBEEF;
  c.device_id = 0x0102;
  c.dap_module_id = 0x1000;
  c.dap_identity_submodule_id = 0x1001;
  c.dap_interface_submodule_id = 0x1002;
  c.dap_port_1_submodule_id = 0x1003;
  c.dap_port_2_submodule_id = 0x1004;
  c.min_device_interval = 64;
  c.default_station_name = "Test Station_1";
  c.order_id = "ORDER-1";
  c.hw_revision = 3;
  c.sw_revision_prefix = 'R';
  c.sw_revision_functional_enhancement = 2;
  c.sw_revision_bug_fix = 5;
  c.sw_revision_internal_change = 9;
  c.n_modules = static_cast<uint16_t>(modules.size());
  c.modules = std::move(modules);
  c.n_slot_modules = static_cast<uint16_t>(slot_modules.size());
  c.slot_modules = std::move(slot_modules);
  return c;
}

// param_indices gives one record index per parameter of the slot, matched by position. In the
// arrays test {1, 2, 3, 4, 3, 5, 6} gives the fifth parameter the same index 3 as the third.
vx_profinet_module_t module(uint32_t id, uint32_t sub, std::vector<uint32_t> indices = {}) {
  vx_profinet_module_t m;
  m.module_id = id;
  m.submodule_id = sub;
  m.n_param_indices = static_cast<uint16_t>(indices.size());
  m.param_indices = std::move(indices);
  return m;
}

// ---- the XML side ----------------------------------------------------------------
struct DocFree {
  // Lets unique_ptr release the libxml2 document through xmlFreeDoc instead of delete.
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// A parsed file with XPath queries in the GSDML namespace (prefix "g").
class Xml {
 public:
  // NONET keeps libxml2 from fetching anything over the network. NOERROR and NOWARNING keep its
  // messages out of the test output. Text that is not well-formed leaves doc_ null, which ok()
  // reports and every query then meets as a failed evaluation.
  explicit Xml(const std::string& text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  bool ok() const { return doc_ != nullptr; }

  std::string str(const std::string& expr) const {
    xmlXPathObjectPtr r = eval("string(" + expr + ")");
    std::string out = r != nullptr && r->stringval != nullptr ? reinterpret_cast<const char*>(r->stringval) : "<none>";
    xmlXPathFreeObject(r);
    return out;
  }
  // -1 marks a failed evaluation and can never equal a real count.
  int count(const std::string& expr) const {
    xmlXPathObjectPtr r = eval("count(" + expr + ")");
    const int n = r != nullptr ? static_cast<int>(r->floatval) : -1;
    xmlXPathFreeObject(r);
    return n;
  }
  // The attribute `attr` of every node of `expr`, in document order.
  std::vector<std::string> all(const std::string& expr, const char* attr) const {
    std::vector<std::string> out;
    xmlXPathObjectPtr r = eval(expr);
    if (r != nullptr && r->nodesetval != nullptr) {
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
        xmlChar* v = xmlGetProp(r->nodesetval->nodeTab[i], reinterpret_cast<const xmlChar*>(attr));
        out.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "<none>");
        xmlFree(v);
      }
    }
    xmlXPathFreeObject(r);
    return out;
  }
  // The text a TextId stands for.
  std::string text(const std::string& id) const {
    // Looks up the Value of the primary-language Text whose TextId matches, the way names are
    // stored in the file.
    return str("//g:ExternalTextList/g:PrimaryLanguage/g:Text[@TextId='" + id + "']/@Value");
  }
  // Keeps document order, so expectations can list item names in the order the file declares them.
  std::vector<std::string> texts(const std::string& expr) const {
    std::vector<std::string> out;
    for (const std::string& id : all(expr, "TextId")) out.push_back(text(id));
    return out;
  }

 private:
  // GSDML elements live in a default namespace, and XPath 1.0 matches unprefixed names only
  // outside any namespace. So each query uses the "g" prefix bound here, and "xsi" serves the
  // schemaLocation check. A fresh context per query keeps queries independent. The caller frees
  // the returned object.
  xmlXPathObjectPtr eval(const std::string& expr) const {
    if (!doc_) return nullptr;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc_.get());
    xmlXPathRegisterNs(ctx, BAD_CAST "g", BAD_CAST "http://www.profibus.com/GSDML/2003/11/DeviceProfile");
    xmlXPathRegisterNs(ctx, BAD_CAST "xsi", BAD_CAST "http://www.w3.org/2001/XMLSchema-instance");
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    xmlXPathFreeContext(ctx);
    return r;
  }
  // Owns the parsed tree for the object's lifetime. It is null when parsing failed.
  std::unique_ptr<xmlDoc, DocFree> doc_;
};

// Absolute path from the root to the DAP item. Tests append attribute or child steps to it.
const char* const kDap = "/g:ISO15745Profile/g:ProfileBody/g:ApplicationProcess/g:DeviceAccessPointList/"
                         "g:DeviceAccessPointItem";
// The ident is compared as text, so it must be written as the file writes it: "0x" and eight hex
// digits, as in 0x00000010.
std::string module_path(const std::string& ident) {
  return "//g:ModuleList/g:ModuleItem[@ModuleIdentNumber='" + ident + "']";
}

// EXPECT rather than ASSERT lets this return an empty Description on failure. The caller's
// ASSERT_TRUE on bus then stops the test.
vexa::tool::Description example() {
  const auto parsed = vexa::tool::load_description(VEXA_EXAMPLES_DIR "/profinet.json");
  EXPECT_TRUE(parsed.description) << parsed.error.reason;
  return parsed.description.value_or(vexa::tool::Description{});
}

// std::get throws std::bad_variant_access unless the bus member holds a PROFINET config. Callers
// check bus first.
const vx_profinet_config_t& pn_of(const vexa::tool::Description& d) {
  return std::get<vx_profinet_config_t>(d.bus->member);
}

// ---- the example -----------------------------------------------------------------------

TEST(Gsdml, TheExampleDeviceIsDescribedAsTheAdapterPlugsIt) {
  const auto description = example();
  ASSERT_TRUE(description.bus);
  const vx_device_t model = vexa::tool::device_of(description);
  const auto file = vexa::devfiles::gsdml_file(model, pn_of(description), kDate);
  // The name is "GSDML-V2.4-Vendor", the vendor id in hex, the device name with spaces turned to
  // underscores, and the stamp.
  EXPECT_EQ(file.name, "GSDML-V2.4-Vendor0F2A-vexa_PN_IO-20261217.xml");
  Xml x(file.text);
  ASSERT_TRUE(x.ok()) << file.text;

  EXPECT_EQ(x.str("/g:ISO15745Profile/g:ProfileHeader/g:ISO15745Reference/g:ProfileTechnology"), "GSDML");
  EXPECT_EQ(x.str("/g:ISO15745Profile/g:ProfileHeader/g:ISO15745Reference/g:ISO15745Part"), "4");
  EXPECT_NE(x.str("/g:ISO15745Profile/@xsi:schemaLocation").find("GSDML-DeviceProfile-V2.4.xsd"),
            std::string::npos);
  EXPECT_EQ(x.str("//g:DeviceIdentity/@VendorID"), "0x0F2A");
  EXPECT_EQ(x.str("//g:DeviceIdentity/@DeviceID"), "0x0001");
  EXPECT_EQ(x.str("//g:DeviceIdentity/g:VendorName/@Value"), "Vendor 0x0F2A");

  const std::string dap = kDap;
  EXPECT_EQ(x.count(dap), 1);
  EXPECT_EQ(x.str(dap + "/@ModuleIdentNumber"), "0x00000001");
  EXPECT_EQ(x.str(dap + "/@PNIO_Version"), "V2.4");
  // Slot 0 holds the DAP, and the three plugged modules take slots 1 to 3.
  EXPECT_EQ(x.str(dap + "/@PhysicalSlots"), "0..3");
  EXPECT_EQ(x.str(dap + "/@FixedInSlots"), "0");
  EXPECT_EQ(x.str(dap + "/@MinDeviceInterval"), "32");
  // Lower-cased, with spaces turned into '-'.
  EXPECT_EQ(x.str(dap + "/@DNS_CompatibleName"), "vexa-pn-io");
  EXPECT_EQ(x.text(x.str(dap + "/g:ModuleInfo/g:Name/@TextId")), "vexa PN IO");
  EXPECT_EQ(x.str(dap + "/g:ModuleInfo/g:OrderNumber/@Value"), "VX-PN-IO-0816");
  EXPECT_EQ(x.str(dap + "/g:ModuleInfo/g:HardwareRelease/@Value"), "1");
  EXPECT_EQ(x.str(dap + "/g:ModuleInfo/g:SoftwareRelease/@Value"), "V1.0.0");
  EXPECT_EQ(x.str(dap + "/g:VirtualSubmoduleList/g:VirtualSubmoduleItem/@SubmoduleIdentNumber"), "0x00000001");
  EXPECT_EQ(x.count(dap + "/g:VirtualSubmoduleList/g:VirtualSubmoduleItem/g:IOData/*"), 0);
  // Ident numbers are written in hex and subslot numbers in decimal: 0x8000 is 32768 here and
  // 0x8001 is 32769 for the port.
  EXPECT_EQ(x.str(dap + "//g:InterfaceSubmoduleItem/@SubmoduleIdentNumber"), "0x00008000");
  EXPECT_EQ(x.str(dap + "//g:InterfaceSubmoduleItem/@SubslotNumber"), "32768");
  EXPECT_EQ(x.count(dap + "//g:InterfaceSubmoduleItem//g:TimingProperties"), 1);
  EXPECT_EQ(x.count(dap + "//g:PortSubmoduleItem"), 1) << "one port: the model does not know of a second";
  EXPECT_EQ(x.str(dap + "//g:PortSubmoduleItem/@SubmoduleIdentNumber"), "0x00008001");
  EXPECT_EQ(x.str(dap + "//g:PortSubmoduleItem/@SubslotNumber"), "32769");

  // One module per used entry, fixed in its slot.
  EXPECT_EQ(x.count("//g:ModuleList/g:ModuleItem"), 3);
  // Each module is referenced once and fixed in the slot the description plugs it into.
  EXPECT_EQ(x.all(dap + "/g:UseableModules/g:ModuleItemRef", "FixedInSlots"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(x.all("//g:ModuleList/g:ModuleItem", "ModuleIdentNumber"),
            (std::vector<std::string>{"0x00000010", "0x00000020", "0x00000030"}));
  EXPECT_EQ(x.all("//g:ModuleList/g:ModuleItem/g:VirtualSubmoduleList/g:VirtualSubmoduleItem", "SubmoduleIdentNumber"),
            (std::vector<std::string>{"0x00000011", "0x00000021", "0x00000031"}));
  // The status module has only an input, one Unsigned16 item, and no Output element at all.
  const std::string status = module_path("0x00000010");
  EXPECT_EQ(x.text(x.str(status + "/g:ModuleInfo/g:Name/@TextId")), "Status");
  EXPECT_EQ(x.all(status + "//g:IOData/g:Input/g:DataItem", "DataType"), (std::vector<std::string>{"Unsigned16"}));
  EXPECT_EQ(x.texts(status + "//g:IOData/g:Input/g:DataItem"), (std::vector<std::string>{"Status word"}));
  EXPECT_EQ(x.count(status + "//g:IOData/g:Output"), 0);
  const std::string outputs = module_path("0x00000020");
  EXPECT_EQ(x.all(outputs + "//g:IOData/g:Output/g:DataItem", "DataType"), (std::vector<std::string>{"Unsigned8"}));
  EXPECT_EQ(x.count(outputs + "//g:IOData/g:Input"), 0);
  EXPECT_EQ(x.count(outputs + "//g:RecordDataList"), 0);
  const std::string levels = module_path("0x00000030");
  // A three-element UINT8 array gives three items, named with their element index in brackets.
  EXPECT_EQ(x.all(levels + "//g:IOData/g:Input/g:DataItem", "DataType"),
            (std::vector<std::string>(3, "Unsigned8")));
  EXPECT_EQ(x.texts(levels + "//g:IOData/g:Input/g:DataItem"),
            (std::vector<std::string>{"Tank levels[0]", "Tank levels[1]", "Tank levels[2]"}));
  const std::string records = levels + "//g:RecordDataList/g:ParameterRecordDataItem";
  // Each parameter becomes its own record: Length 4 for the Integer32 and 1 for the Unsigned8.
  // Each record holds a single Ref at byte 0.
  EXPECT_EQ(x.all(records, "Index"), (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(x.all(records, "Length"), (std::vector<std::string>{"4", "1"}));
  EXPECT_EQ(x.all(records + "/g:Ref", "DataType"), (std::vector<std::string>{"Integer32", "Unsigned8"}));
  EXPECT_EQ(x.all(records + "/g:Ref", "ByteOffset"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(x.all(records + "/g:Ref", "DefaultValue"), (std::vector<std::string>{"20000", "1"}));
  EXPECT_EQ(x.texts(records + "/g:Name"), (std::vector<std::string>{"Filter time us", "Measuring range"}));

  // Every TextId has its text, and text ids are unique.
  for (const std::string& id : x.all("//*[@TextId]", "TextId")) EXPECT_NE(x.text(id), "<none>") << id;
  // "=" against a node-set is true when any node matches. So a Text is counted on the right only
  // when no earlier sibling has its TextId, and equal counts mean no id repeats.
  EXPECT_EQ(x.count("//g:Text"), x.count("//g:Text[not(@TextId = preceding-sibling::g:Text/@TextId)]"));
}

// The connect line built from the file as read back must equal the one built from the description.
// So the file carries everything the controller needs to set up the connection.
TEST(Gsdml, TheControllerToolConnectsFromTheFileAsFromTheDescription) {
  const auto description = example();
  ASSERT_TRUE(description.bus);
  const auto file = vexa::devfiles::gsdml_file(vexa::tool::device_of(description), pn_of(description), kDate);
  std::string error;
  const auto gsdml = vexa::pn::read_gsdml(file.text, &error);
  ASSERT_TRUE(gsdml) << error;
  const auto expected = vexa::pn::connect_line(description, &error);
  ASSERT_TRUE(expected) << error;
  EXPECT_EQ(vexa::pn::connect_line(*gsdml), *expected);
  EXPECT_EQ(gsdml->vendor_id, 0x0F2A);
  EXPECT_EQ(gsdml->device_id, 0x0001);
  // The INT32 20000 and the UINT8 1, as the device reads them out.
  EXPECT_EQ(gsdml->records, (std::vector<vexa::pn::GsdmlRecord>{{3, 1, 100, 4, {0x00, 0x00, 0x4E, 0x20}},
                                                                {3, 1, 101, 1, {0x01}}}));
}

// ---- other shapes ------------------------------------------------------------------------

TEST(Gsdml, FiveSlotsSharingAnEntryPlugFourAndOneModule) {
  // Each of the five slots has one 8-bit UINT8 input. The config maps all of them to module entry
  // 0.
  std::vector<SlotSpec> slots;
  for (uint16_t i = 0; i < 5; ++i) {
    slots.push_back({"s" + std::to_string(i), 8, 0, {signal("in", VX_DTYPE_UINT8, 8, i)}, {}, {}});
  }
  // The first slot's layout is the one the device reports for the entry.
  slots[1].inputs[0].name = "other";
  const auto file =
      vexa::devfiles::gsdml_file(device("five", slots), config({module(0x40, 0x41)}, {0, 0, 0, 0, 0}), kDate);
  Xml x(file.text);
  ASSERT_TRUE(x.ok());
  // The file declares slots 0 to 4 and holds a single ModuleItem for the shared entry.
  EXPECT_EQ(x.str(std::string(kDap) + "/@PhysicalSlots"), "0..4");
  EXPECT_EQ(x.count("//g:ModuleList/g:ModuleItem"), 1);
  // All plugged slots go into one space-separated FixedInSlots attribute on a single reference.
  EXPECT_EQ(x.all(std::string(kDap) + "/g:UseableModules/g:ModuleItemRef", "FixedInSlots"),
            (std::vector<std::string>{"1 2 3 4"}));
  // The one DataItem carries the first slot's signal name, not "other".
  EXPECT_EQ(x.texts("//g:ModuleItem//g:DataItem"), (std::vector<std::string>{"in"}));

  std::string error;
  const auto gsdml = vexa::pn::read_gsdml(file.text, &error);
  ASSERT_TRUE(gsdml) << error;
  // The DAP entries are slot 0 with subslots 1, 0x8000 and 0x8001. They carry dap_module_id 0x1000
  // and the identity, interface and port-1 submodule ids 0x1001 to 0x1003 from the config; the
  // port-2 id does not appear. Slots 1 to 4 each carry module 0x40 and submodule 0x41 in subslot
  // 1.
  EXPECT_EQ(vexa::pn::connect_line(*gsdml),
            "connect 0:1:0x1000:0x1001:none:0:0 0:0x8000:0x1000:0x1002:none:0:0 0:0x8001:0x1000:0x1003:none:0:0 "
            "1:1:0x40:0x41:1:1:0 2:1:0x40:0x41:1:1:0 3:1:0x40:0x41:1:1:0 4:1:0x40:0x41:1:1:0");
  EXPECT_EQ(x.str(std::string(kDap) + "/@DNS_CompatibleName"), "test-station-1");
  EXPECT_EQ(x.str(std::string(kDap) + "/g:ModuleInfo/g:SoftwareRelease/@Value"), "R2.5.9");
  EXPECT_EQ(file.name, "GSDML-V2.4-VendorBEEF-five-20261217.xml");
}

TEST(Gsdml, ArraysTypesGapsAndDefaultsInProfinetByteOrder) {
  // Traced input: v gives three Integer16 items (bytes 0 to 5), bytes 6 and 7 are Reserved, then f
  // as Float32 at 8, i as Integer8 at 12, and one Reserved at 13, making 14 bytes. Output: w as
  // Unsigned32, then "odd" as two Unsigned8, making 6 bytes.
  SlotSpec a{"mixed",
             // in: INT16[3] at 0, gap of 2, REAL32 at 8, INT8 at 12; 14 bytes exchanged (one pad at 13)
             14 * 8,
             // out: UINT32 at 0, a 12-bit UINT8 signal (one element and a byte) at 4
             6 * 8,
             {signal("v", VX_DTYPE_INT16, 48, 0), signal("f", VX_DTYPE_REAL32, 32, 8), signal("i", VX_DTYPE_INT8, 8, 12)},
             {signal("w", VX_DTYPE_UINT32, 32, 0), signal("odd", VX_DTYPE_UINT8, 12, 4)},
             {param("arr", VX_DTYPE_UINT16, 32, 0, {0x34, 0x12, 0xCD, 0xAB}),
              param("gain", VX_DTYPE_REAL32, 32, 4, {0x00, 0x00, 0xC0, 0x3F}),  // 1.5
              param("neg", VX_DTYPE_INT8, 8, 8, {0xFD}),                       // -3
              param("short", VX_DTYPE_INT32, 32, 9, {0x01}),                   // wrong size: starts as zeros
              param("twice", VX_DTYPE_UINT8, 8, 13, {0x07}),                   // same index as "neg"
              param("min", VX_DTYPE_INT32, 32, 14, {0x00, 0x00, 0x00, 0x80}),
              param("odd", VX_DTYPE_INT16, 24, 18, {0x02, 0x01, 0x99})}};
  // A slot with no data and no parameters still gets its module, with empty IOData and no
  // RecordDataList.
  SlotSpec b{"none", 0, 0, {}, {}, {}};
  // Seven indices match the seven parameters of slot "mixed" by position. The second module has
  // none.
  const auto cfg = config({module(0x50, 0x51, {1, 2, 3, 4, 3, 5, 6}), module(0x60, 0x61)}, {0, 1});
  const auto file = vexa::devfiles::gsdml_file(device("arrays", {a, b}), cfg, kDate);
  Xml x(file.text);
  ASSERT_TRUE(x.ok()) << file.text;
  const std::string mixed = module_path("0x00000050");
  EXPECT_EQ(x.all(mixed + "//g:Input/g:DataItem", "DataType"),
            (std::vector<std::string>{"Integer16", "Integer16", "Integer16", "Unsigned8", "Unsigned8", "Float32",
                                      "Integer8", "Unsigned8"}));
  EXPECT_EQ(x.texts(mixed + "//g:Input/g:DataItem"),
            (std::vector<std::string>{"v[0]", "v[1]", "v[2]", "Reserved", "Reserved", "f", "i", "Reserved"}));
  EXPECT_EQ(x.all(mixed + "//g:Output/g:DataItem", "DataType"),
            (std::vector<std::string>{"Unsigned32", "Unsigned8", "Unsigned8"}));
  const std::string records = mixed + "//g:ParameterRecordDataItem";
  // Six records, not seven: "neg" and "twice" share index 3, and that record keeps only "neg".
  EXPECT_EQ(x.all(records, "Index"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // arr's two UINT16 elements give 4660 and 43981. gain gives 1.5 and neg gives -3. "short" has a
  // one-byte value for an INT32, so it defaults to 0. "min" gives the INT32 minimum. odd's 24 bits
  // give an Integer16 of 258 (0x0102) and a trailing byte of 153 (0x99). "twice" adds no Ref.
  EXPECT_EQ(x.all(records + "/g:Ref", "DefaultValue"),
            (std::vector<std::string>{"4660", "43981", "1.5", "-3", "0", "-2147483648", "258", "153"}));
  const std::string none = module_path("0x00000060");
  EXPECT_EQ(x.count(none + "//g:IOData/*"), 0);
  EXPECT_EQ(x.count(none + "//g:RecordDataList"), 0);

  std::string error;
  const auto gsdml = vexa::pn::read_gsdml(file.text, &error);
  ASSERT_TRUE(gsdml) << error;
  // The 14 and 6 are the input and output byte counts traced above. The empty slot gets 0 and 0.
  EXPECT_EQ(gsdml->slots, (std::vector<vexa::pn::GsdmlSlot>{{1, 0x50, 1, 0x51, 14, 6}, {2, 0x60, 1, 0x61, 0, 0}}));
  // Record bytes are most significant first: arr's {0x34,0x12,0xCD,0xAB} become
  // {0x12,0x34,0xAB,0xCD}, and 1.5 becomes 0x3FC00000. "short" starts as four zero bytes. "odd"
  // becomes {0x01, 0x02, 0x99} with length 3.
  EXPECT_EQ(gsdml->records,
            (std::vector<vexa::pn::GsdmlRecord>{{1, 1, 1, 4, {0x12, 0x34, 0xAB, 0xCD}},
                                                {1, 1, 2, 4, {0x3F, 0xC0, 0x00, 0x00}},
                                                {1, 1, 3, 1, {0xFD}},
                                                {1, 1, 4, 4, {0, 0, 0, 0}},
                                                {1, 1, 5, 4, {0x80, 0x00, 0x00, 0x00}},
                                                {1, 1, 6, 3, {0x01, 0x02, 0x99}}}));
  // Cuts off the DAP part at the first plugged slot so only slots 1 and 2 are compared.
  EXPECT_EQ(vexa::pn::connect_line(*gsdml).substr(vexa::pn::connect_line(*gsdml).find(" 1:")),
            " 1:1:0x50:0x51:3:14:6 2:1:0x60:0x61:0:0:0");
}

// The defaults as the device's parameter image holds them: a later
// parameter on the same bytes wins, one without a place in the image is no
// record (the device refuses to read it), and the device sets up no default
// after it.
TEST(Gsdml, RecordDefaultsAreWhatTheDeviceReadsBeforeAnyWrite) {
  // a and b both sit on byte 0 with indices 1 and 2, so the later b's 9 shows in both records. c
  // at byte 100 falls outside the 8-bit image and gets no record. d at byte 1 comes after c, so
  // its default 5 is not set up and it reads 0.
  SlotSpec s{"p",
             8,
             0,
             {signal("in", VX_DTYPE_UINT8, 8, 0)},
             {},
             {param("a", VX_DTYPE_UINT8, 8, 0, {7}), param("b", VX_DTYPE_UINT8, 8, 0, {9}),
              param("c", VX_DTYPE_UINT16, 16, 100, {1, 2}), param("d", VX_DTYPE_UINT8, 8, 1, {5})}};
  const auto file =
      vexa::devfiles::gsdml_file(device("image", {s}), config({module(0x80, 0x81, {1, 2, 3, 4})}, {0}), kDate);
  std::string error;
  const auto gsdml = vexa::pn::read_gsdml(file.text, &error);
  ASSERT_TRUE(gsdml) << error;
  EXPECT_EQ(gsdml->records, (std::vector<vexa::pn::GsdmlRecord>{
                                {1, 1, 1, 1, {9}}, {1, 1, 2, 1, {9}}, {1, 1, 4, 1, {0}}}));
}

TEST(Gsdml, AParameterlessDeviceWithoutSlotsIsJustTheDap) {
  // An empty device name becomes "Device" in the file name. With no slots the DAP is alone in slot
  // 0.
  const auto file = vexa::devfiles::gsdml_file(device("", {}), config({}, {}), kDate);
  Xml x(file.text);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(file.name, "GSDML-V2.4-VendorBEEF-Device-20261217.xml");
  EXPECT_EQ(x.str(std::string(kDap) + "/@PhysicalSlots"), "0..0");
  EXPECT_EQ(x.count("//g:ModuleItem"), 0);
  EXPECT_EQ(x.count("//g:ParameterRecordDataItem"), 0);
  // The reader is called without an error string here.
  const auto gsdml = vexa::pn::read_gsdml(file.text);
  ASSERT_TRUE(gsdml);
  EXPECT_TRUE(gsdml->slots.empty());
  // The three DAP submodules are the identity, the interface and the single port.
  EXPECT_EQ(gsdml->dap_submodules.size(), 3u);
}

TEST(Gsdml, AnyNameGivesAValidFileAndASafeFileName) {
  // The name mixes markup characters, a control byte, DEL, a lone 0xC3 before '(', a valid
  // three-byte UTF-8 sequence, a "/../" path, an embedded NUL and a tail after it.
  const std::string nasty = std::string("a&b<c>d\"e'f \x01\x7F\xC3\x28 g\xE2\x82\xAC/../x") + '\0' + "end";
  SlotSpec s{nasty, 8, 0, {signal(nasty, VX_DTYPE_UINT8, 8, 0)}, {}, {param(nasty, VX_DTYPE_UINT8, 8, 0, {5})}};
  auto cfg = config({module(0x70, 0x71, {9})}, {0});
  cfg.default_station_name = nasty;
  cfg.order_id = "<&>\"'";
  cfg.sw_revision_prefix = 0;
  const auto file = vexa::devfiles::gsdml_file(device(nasty, {s}), cfg, kDate);
  Xml x(file.text);
  ASSERT_TRUE(x.ok()) << file.text;
  // Entities for the markup characters, U+FFFD for what XML cannot hold.
  const std::string expected = "a&b<c>d\"e'f \xEF\xBF\xBD\x7F\xEF\xBF\xBD( g\xE2\x82\xAC/../x\xEF\xBF\xBD" "end";
  // DEL is kept, since XML 1.0 allows it. 0x01, the broken 0xC3 and the NUL each become U+FFFD,
  // while the '(' after 0xC3 survives.
  EXPECT_EQ(x.text(x.str(std::string(kDap) + "/g:ModuleInfo/g:Name/@TextId")), expected);
  EXPECT_EQ(x.texts("//g:ModuleItem//g:DataItem"), (std::vector<std::string>{expected}));
  EXPECT_EQ(x.texts("//g:ParameterRecordDataItem/g:Name"), (std::vector<std::string>{expected}));
  // The order number comes back exactly after escaping.
  EXPECT_EQ(x.str(std::string(kDap) + "/g:ModuleInfo/g:OrderNumber/@Value"), "<&>\"'");
  // Each byte outside the allowed set becomes '-', while dots survive. " \x01\x7F\xC3( " gives six
  // dashes, and the three UTF-8 bytes plus '/' give four.
  EXPECT_EQ(x.str(std::string(kDap) + "/@DNS_CompatibleName"), "a-b-c-d-e-f------g----..-x-end");
  // Here dots also become '_', so ".." cannot appear: the three UTF-8 bytes, '/', "..", and '/'
  // give seven underscores between g and x.
  EXPECT_EQ(file.name, "GSDML-V2.4-VendorBEEF-a_b_c_d_e_f______g_______x_end-20261217.xml");

  // A second parser: Python's xml.etree reads the same texts.
  char path[] = "/tmp/vexa-gsdml-XXXXXX";
  // mkstemp writes the generated name into path in place, so path is then the file to pass and
  // remove.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.text.data(), file.text.size()), static_cast<ssize_t>(file.text.size()));
  ::close(fd);
  // The script joins the Value of every Text element, in document order, with '|' and writes the
  // bytes unchanged to stdout.
  const std::string command =
      std::string("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; "
                  "n = \"{http://www.profibus.com/GSDML/2003/11/DeviceProfile}\"; "
                  "t = E.parse(sys.argv[1]).getroot(); "
                  "sys.stdout.buffer.write(\"|\".join(x.get(\"Value\") for x in t.iter(n + \"Text\")).encode())' ") +
      path;
  std::string out;
  // If popen fails, out stays empty and the check below fails. A pclose result of 0 means the
  // interpreter exited normally with status 0.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  ::unlink(path);
  // The '|' on both sides requires the name to be a whole Text value, not part of a longer one.
  EXPECT_NE(out.find("|" + expected + "|"), std::string::npos) << out;

  struct Case {
    std::string device;
    std::string name;
  };
  // "../.." turns every character into '_'. Sixty 'N' are cut to forty. A name of letters, digits
  // and '_' is kept as it is.
  const Case cases[] = {
      {"../..", "GSDML-V2.4-VendorBEEF-_____-20261217.xml"},
      {std::string(60, 'N'), "GSDML-V2.4-VendorBEEF-" + std::string(40, 'N') + "-20261217.xml"},
      {"Ok_Name9", "GSDML-V2.4-VendorBEEF-Ok_Name9-20261217.xml"},
  };
  for (const Case& c : cases) {
    const std::string name = vexa::devfiles::gsdml_file_name(device(c.device, {}), cfg, kDate);
    EXPECT_EQ(name, c.name);
    // Whatever the input, the name never holds a path separator or a parent-directory step.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
  }
}

// ---- the reader's refusals ---------------------------------------------------------------

TEST(GsdmlReader, RefusesWhatItCannotTakeWithTheReason) {
  const auto description = example();
  ASSERT_TRUE(description.bus);
  const std::string good =
      vexa::devfiles::gsdml_file(vexa::tool::device_of(description), pn_of(description), kDate).text;
  ASSERT_TRUE(vexa::pn::read_gsdml(good));
  // Only the first occurrence is replaced. The EXPECT flags a fragment that is missing, so a case
  // cannot quietly test the good file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string reason;  // the start of it
  };
  // In order: empty and truncated text; a DOCTYPE, refused although well-formed; a foreign root; a
  // VendorID above 16 bits; an unknown data type; a record too short for its Integer32; a default
  // too large for Unsigned8; a slot plugged twice; a reversed range; slots beyond the declared
  // range; the DAP's slot 0; and a reference to a module that does not exist.
  const Case cases[] = {
      {"", "not well-formed XML"},
      {good.substr(0, good.size() / 2), "not well-formed XML"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>", "the document has a document type"},
      {"<other/>", "the root element is not ISO15745Profile"},
      {replaced("VendorID=\"0x0F2A\"", "VendorID=\"0x10000\""), "DeviceIdentity (line"},
      {replaced("DataType=\"Unsigned16\"", "DataType=\"Unsigned17\""), "DataItem (line"},
      {replaced("Index=\"100\" Length=\"4\"", "Index=\"100\" Length=\"2\""), "Ref (line"},
      {replaced("DefaultValue=\"1\"", "DefaultValue=\"256\""), "Ref (line"},
      {replaced("FixedInSlots=\"2\"", "FixedInSlots=\"1\""), "ModuleItemRef (line"},
      {replaced("FixedInSlots=\"2\"", "FixedInSlots=\"3..2\""), "ModuleItemRef (line"},
      {replaced("FixedInSlots=\"2\"", "FixedInSlots=\"5..5000\""), "ModuleItemRef (line"},
      {replaced("FixedInSlots=\"2\"", "FixedInSlots=\"0\""), "ModuleItemRef (line"},
      {replaced("ModuleItemTarget=\"M_2\"", "ModuleItemTarget=\"M_9\""), "ModuleItemRef (line"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(vexa::pn::read_gsdml(c.text, &error)) << c.text.substr(0, 200);
    // rfind with position 0 matches only at the start, making this a prefix check. Content errors
    // begin with the element name and then its line.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
  std::string error;
  // A file that cannot be opened gives this exact reason.
  EXPECT_FALSE(vexa::pn::load_gsdml("/nonexistent/file.xml", &error));
  EXPECT_EQ(error, "cannot open /nonexistent/file.xml");
}

// What other GSDML files use: string and bit types, 64-bit values, slot
// ranges, a submodule in another subslot, DAP submodules without subslot
// attributes.
TEST(GsdmlReader, ReadsTheOtherTypesOfTheFormat) {
  // The VendorID is hex and the DeviceID decimal. The interface has no SubslotNumber. One port
  // gives its subslot in hex and the other in decimal. The module is fixed in "1..2 5" and merely
  // allowed in slot 3. Its submodule sits in subslot 2.
  const std::string text =
      R"(<ISO15745Profile xmlns="http://www.profibus.com/GSDML/2003/11/DeviceProfile"><ProfileBody>)"
      R"(<DeviceIdentity VendorID="0x1" DeviceID="2"/><ApplicationProcess><DeviceAccessPointList>)"
      R"(<DeviceAccessPointItem ModuleIdentNumber="0x1"><UseableModules>)"
      R"(<ModuleItemRef ModuleItemTarget="A" FixedInSlots="1..2 5"/><ModuleItemRef ModuleItemTarget="A" AllowedInSlots="3"/>)"
      R"(</UseableModules><VirtualSubmoduleList><VirtualSubmoduleItem SubmoduleIdentNumber="1"/></VirtualSubmoduleList>)"
      R"(<SystemDefinedSubmoduleList><InterfaceSubmoduleItem SubmoduleIdentNumber="0x8000"/>)"
      R"(<PortSubmoduleItem SubmoduleIdentNumber="0x8001" SubslotNumber="0x8001"/>)"
      R"(<PortSubmoduleItem SubmoduleIdentNumber="0x8002" SubslotNumber="32770"/></SystemDefinedSubmoduleList>)"
      R"(</DeviceAccessPointItem></DeviceAccessPointList><ModuleList><ModuleItem ID="A" ModuleIdentNumber="0x10">)"
      R"(<VirtualSubmoduleList><VirtualSubmoduleItem SubmoduleIdentNumber="0x11" FixedInSubslots="2"><IOData>)"
      R"(<Input><DataItem DataType="VisibleString" Length="3"/><DataItem DataType="Float32+Status8"/></Input>)"
      R"(<Output><DataItem DataType="Unsigned64"/></Output></IOData><RecordDataList>)"
      R"(<ParameterRecordDataItem Index="7" Length="18">)"
      R"(<Ref DataType="Bit" ByteOffset="0" BitOffset="3" DefaultValue="1"/>)"
      R"(<Ref DataType="Bit" ByteOffset="0" BitOffset="0" DefaultValue="1"/>)"
      R"(<Ref DataType="VisibleString" ByteOffset="1" Length="3" DefaultValue="ab"/>)"
      R"(<Ref DataType="OctetString" ByteOffset="4" Length="2" DefaultValue="0x01,2"/>)"
      R"(<Ref DataType="Integer64" ByteOffset="6" DefaultValue="-9"/>)"
      R"(<Ref DataType="Float32" ByteOffset="14" DefaultValue="-2.5"/>)"
      R"(</ParameterRecordDataItem></RecordDataList></VirtualSubmoduleItem></VirtualSubmoduleList></ModuleItem>)"
      R"(</ModuleList></ApplicationProcess></ProfileBody></ISO15745Profile>)";
  std::string error;
  const auto g = vexa::pn::read_gsdml(text, &error);
  ASSERT_TRUE(g) << error;
  // The interface defaults to subslot 0x8000, and both port spellings give their subslots. Only
  // fixed slots 1, 2 and 5 are plugged, and slot 3 is not. Input is 3 string bytes plus 4 float
  // and 1 status byte, so 8. Output is one Unsigned64, also 8.
  EXPECT_EQ(vexa::pn::connect_line(*g),
            "connect 0:1:0x1:0x1:none:0:0 0:0x8000:0x1:0x8000:none:0:0 0:0x8001:0x1:0x8001:none:0:0 "
            "0:0x8002:0x1:0x8002:none:0:0 1:2:0x10:0x11:3:8:8 2:2:0x10:0x11:3:8:8 5:2:0x10:0x11:3:8:8");
  // One record for each of the three plugged slots. The last is slot 5.
  ASSERT_EQ(g->records.size(), 3u);
  // Byte 0 has bits 3 and 0 set, giving 0x09. "ab" is padded with a zero to its length of 3. The
  // octet string "0x01,2" gives 0x01, 0x02. Integer64 -9 fills bytes 6 to 13 with 0xFF…0xF7.
  // Float32 -2.5 is 0xC0200000.
  EXPECT_EQ(g->records[2], (vexa::pn::GsdmlRecord{5, 2, 7, 18,
                                                  {0x09, 'a', 'b', 0, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xF7, 0xC0, 0x20, 0x00, 0x00}}));
}

}  // namespace
