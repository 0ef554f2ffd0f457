// host/vexa.erpc describes the host link for hosts generated with eRPC. These
// tests hold it to the code: the service and method ids and names, which
// methods are oneway, every record the codec reads with its fields in wire
// order, the bus configuration's cases and the enumerations. The code is read
// as text where a table of it is needed (the method enums, the record
// visitors), so a method or record added to the code and not to the
// interface fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/client.h"
#include "rpc/rpc_status.h"

#ifndef VEXA_SOURCE_DIR
#error "VEXA_SOURCE_DIR must name the source tree"
#endif

namespace {

// Yields an empty string when the file cannot be read, which SetUp treats as failure.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines; a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- a small reader of the interface file ----------------------------------------

struct IdlMethod {
  int id = 0;
  std::string name;
  // True when the method is declared with the oneway keyword.
  bool oneway = false;
};

struct IdlInterface {
  int id = 0;
  std::vector<IdlMethod> methods;
  size_t id_annotations = 0;  // every "@id(" in the body, parsed or not
};

// type has its spaces removed, so "list < uint8 >" is stored as "list<uint8>"; annotations holds
// the rest of the line after the name.
struct IdlMember {
  std::string type;
  std::string name;
  std::string annotations;
};

struct IdlCase {
  std::vector<std::string> labels;  // empty for default
  std::vector<IdlMember> members;
};

// Each map is keyed by the declared name; a struct or union declared twice adds to the same entry.
struct Idl {
  std::map<std::string, IdlInterface> interfaces;
  std::map<std::string, std::vector<IdlMember>> structs;
  std::map<std::string, std::vector<IdlCase>> unions;
  std::map<std::string, std::map<std::string, long>> enums;
};

std::string strip_comments(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Matches "type name rest" with type a word or list<word>. A "case X:" line would also match, with
// type "case", so callers test for labels first.
std::optional<IdlMember> parse_member(const std::string& line) {
  static const std::regex member(R"(^\s*(list\s*<\s*\w+\s*>|\w+)\s+(\w+)\s*(.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, member)) return std::nullopt;
  std::string type = m[1];
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char ch) { return std::isspace(ch); }), type.end());
  return IdlMember{type, m[2], m[3]};
}

// Each "kind name {" opens a block whose body runs to the first '}' after it, so a block holding
// braces of its own would be cut short.
Idl parse_idl(const std::string& source) {
  const std::string text = strip_comments(source);
  Idl idl;
  static const std::regex block(R"(\b(struct|union|enum|interface)\s+(\w+)\s*\{)");
  static const std::regex interface_id(R"(@id\s*\(\s*(\d+)\s*\)\s*$)");
  static const std::regex method(R"(^\s*@id\s*\(\s*(\d+)\s*\)\s*(oneway\s+)?(\w+)\s*\()");
  static const std::regex case_label(R"(^\s*case\s+([\w\s,]+):\s*$)");
  static const std::regex default_label(R"(^\s*default\s*:\s*$)");
  static const std::regex enumerator(R"((\w+)\s*=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
    const std::string kind = (*it)[1];
    const std::string name = (*it)[2];
    // Offset just past the opening brace.
    const size_t open = static_cast<size_t>(it->position(0) + it->length(0));
    const size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string body = text.substr(open, close - open);
    if (kind == "interface") {
      IdlInterface& iface = idl.interfaces[name];
      // The @id annotation right before the keyword.
      const std::string before = text.substr(0, static_cast<size_t>(it->position(0)));
      std::smatch m;
      // The interface's id is an @id(N) that is the last thing before the keyword; without one the
      // id stays 0.
      if (std::regex_search(before, m, interface_id)) iface.id = std::stoi(m[1]);
      // Every "@id" in the body is counted, including method lines the method pattern misses, so
      // tests can compare this count with methods.size().
      for (size_t at = body.find("@id"); at != std::string::npos; at = body.find("@id", at + 1)) {
        ++iface.id_annotations;
      }
      for (const std::string& line : lines_of(body)) {
        // m[2] matches only when "oneway" was written, m[3] is the method name.
        if (std::regex_search(line, m, method)) iface.methods.push_back({std::stoi(m[1]), m[3], m[2].matched});
      }
    } else if (kind == "struct") {
      auto& members = idl.structs[name];
      for (const std::string& line : lines_of(body)) {
        if (auto member = parse_member(line)) members.push_back(*member);
      }
    } else if (kind == "union") {
      // A case line starts a new case with its comma-separated labels, spaces removed; default
      // starts one with no labels. Member lines attach to the latest case, and members before any
      // label are dropped.
      auto& cases = idl.unions[name];
      for (const std::string& line : lines_of(body)) {
        std::smatch m;
        if (std::regex_match(line, m, case_label)) {
          IdlCase c;
          std::istringstream labels(m[1].str());
          for (std::string label; std::getline(labels, label, ',');) {
            label.erase(std::remove_if(label.begin(), label.end(), [](unsigned char ch) { return std::isspace(ch); }),
                        label.end());
            c.labels.push_back(label);
          }
          cases.push_back(c);
        } else if (std::regex_match(line, default_label)) {
          cases.push_back({});
        } else if (auto member = parse_member(line); member && !cases.empty()) {
          cases.back().members.push_back(*member);
        }
      }
    } else {
      // Every "name = digits" in the body; a value not written as plain decimal digits is not
      // recorded.
      auto& values = idl.enums[name];
      for (auto e = std::sregex_iterator(body.begin(), body.end(), enumerator); e != std::sregex_iterator(); ++e) {
        values[(*e)[1]] = std::stol((*e)[2]);
      }
    }
  }
  return idl;
}

