/*
 * Reads a GSDML device description with libxml2 into a Gsdml value and turns that into the
 * simulator's connect command line. read_gsdml bounds and screens the text and parses it without
 * network access. It then hands the root to read, which walks DeviceIdentity, the first
 * DeviceAccessPointItem and its submodules, and each UseableModules reference fixed in slots,
 * collecting IO data lengths and parameter record defaults. The helpers report any structural or
 * range failure by throwing Refused, which read_gsdml catches and turns into nullopt with the
 * reason, so a half-read document is never returned.
 */
#include "pn_gsdml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace vexa::pn {

namespace {

// A GSDML file is some hundred kilobytes at most; this leaves room.
constexpr size_t kMaxDocument = 16 * 1024 * 1024;
// Records, IO data and offsets are bounded to 16-bit lengths, and slot numbers to 0x7FFF, which
// also sizes the slot table in read.
constexpr uint32_t kMaxRecordLength = 0xFFFF;
constexpr uint32_t kMaxDataLength = 0xFFFF;
constexpr uint32_t kMaxSlot = 0x7FFF;
// Caps how many values one slot list may expand to, so a range like "1..32767" is refused instead
// of building a large vector.
constexpr size_t kMaxSlotEntries = 4096;
// The records' default bytes of a whole document, over every slot.
constexpr size_t kMaxRecordBytes = 64 * 1024 * 1024;

// Thrown inside the reader, turned into nullopt and the reason.
struct Refused {
  std::string reason;
};

// Every reader helper reports failure through this throw; read_gsdml catches it.
[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

// Only element nodes match, so the text, comment and whitespace nodes between elements are
// skipped.
bool is(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Child elements named `name`.
std::vector<const xmlNode*> children(const xmlNode* parent, const char* name) {
  std::vector<const xmlNode*> out;
  if (parent == nullptr) return out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, name)) out.push_back(c);
  }
  return out;
}

// Returns the first matching child in document order; later siblings of the same name are ignored.
const xmlNode* child(const xmlNode* parent, const char* name) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, name)) return c;
  }
  return nullptr;
}

