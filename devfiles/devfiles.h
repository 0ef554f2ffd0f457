// Device description files generated from the device model: an EDS for an
// EtherNet/IP device and a GSDML file for a PROFINET IO device, describing
// what the adapters offer for that model (identity, modules and submodules,
// data lengths and types, assemblies and connection points, parameters with
// their types and defaults). Pure functions: the host tool writes the files
// from a description, the core serves them from the stored model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/vx_model.h"

namespace vexa::devfiles {

// When a file was made (UTC); both formats carry it, and the GSDML file's
// name does too.
struct Date {
  int year = 2000;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  bool operator==(const Date&) const = default;
};

// SOURCE_DATE_EPOCH (seconds since 1970, decimal) when it is set and valid,
// so that builds of the files can be reproduced; else the clock.
Date date_now();
Date date_of_epoch(int64_t seconds);

struct File {
  std::string name;  // a bare file name: no directory part, no "..", ASCII
  std::string text;
};

// The EDS ("device.eds") of a device on an EtherNet/IP bus: [File],
// [Device], [Device Classification], [Params], [Assembly],
// [Connection Manager], [Port] and [Capacity]. Sections and entries one
// per line or continued on indented lines, no comments; strings in double
// quotes with '\' escapes.
File eds_file(const vx_device_t& device, const vx_ethernetip_config_t& config, const Date& date);

// The GSDML V2.4 file of a device on a PROFINET bus, named
// "GSDML-V2.4-<vendor>-<device>-<yyyymmdd>.xml".
File gsdml_file(const vx_device_t& device, const vx_profinet_config_t& config, const Date& date);
std::string gsdml_file_name(const vx_device_t& device, const vx_profinet_config_t& config, const Date& date);

// The files for the device's bus: the EDS for EtherNet/IP, the GSDML file
// for PROFINET, none for other buses (and for a bus configuration whose
// member does not match its type).
std::vector<File> device_files(const vx_device_t& device, const vx_busconf_t& bus, const Date& date);

// ---- text helpers the generators share ----------------------------------------------
// `text` as the contents of an EDS string (without the quotes): '"' and
// '\' escaped with '\', control characters and bytes above 0x7E as \ooo
// (three octal digits).
std::string eds_escape(std::string_view text);
// `text` as XML character data or attribute value: & < > " ' as entities,
// characters XML 1.0 does not allow and bytes that are not valid UTF-8 as
// U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace vexa::devfiles
