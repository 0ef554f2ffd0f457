// The scanner's EDS reader: the text of an Electronic Data Sheet into
// sections and entries, and from those the device's identity, its
// parameters, assemblies and connections, the way an originator needs them
// to open each connection and read each parameter.
//
// Syntax taken: "[Section]" headers; entries "Key = field, field, ... ;"
// that may run over any number of lines (an entry ends at the ';' outside
// quotes); "$" starts a comment that runs to the end of the line (outside
// quotes); fields split on commas outside quotes; a field of one or more
// adjacent quoted strings is their concatenation, with C escapes (\" \\ \n
// \t \r \a \b \f \v \? \' \xHH \ooo). Keys are unique within a section,
// section names unique in the file.
//
// Every call is bounded by the size of its input and reads nothing outside
// it; text that does not follow the syntax yields an error with its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eips_frames.h"

namespace vexa::eips::eds {

struct Field {
  std::string text;     // a quoted field: its contents, escapes resolved
  bool quoted = false;  // a field of quoted strings
  bool blank() const { return !quoted && text.empty(); }
};

struct Entry {
  std::string key;
  std::vector<Field> fields;
  size_t line = 0;  // where the key is
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
  size_t line = 0;
  const Entry* find(std::string_view key) const;
};

struct Document {
  std::vector<Section> sections;
  const Section* find(std::string_view name) const;
  const Entry* find(std::string_view section, std::string_view key) const;
};

// The syntax only.
Decoded<Document> parse(std::string_view text);

// ---- what an originator uses ---------------------------------------------------

struct DeviceInfo {
  uint16_t vendor_id = 0;
  std::string vendor_name;
  uint16_t device_type = 0;
  std::string device_type_name;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
  std::string product_name;
  std::string catalog;
};

struct Param {
  unsigned number = 0;  // N of ParamN
  uint32_t descriptor = 0;
  uint8_t data_type = 0;  // CIP type code (0xC1 .. 0xCA ...)
  uint16_t data_size = 0;
  std::string name;
  std::string units;
  std::string help;
  // min, max and default as numbers (blank fields: nullopt).
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> default_value;
};

// The default of a parameter of an elementary CIP type as the device holds
// it (little-endian, data_size bytes); nullopt for a type we do not know or
// a default that does not fit the type.
std::optional<Bytes> default_bytes(const Param& p);

struct Member {
  uint32_t bits = 0;
  std::string reference;  // "ParamN", "AssemN" or empty
};

struct Assembly {
  unsigned number = 0;  // N of AssemN
  std::string name;
  Bytes path;
  std::optional<uint32_t> instance;  // from the path's instance segment
  uint32_t size = 0;                 // bytes
  uint32_t descriptor = 0;
  std::vector<Member> members;
};

// One direction of a connection (O->T or T->O) or a configuration part.
struct Side {
  std::optional<uint32_t> rpi_us;  // the referenced parameter's default, or the number
  std::optional<uint32_t> size;    // as given (a number or a parameter's default)
  std::optional<unsigned> format_assembly;  // N of the AssemN in the format field
  // Data bytes: the size given, else the format assembly's size, else 0.
  uint32_t data_size = 0;
};

struct Connection {
  unsigned number = 0;  // N of ConnectionN
  uint32_t trigger_transport = 0;
  uint32_t parameters = 0;
  Side ot;
  Side to;
  Side config1;
  Side config2;
  std::string name;
  std::string help;
  Bytes path;
  // The path's segments: class, instance (the configuration assembly) and
  // the connection points (consumed O->T, produced T->O).
  std::optional<uint32_t> class_id;
  std::optional<uint32_t> instance;
  std::vector<uint32_t> points;
};

struct Eds {
  Document document;
  DeviceInfo device;
  std::vector<Param> params;           // in ParamN order
  std::vector<Assembly> assemblies;    // in file order
  std::vector<Connection> connections; // in ConnectionN order
  size_t max_msg_connections = 0;
  size_t max_io_connections = 0;
  const Param* param(unsigned number) const;
  const Assembly* assembly(unsigned number) const;
};

// parse() and the sections an originator needs: [Device] (required),
// [Params], [Assembly], [Connection Manager], [Capacity]. References to
// parameters or assemblies that do not exist are errors.
Decoded<Eds> read(std::string_view text);

// "20 04 24 64" (hex byte pairs separated by white space) to bytes.
std::optional<Bytes> path_bytes(std::string_view text);

}  // namespace vexa::eips::eds