// Unlike child, a missing element ends the read with a message naming both element names.
const xmlNode* need(const xmlNode* parent, const char* name) {
  const xmlNode* c = child(parent, name);
  if (c == nullptr) refuse(std::string("no ") + name + " in " + reinterpret_cast<const char*>(parent->name));
  return c;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  // Namespaced attributes are not found; the libxml copy is freed after being copied into a
  // std::string, and a missing attribute (nullopt) differs from an empty one.
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

std::string where(const xmlNode* node) {
  // Element name and source line, for the refusal messages.
  return std::string(reinterpret_cast<const char*>(node->name)) + " (line " + std::to_string(xmlGetLineNo(node)) + ")";
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Decimal or 0x hexadecimal, at most `max`.
std::optional<uint64_t> parse_unsigned(const std::string& raw, uint64_t max) {
  const std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  int base = 10;
  size_t start = 0;
  // The 0x prefix applies only when a digit follows, so "0x" alone is read as decimal and rejected
  // at 'x'; signs and inner spaces are rejected too.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checks before multiplying so the value never exceeds max: for "300" with max 255, after 30
    // the check (255 - 0) / 10 = 25 < 30 refuses it.
    if (value > (max - digit) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + digit;
  }
  return value;
}

// A missing attribute and a value that is not a number within max both refuse.
uint64_t number(const xmlNode* node, const char* name, uint64_t max) {
  const auto text = attribute(node, name);
  if (!text) refuse(where(node) + " has no " + name);
  const auto value = parse_unsigned(*text, max);
  if (!value) refuse(where(node) + " " + name + " \"" + *text + "\" is not a number up to " + std::to_string(max));
  return *value;
}

uint64_t number_or(const xmlNode* node, const char* name, uint64_t max, uint64_t fallback) {
  // The fallback is used only when the attribute is absent; a present but malformed value still
  // refuses.
  return attribute(node, name) ? number(node, name, max) : fallback;
}

// "1 2 5..7": the values, each at most kMaxSlot.
std::vector<uint16_t> value_list(const xmlNode* node, const char* name) {
  std::vector<uint16_t> out;
  const auto text = attribute(node, name);
  // An absent attribute gives an empty list, which callers read as "not fixed".
  if (!text) return out;
  size_t i = 0;
  while (i < text->size()) {
    // Tokens are split on whitespace; runs of separators give empty tokens, which are skipped.
    const size_t end = std::min(text->find_first_of(" \t\r\n", i), text->size());
    const std::string token = text->substr(i, end - i);
    i = end + 1;
    if (token.empty()) continue;
    const size_t dots = token.find("..");
    const auto first = parse_unsigned(token.substr(0, dots), kMaxSlot);
    // "5..7" splits at the dots into 5 and 7 and adds 5, 6, 7; a lone "4" adds 4, and a reversed
    // range such as "7..5" refuses.
    const auto last = dots == std::string::npos ? first : parse_unsigned(token.substr(dots + 2), kMaxSlot);
    if (!first || !last || *last < *first) refuse(where(node) + " " + name + " \"" + *text + "\" is not a slot list");
    for (uint64_t v = *first; v <= *last; ++v) {
      if (out.size() >= kMaxSlotEntries) refuse(where(node) + " " + name + " lists too many slots");
      out.push_back(static_cast<uint16_t>(v));
    }
  }
  return out;
}

// Bytes of a DataItem's or Ref's type; 0 for the string types that carry a
// Length attribute; nullopt for a type this reader does not know.
std::optional<uint32_t> type_bytes(const std::string& type) {
  // Fixed sizes are returned directly; the 0 entries are string types whose size comes from the
  // item's Length.
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"Integer8", 1},      {"Unsigned8", 1},       {"Integer16", 2},        {"Unsigned16", 2},
      {"Integer32", 4},     {"Unsigned32", 4},      {"Integer64", 8},        {"Unsigned64", 8},
      {"Float32", 4},       {"Float64", 8},         {"Date", 7},             {"TimeOfDay with date indication", 6},
      {"TimeOfDay without date indication", 4},     {"TimeDifference with date indication", 6},
      {"TimeDifference without date indication", 4}, {"NetworkTime", 8},    {"NetworkTimeDifference", 8},
      {"N2", 2},            {"N4", 4},              {"V2", 2},               {"E2", 2},
      {"C4", 4},            {"X2", 2},              {"X4", 4},               {"Unipolar2.16", 2},
      {"Unsigned8_S", 1},   {"Integer8_S", 1},      {"Unsigned16_S", 2},     {"Integer16_S", 2},
      {"Float32+Unsigned8", 5}, {"Float32+Status8", 5}, {"Unsigned8+Unsigned8", 2}, {"OctetString2+Unsigned8", 3},
      {"OctetString", 0},   {"VisibleString", 0},   {"UnicodeString8", 0},   {"OctetString_S", 0},
  };
  for (const auto& [name, bytes] : kTypes) {
    if (type == name) return bytes;
  }
  return std::nullopt;
}

uint32_t item_bytes(const xmlNode* item) {
  const auto type = attribute(item, "DataType");
  if (!type) refuse(where(item) + " has no DataType");
  const auto bytes = type_bytes(*type);
  if (!bytes) refuse(where(item) + " has the unknown DataType \"" + *type + "\"");
  if (*bytes != 0) return *bytes;
  // A string type's size comes from its Length attribute, which must be present and at most
  // 0xFFFF.
  return static_cast<uint32_t>(number(item, "Length", kMaxDataLength));
}

uint32_t data_length(const xmlNode* side) {
  // Summed in 64 bits and checked after each item; a side with no DataItem gives 0.
  uint64_t total = 0;
  for (const xmlNode* item : children(side, "DataItem")) {
    total += item_bytes(item);
    if (total > kMaxDataLength) refuse(where(side) + " data is longer than " + std::to_string(kMaxDataLength));
  }
  return static_cast<uint32_t>(total);
}