// ---- tables read from the code ---------------------------------------------------

// "CoreReset" -> "vx_core_reset"
std::string method_name_of(const std::string& camel) {
  std::string out = "vx";
  for (char ch : camel) {
    if (std::isupper(static_cast<unsigned char>(ch))) out += '_';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Enumerators "kName = N" between the line that opens `enum_head` and the
// closing "};". `oneway` collects the ids whose line says so in a comment.
// The lines between the line that opens `enum_head` and the closing "};".
std::vector<std::string> enum_body(const std::string& source, const std::string& enum_head) {
  std::vector<std::string> body;
  bool inside = false;
  for (const std::string& line : lines_of(source)) {
    if (!inside) {
      inside = line.find(enum_head) != std::string::npos;
      continue;
    }
    if (line.find("};") != std::string::npos) break;
    body.push_back(line);
  }
  return body;
}

// A line must read "kName = N" with an optional comma and trailing // comment; the name is stored
// without its leading k. A later line with the same id replaces an earlier one. With oneway given,
// an id goes into it when its trailing comment contains "oneway".
std::map<int, std::string> enum_table(const std::string& source, const std::string& enum_head,
                                      std::set<int>* oneway = nullptr) {
  static const std::regex entry(R"(^\s*k(\w+)\s*=\s*(\d+)\s*,?\s*(//.*)?$)");
  std::map<int, std::string> table;
  for (const std::string& line : enum_body(source, enum_head)) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    const int id = std::stoi(m[2]);
    table[id] = m[1];
    if (oneway && m[3].matched && m[3].str().find("oneway") != std::string::npos) oneway->insert(id);
  }
  return table;
}

// "VX_NAME = N" entries of a C++ enum, from the line that opens it.
std::map<std::string, long> cpp_enum(const std::string& source, const std::string& enum_head) {
  static const std::regex entry(R"(^\s*(VX_\w+)\s*=\s*(\d+)\s*,?\s*$)");
  std::map<std::string, long> values;
  for (const std::string& line : enum_body(source, enum_head)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) values[m[1]] = std::stol(m[2]);
  }
  return values;
}

