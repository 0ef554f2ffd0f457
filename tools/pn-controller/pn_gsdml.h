// The controller's expectation of a device from its GSDML file: identity,
// the DAP with its submodules, each module plugged in a fixed slot with its
// submodule and data lengths, and each parameter record with the bytes its
// defaults give in PROFINET byte order. From it the "connect" command line
// of the controller simulator, as connect_line() builds it from a
// description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::pn {

struct GsdmlSubmodule {
  uint16_t subslot = 0;
  uint32_t submodule_id = 0;
};

// A module in a slot the DAP fixes it in, with its (first) submodule.
struct GsdmlSlot {
  uint16_t slot = 0;
  uint32_t module_id = 0;
  uint16_t subslot = 1;
  uint32_t submodule_id = 0;
  uint32_t input_length = 0;   // bytes, summed from the DataItems
  uint32_t output_length = 0;
  bool operator==(const GsdmlSlot&) const = default;
};

struct GsdmlRecord {
  uint16_t slot = 0;
  uint16_t subslot = 1;
  uint32_t index = 0;
  uint32_t length = 0;
  std::vector<uint8_t> defaults;  // `length` bytes, most significant byte first per value
  bool operator==(const GsdmlRecord&) const = default;
};

struct Gsdml {
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint32_t dap_module_id = 0;
  std::vector<GsdmlSubmodule> dap_submodules;  // the virtual ones, the interface, the ports
  std::vector<GsdmlSlot> slots;                // by slot number
  std::vector<GsdmlRecord> records;            // by slot, then as listed
};

// Reads a GSDML document. Network access, DTDs and entities are refused (a
// GSDML file has none). nullopt with the reason in `error` for a document
// that is not well-formed or lacks what a connection needs.
std::optional<Gsdml> read_gsdml(std::string_view text, std::string* error = nullptr);
std::optional<Gsdml> load_gsdml(const std::string& path, std::string* error = nullptr);

// "connect 0:1:DAP:SUB:none:0:0 ... SLOT:SUBSLOT:MOD:SUB:DIR:IN:OUT ...".
std::string connect_line(const Gsdml& gsdml);

}  // namespace vexa::pn