// Writes a Ref's default into `bytes` at its offset, most significant byte
// first.
void put_default(const xmlNode* ref, std::vector<uint8_t>& bytes) {
  // A Ref without DataType becomes the empty type and ends at the unknown-type refusal below.
  const std::string type = attribute(ref, "DataType").value_or("");
  const auto offset = number(ref, "ByteOffset", kMaxRecordLength);
  const std::string text = trim(attribute(ref, "DefaultValue").value_or("0"));
  // offset and n are each at most 0xFFFF here, so their 64-bit sum cannot wrap.
  auto room = [&](uint64_t n) {
    if (offset + n > bytes.size()) refuse(where(ref) + " lies beyond the record's length");
  };
  auto put = [&](uint64_t value, size_t n) {
    room(n);
    // Big-endian: Unsigned16 0x1234 at ByteOffset 2 gives bytes[2] = 0x12, bytes[3] = 0x34.
    for (size_t b = 0; b < n; ++b) bytes[offset + b] = static_cast<uint8_t>(value >> (8 * (n - 1 - b)));
  };
  auto bad = [&]() { refuse(where(ref) + " DefaultValue \"" + text + "\" does not fit " + type); };
  // The record starts zeroed, so a bit is only ever set; a default of 0 leaves it clear, and
  // BitOffset 0..7 defaults to 0.
  if (type == "Bit") {
    room(1);
    const auto bit = number_or(ref, "BitOffset", 7, 0);
    const auto value = parse_unsigned(text, 1);
    if (!value) bad();
    if (*value != 0) bytes[offset] = static_cast<uint8_t>(bytes[offset] | (1u << bit));
    return;
  }
  if (type == "VisibleString" || type == "OctetString") {
    const auto length = number(ref, "Length", kMaxRecordLength);
    room(length);
    if (type == "VisibleString") {
      if (text.size() > length) bad();
      // The string is copied without a terminator; a shorter string leaves the rest of its Length
      // zero.
      std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      return;
    }
    // "0x01,0x02,...": one value per byte.
    size_t i = 0;
    size_t at = 0;
    while (i < text.size()) {
      const size_t end = std::min(text.find(',', i), text.size());
      const auto value = parse_unsigned(text.substr(i, end - i), 0xFF);
      if (!value || at >= length) bad();
      bytes[offset + at++] = static_cast<uint8_t>(*value);
      i = end + 1;
    }
    return;
  }
  size_t n = 0;
  bool is_signed = false;
  if (type == "Unsigned8" || type == "Integer8") n = 1;
  if (type == "Unsigned16" || type == "Integer16") n = 2;
  if (type == "Unsigned32" || type == "Integer32") n = 4;
  if (type == "Unsigned64" || type == "Integer64") n = 8;
  // Only the IntegerN types can take a leading minus sign.
  is_signed = type.rfind("Integer", 0) == 0;
  if (n != 0) {
    if (is_signed && !text.empty() && text[0] == '-') {
      // The magnitude may reach 2^(8n-1); its two's complement is written, so Integer16 "-1" gives
      // FF FF and "-32768" gives 80 00.
      const auto magnitude = parse_unsigned(text.substr(1), uint64_t{1} << (8 * n - 1));
      if (!magnitude) bad();
      put(~*magnitude + 1, n);
      return;
    }
    // Integer16 allows up to 0x7FFF and Unsigned16 up to 0xFFFF; the 8-byte unsigned case avoids
    // shifting 1 by 64, which is undefined.
    const uint64_t max = is_signed ? (uint64_t{1} << (8 * n - 1)) - 1 : n == 8 ? UINT64_MAX : (uint64_t{1} << (8 * n)) - 1;
    const auto value = parse_unsigned(text, max);
    if (!value) bad();
    put(*value, n);
    return;
  }
  if (type == "Float32" || type == "Float64") {
    char* end = nullptr;
    if (type == "Float32") {
      const float f = std::strtof(text.c_str(), &end);
      // The whole trimmed text must be consumed; the float's bit pattern is then written
      // big-endian like an integer.
      if (text.empty() || end == nullptr || *end != '\0') bad();
      uint32_t raw = 0;
      std::memcpy(&raw, &f, sizeof raw);
      put(raw, 4);
    } else {
      const double value = std::strtod(text.c_str(), &end);
      if (text.empty() || end == nullptr || *end != '\0') bad();
      uint64_t raw = 0;
      std::memcpy(&raw, &value, sizeof raw);
      put(raw, 8);
    }
    return;
  }
  refuse(where(ref) + " has the unknown DataType \"" + type + "\"");
}

// `total` counts the default bytes of the whole document, checked before
// each record's bytes are made.
std::vector<GsdmlRecord> records_of(const xmlNode* submodule, uint16_t slot, uint16_t subslot, size_t& total) {
  std::vector<GsdmlRecord> out;
  for (const xmlNode* list : children(submodule, "RecordDataList")) {
    for (const xmlNode* item : children(list, "ParameterRecordDataItem")) {
      GsdmlRecord r;
      r.slot = slot;
      r.subslot = subslot;
      r.index = static_cast<uint32_t>(number(item, "Index", UINT32_MAX));
      r.length = static_cast<uint32_t>(number(item, "Length", kMaxRecordLength));
      // The running total is checked before the bytes are allocated, so an oversized document is
      // refused without building its records.
      total += r.length;
      if (total > kMaxRecordBytes) refuse(where(item) + ": the records are too long all together");
      r.defaults.assign(r.length, 0);
      // Refs apply in document order; overlapping ones overwrite earlier bytes, except Bit, which
      // ORs into them.
      for (const xmlNode* ref : children(item, "Ref")) put_default(ref, r.defaults);
      out.push_back(std::move(r));
    }
  }
  return out;
}