// Field order of each record on the wire: the record's fields in the order
// its visitor (the one list of them that both the encoder and the decoder
// follow) first touches them.
std::map<std::string, std::vector<std::string>> visited_fields(const std::string& codec_source) {
  // A visitor must start with that exact line and end at a line that is exactly "}". Field names
  // are taken in first-touch order with repeats dropped, so r.a, r.b, r.a gives [a, b].
  static const std::regex reader(R"(^void fields\(Op& \w+, Rec<Op, (vx_\w+_t)>& (\w+)\) \{$)");
  std::map<std::string, std::vector<std::string>> records;
  const auto lines = lines_of(codec_source);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, reader)) continue;
    auto& fields = records[m[1]];
    // Built from the visitor's parameter name; \b keeps another variable that merely ends in that
    // name from matching.
    const std::regex field("\\b" + m[2].str() + R"(\.(\w+))");
    for (++i; i < lines.size() && lines[i] != "}"; ++i) {
      for (auto f = std::sregex_iterator(lines[i].begin(), lines[i].end(), field); f != std::sregex_iterator(); ++f) {
        const std::string name = (*f)[1];
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
      }
    }
  }
  return records;
}

// Every record type the codec reads or writes: those of its interface and
// those it visits.
std::set<std::string> codec_records() {
  // Matches record types passed as "BasicCodec& c, [const] vx_x_t&" parameters or as "Rec<Op,
  // vx_x_t>&"; the set merges names found in both files.
  static const std::regex record(R"((?:BasicCodec&\s*\w+\s*,\s*(?:const\s+)?|Rec<Op,\s*)(vx_\w+_t)\s*>?\s*&)");
  std::set<std::string> names;
  for (const char* file : {"model/model_codec.h", "model/model_codec.cpp"}) {
    const std::string text = read_source(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

// Parses the interface file afresh for each test; a failed ASSERT in SetUp ends the test before
// its body runs.
class HostIdl : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source = read_source("host/vexa.erpc");
    ASSERT_FALSE(source.empty()) << "cannot read host/vexa.erpc under " << VEXA_SOURCE_DIR;
    idl_ = parse_idl(source);
  }
  Idl idl_;
};

// ---- services and methods ----------------------------------------------------------

TEST_F(HostIdl, CoreServiceHasTheCodesMethodsWithTheirIds) {
  ASSERT_TRUE(idl_.interfaces.count("VexaCore"));
  const IdlInterface& core = idl_.interfaces.at("VexaCore");
  EXPECT_EQ(core.id, vx::rpc::kCoreServiceId);
  // Equal counts mean every @id in VexaCore's body was read as a method.
  EXPECT_EQ(core.id_annotations, core.methods.size()) << "a method of VexaCore was not understood";

  const auto code = enum_table(read_source("rpc/core_methods.h"), "enum CoreMethod");
  // At least 22 entries guards against the enum not being found at all, which would otherwise
  // compare two empty tables.
  ASSERT_GE(code.size(), 22u) << "rpc/core_methods.h: the method enum was not found";
  std::map<int, std::string> idl_methods;
  for (const IdlMethod& m : core.methods) {
    // emplace fails on a repeated id, which would otherwise silently hide one method.
    EXPECT_TRUE(idl_methods.emplace(m.id, m.name).second) << "method id " << m.id << " appears twice";
  }
  std::map<int, std::string> expected;
  for (const auto& [id, camel] : code) expected[id] = method_name_of(camel);
  EXPECT_EQ(idl_methods, expected);
}

TEST_F(HostIdl, OnewayMethodsAreThoseTheHostClientSendsOneway) {
  std::set<int> oneway_in_code;
  const auto host_methods = enum_table(read_source("rpc/core_methods.h"), "enum CoreMethod", &oneway_in_code);
  ASSERT_GE(host_methods.size(), 22u) << "rpc/core_methods.h: the method enum was not found";
  EXPECT_FALSE(oneway_in_code.empty()) << "rpc/core_methods.h marks its oneway methods";

  std::set<int> ids;
  std::set<int> oneway;
  // operator[] inserts an empty interface when VexaCore is missing, leaving ids empty so the
  // comparison below fails.
  for (const IdlMethod& m : idl_.interfaces["VexaCore"].methods) {
    ids.insert(m.id);
    if (m.oneway) oneway.insert(m.id);
  }
  std::set<int> host_ids;
  for (const auto& entry : host_methods) host_ids.insert(entry.first);
  EXPECT_EQ(ids, host_ids);
  EXPECT_EQ(oneway, oneway_in_code);
}

TEST_F(HostIdl, HostServiceIsTheOnewayNotification) {
  ASSERT_TRUE(idl_.interfaces.count("VexaHost"));
  const IdlInterface& host = idl_.interfaces.at("VexaHost");
  EXPECT_EQ(host.id, vx::rpc::kHostServiceId);
  ASSERT_EQ(host.methods.size(), 1u);
  EXPECT_EQ(host.id_annotations, 1u);
  // The notification's id must match the function id the arbitrated client uses for it.
  EXPECT_EQ(host.methods[0].id, static_cast<int>(vx::rpc::ArbitratedClient::kNotifyEventsFunctionId));
  EXPECT_EQ(host.methods[0].name, "vx_notify_events");
  EXPECT_TRUE(host.methods[0].oneway);
  EXPECT_NE(read_source("rpc/host_notify.h").find("void vx_notify_events()"), std::string::npos);
  // Exactly two interfaces: VexaCore and VexaHost.
  EXPECT_EQ(idl_.interfaces.size(), 2u);
}

// ---- records ---------------------------------------------------------------------

TEST_F(HostIdl, EveryRecordOfTheCodecIsDeclared) {
  const auto records = codec_records();
  // A floor of 17 catches the record pattern matching nothing.
  ASSERT_GE(records.size(), 17u) << "the codec's records were not found";
  for (const std::string& name : records) {
    EXPECT_TRUE(idl_.structs.count(name)) << name << " is not a struct of host/vexa.erpc";
  }
}

TEST_F(HostIdl, RecordFieldsAreInTheCodecsOrder) {
  // The IDL reserves the word `type`; the alarm's field is `alarm_type` there.
  const std::map<std::string, std::string> renamed = {{"alarm_type", "type"}};
  // These two are a discriminator and a union, coded by hand; checked below.
  // Every other record has a visitor.
  const std::set<std::string> unions = {"vx_message_t", "vx_busconf_t"};
  const auto visited = visited_fields(read_source("model/model_codec.cpp"));
  ASSERT_GE(visited.size(), 17u) << "the codec's record visitors were not found";
  // The two hand-coded records are added so the set can equal codec_records() exactly; a record
  // with neither a visitor nor a place in that list fails here.
  std::set<std::string> records = unions;
  for (const auto& entry : visited) records.insert(entry.first);
  EXPECT_EQ(records, codec_records());
  for (const auto& [record, fields] : visited) {
    ASSERT_TRUE(idl_.structs.count(record)) << record;
    std::vector<std::string> declared;
    for (const IdlMember& m : idl_.structs.at(record)) {
      // IDL names are mapped to the codec's names before comparing, so alarm_type is compared as
      // type.
      declared.push_back(renamed.count(m.name) ? renamed.at(m.name) : m.name);
    }
    EXPECT_EQ(declared, fields) << record;
  }
}

// Every list<...> member must carry @length(name), and the same struct must declare a field of
// that name whose type contains "int", e.g. uint16; at least one list must exist.
TEST_F(HostIdl, ListCountsAreTheRecordsOwnCountFields) {
  // A list whose record keeps a count names it with @length; the count field
  // is declared in the same struct.
  static const std::regex length(R"(@length\s*\(\s*(\w+)\s*\))");
  size_t lists = 0;
  for (const auto& [record, members] : idl_.structs) {
    for (const IdlMember& m : members) {
      if (m.type.rfind("list<", 0) != 0) continue;
      ++lists;
      std::smatch found;
      ASSERT_TRUE(std::regex_search(m.annotations, found, length)) << record << '.' << m.name;
      const std::string count = found[1];
      const bool declared = std::any_of(members.begin(), members.end(), [&](const IdlMember& other) {
        return other.name == count && other.type.find("int") != std::string::npos;
      });
      EXPECT_TRUE(declared) << record << '.' << m.name << ": no integer field " << count;
    }
  }
  EXPECT_GT(lists, 0u);
}

TEST_F(HostIdl, BusConfigurationCasesAreTheDecodersMembers) {
  ASSERT_TRUE(idl_.structs.count("vx_busconf_t"));
  const auto& busconf = idl_.structs.at("vx_busconf_t");
  ASSERT_EQ(busconf.size(), 2u);
  EXPECT_EQ(busconf[0].type, "vx_bustype_t");
  EXPECT_EQ(busconf[0].name, "bustype");
  EXPECT_NE(busconf[1].annotations.find("@discriminator(bustype)"), std::string::npos);
  ASSERT_TRUE(idl_.unions.count(busconf[1].type)) << busconf[1].type;

  std::map<std::string, std::string> idl_cases;
  bool has_empty_default = false;
  for (const IdlCase& c : idl_.unions.at(busconf[1].type)) {
    if (c.labels.empty()) {
      // The default case must hold nothing or a single void member.
      has_empty_default = c.members.empty() || (c.members.size() == 1 && c.members[0].type == "void");
      continue;
    }
    ASSERT_EQ(c.members.size(), 1u);
    // A case listing several labels maps each of them to the same member type.
    for (const std::string& label : c.labels) idl_cases[label] = c.members[0].type;
  }
  EXPECT_TRUE(has_empty_default) << "a bus type without a member is followed by nothing";

  // Each decoder case must read "case VX_BUSTYPE_X: read_fields(c, r.member.emplace<vx_y_t>";
  // exactly six must be found, and the label-to-type maps must be equal.
  static const std::regex decoded_case(R"(case (VX_BUSTYPE_\w+): read_fields\(\w+, \w+\.member\.emplace<(vx_\w+_t)>)");
  const std::string codec = read_source("model/model_codec.cpp");
  std::map<std::string, std::string> code_cases;
  for (auto it = std::sregex_iterator(codec.begin(), codec.end(), decoded_case); it != std::sregex_iterator(); ++it) {
    code_cases[(*it)[1]] = (*it)[2];
  }
  ASSERT_EQ(code_cases.size(), 6u) << "the codec's bus cases were not found";
  EXPECT_EQ(idl_cases, code_cases);
}

TEST_F(HostIdl, MessageIsAUnionOnItsId) {
  ASSERT_TRUE(idl_.structs.count("vx_message_t"));
  const auto& message = idl_.structs.at("vx_message_t");
  ASSERT_EQ(message.size(), 2u);
  EXPECT_EQ(message[0].type, "vx_message_id_t");
  EXPECT_NE(message[1].annotations.find("@discriminator(" + message[0].name + ")"), std::string::npos);
  ASSERT_TRUE(idl_.unions.count(message[1].type));
  // The error kind carries a uint32 code, every other kind one byte.
  std::map<std::string, std::string> cases;
  for (const IdlCase& c : idl_.unions.at(message[1].type)) {
    ASSERT_EQ(c.members.size(), 1u);
    // The default case is keyed as "default" and a labelled case by its first label only.
    cases[c.labels.empty() ? "default" : c.labels[0]] = c.members[0].type;
  }
  EXPECT_EQ(cases, (std::map<std::string, std::string>{{"VX_MESSAGE_ID_ERROR", "uint32"}, {"default", "uint8"}}));
}

// Every enumerator in the code must be in the IDL with the same value; extra IDL enumerators are
// not checked.
TEST_F(HostIdl, EnumerationsHoldTheCodesValues) {
  const std::string model = read_source("model/vx_model.h");
  const std::string core = read_source("core/vx_core.h");
  const struct {
    const char* name;
    std::map<std::string, long> code;
  } enums[] = {
      {"vx_dtype_t", cpp_enum(model, "enum vx_dtype_t")},
      {"vx_bustype_t", cpp_enum(model, "enum vx_bustype_t")},
      {"vx_message_id_t", cpp_enum(core, "enum vx_message_id_t")},
      {"vx_error_t", cpp_enum(core, "enum vx_error_t")},
  };
  for (const auto& e : enums) {
    ASSERT_FALSE(e.code.empty()) << e.name << " was not found in the code";
    ASSERT_TRUE(idl_.enums.count(e.name)) << e.name;
    for (const auto& [enumerator, value] : e.code) {
      ASSERT_TRUE(idl_.enums.at(e.name).count(enumerator)) << e.name << ": " << enumerator;
      EXPECT_EQ(idl_.enums.at(e.name).at(enumerator), value) << e.name << ": " << enumerator;
    }
  }
}

}  // namespace