uint16_t first_subslot(const xmlNode* submodule) {
  const std::vector<uint16_t> subslots = value_list(submodule, "FixedInSubslots");
  // A submodule without FixedInSubslots sits in subslot 1.
  return subslots.empty() ? 1 : subslots.front();
}

struct DocumentDeleter {
  // Lets unique_ptr free the parsed document on every return and throw path of read_gsdml.
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

Gsdml read(const xmlNode* root) {
  if (!is(root, "ISO15745Profile")) refuse("the root element is not ISO15745Profile");
  const xmlNode* body = need(root, "ProfileBody");
  Gsdml g;
  const xmlNode* identity = need(body, "DeviceIdentity");
  g.vendor_id = static_cast<uint16_t>(number(identity, "VendorID", 0xFFFF));
  g.device_id = static_cast<uint16_t>(number(identity, "DeviceID", 0xFFFF));
  const xmlNode* process = need(body, "ApplicationProcess");
  // Only the first DeviceAccessPointItem is read.
  const xmlNode* dap = need(need(process, "DeviceAccessPointList"), "DeviceAccessPointItem");
  g.dap_module_id = static_cast<uint32_t>(number(dap, "ModuleIdentNumber", UINT32_MAX));
  // A missing VirtualSubmoduleList yields null, and children then returns an empty list.
  for (const xmlNode* s : children(child(dap, "VirtualSubmoduleList"), "VirtualSubmoduleItem")) {
    g.dap_submodules.push_back({first_subslot(s), static_cast<uint32_t>(number(s, "SubmoduleIdentNumber", UINT32_MAX))});
  }
  if (const xmlNode* system = child(dap, "SystemDefinedSubmoduleList")) {
    for (const xmlNode* s : children(system, "InterfaceSubmoduleItem")) {
      // The interface defaults to subslot 0x8000, but each port must name its SubslotNumber.
      g.dap_submodules.push_back({static_cast<uint16_t>(number_or(s, "SubslotNumber", 0xFFFF, 0x8000)),
                                  static_cast<uint32_t>(number(s, "SubmoduleIdentNumber", UINT32_MAX))});
    }
    for (const xmlNode* s : children(system, "PortSubmoduleItem")) {
      g.dap_submodules.push_back({static_cast<uint16_t>(number(s, "SubslotNumber", 0xFFFF)),
                                  static_cast<uint32_t>(number(s, "SubmoduleIdentNumber", UINT32_MAX))});
    }
  }

  // Modules by ID.
  const std::vector<const xmlNode*> modules = children(child(process, "ModuleList"), "ModuleItem");
  // Linear search by ID; the first ModuleItem with that ID wins.
  auto module_of = [&](const std::string& id) -> const xmlNode* {
    for (const xmlNode* m : modules) {
      if (attribute(m, "ID") == id) return m;
    }
    return nullptr;
  };
  // value_list caps slots at kMaxSlot, so this table of kMaxSlot + 1 entries can be indexed by any
  // slot it returns.
  std::vector<bool> taken(kMaxSlot + 1, false);
  size_t record_bytes = 0;
  for (const xmlNode* ref : children(child(dap, "UseableModules"), "ModuleItemRef")) {
    const std::vector<uint16_t> fixed = value_list(ref, "FixedInSlots");
    // A reference without FixedInSlots is allowed but plugs nothing.
    if (fixed.empty()) continue;
    const std::string target = attribute(ref, "ModuleItemTarget").value_or("");
    const xmlNode* module = module_of(target);
    if (module == nullptr) refuse(where(ref) + " names the module \"" + target + "\" the ModuleList lacks");
    // Only the module's first VirtualSubmoduleItem is used.
    const xmlNode* submodule = child(need(module, "VirtualSubmoduleList"), "VirtualSubmoduleItem");
    if (submodule == nullptr) refuse(where(module) + " has no VirtualSubmoduleItem");
    GsdmlSlot s;
    s.module_id = static_cast<uint32_t>(number(module, "ModuleIdentNumber", UINT32_MAX));
    s.submodule_id = static_cast<uint32_t>(number(submodule, "SubmoduleIdentNumber", UINT32_MAX));
    s.subslot = first_subslot(submodule);
    if (const xmlNode* io = child(submodule, "IOData")) {
      if (const xmlNode* in = child(io, "Input")) s.input_length = data_length(in);
      if (const xmlNode* out = child(io, "Output")) s.output_length = data_length(out);
    }
    // A module fixed in several slots gives one GsdmlSlot per slot, each with its own copy of the
    // records.
    for (const uint16_t slot : fixed) {
      if (slot == 0) refuse(where(ref) + " fixes a module in slot 0, the DAP's");
      if (taken[slot]) refuse(where(ref) + " fixes a second module in slot " + std::to_string(slot));
      taken[slot] = true;
      s.slot = slot;
      g.slots.push_back(s);
      std::vector<GsdmlRecord> records = records_of(submodule, slot, s.subslot, record_bytes);
      g.records.insert(g.records.end(), std::make_move_iterator(records.begin()),
                       std::make_move_iterator(records.end()));
    }
  }
  // Stable sorts keep the document order of records within one slot.
  std::stable_sort(g.slots.begin(), g.slots.end(), [](const GsdmlSlot& a, const GsdmlSlot& b) { return a.slot < b.slot; });
  std::stable_sort(g.records.begin(), g.records.end(),
                   [](const GsdmlRecord& a, const GsdmlRecord& b) { return a.slot < b.slot; });
  return g;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Subslots as the simulator's command line writes them: the DAP's own ones
// in decimal, the interface and ports (0x8000 on) in hexadecimal.
std::string subslot_text(uint16_t subslot) { return subslot >= 0x8000 ? hex(subslot) : std::to_string(subslot); }

}  // namespace

std::optional<Gsdml> read_gsdml(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Gsdml> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // The size is bounded before parsing, which also keeps it within the int that xmlReadMemory
  // takes.
  if (text.size() > kMaxDocument) return fail("the document is larger than " + std::to_string(kMaxDocument) + " bytes");
  // No document type declaration: nothing to load, no entities to expand.
  if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos) {
    return fail("the document has a document type declaration");
  }
  xmlInitParser();
  std::unique_ptr<xmlDoc, DocumentDeleter> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "gsdml.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string why = "not well-formed XML";
    if (e != nullptr && e->message != nullptr) {
      why += ": " + trim(e->message) + " (line " + std::to_string(e->line) + ")";
    }
    // Resetting the error keeps this message from showing up in a later parse.
    xmlResetLastError();
    return fail(why);
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return fail("the document has a document type declaration");
  // Only Refused is caught; other exceptions reach the caller.
  try {
    return read(xmlDocGetRootElement(doc.get()));
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

std::optional<Gsdml> load_gsdml(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  // read fails on the last partial chunk, but gcount still holds its bytes, so they are appended
  // before the loop ends.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Reading stops once the limit is passed, so read_gsdml refuses an oversized file without it
    // being read whole.
    if (text.size() > kMaxDocument) break;
  }
  return read_gsdml(text, error);
}

std::string connect_line(const Gsdml& g) {
  std::string line = "connect";
  const std::string dap = hex(g.dap_module_id);
  for (const GsdmlSubmodule& s : g.dap_submodules) {
    // DAP submodules go in slot 0 with no data, in the order read collected them.
    line += " 0:" + subslot_text(s.subslot) + ":" + dap + ":" + hex(s.submodule_id) + ":none:0:0";
  }
  for (const GsdmlSlot& s : g.slots) {
    // Each slot becomes slot:subslot:module:submodule:direction:in:out, so slot 2, subslot 1,
    // module 0x30, submodule 0x31 with 2 input bytes gives "2:1:0x30:0x31:1:2:0".
    const unsigned direction = (s.input_length != 0 ? 1u : 0u) | (s.output_length != 0 ? 2u : 0u);
    line += " " + std::to_string(s.slot) + ":" + std::to_string(s.subslot) + ":" + hex(s.module_id) + ":" +
            hex(s.submodule_id) + ":" + std::to_string(direction) + ":" + std::to_string(s.input_length) + ":" +
            std::to_string(s.output_length);
  }
  return line;
}

}  // namespace vexa::pn
