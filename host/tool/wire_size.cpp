/*
 * Computes how many bytes each call's arguments take on the link, as fixed field widths plus a
 * 4-byte length or count before each string, byte string and list. bus_args_size adds 4 bytes to
 * the size of whichever bus member the variant holds.
 */
#include "host/tool/wire_size.h"

#include <string>
#include <type_traits>

namespace vexa::tool {
namespace {

// Strings and byte strings travel as a u32 length and their bytes; lists
// as a u32 count and their elements.
constexpr size_t kLength = 4;
// E.g. a 5-character string takes 4 + 5 = 9 bytes.
size_t text(const std::string& s) { return kLength + s.size(); }

// An empty variant member adds nothing, so such a bus costs only the 4 bytes added in
// bus_args_size.
size_t member_size(const std::monostate&) { return 0; }
size_t member_size(const vx_mock_config_t&) { return 1; }

size_t member_size(const vx_profinet_config_t& c) {
  size_t n = 2 + 2 + 4 * 5 + 2 + 2 + 2 + text(c.default_station_name) + text(c.order_id) + 2 + 4 + 2;
  n += kLength;
  // Each module costs 8 fixed bytes, a list count and 4 bytes per parameter index; a module with
  // two indices gives 8 + 4 + 8 = 20.
  for (const auto& m : c.modules) n += 4 + 4 + kLength + 4 * m.param_indices.size();
  n += kLength + 2 * c.slot_modules.size();
  return n;
}

// Each item is a fixed 6 bytes, so 3 items give 4 + 18 = 22.
size_t items_size(const std::vector<vx_ethercat_item_t>& items) { return kLength + items.size() * (2 + 1 + 1 + 2); }

size_t lists_size(const std::vector<vx_ethercat_list_t>& lists) {
  size_t n = kLength;
  for (const auto& l : lists) n += text(l.name) + 2 + items_size(l.items);
  return n;
}

size_t member_size(const vx_ethercat_config_t& c) {
  size_t n = 4 * 5 + text(c.text1) + text(c.text2) + 2 + 2 + kLength;
  for (const auto& g : c.groups) n += 4 + lists_size(g.first) + lists_size(g.second) + items_size(g.items);
  return n + kLength + c.octets.size();
}

size_t member_size(const vx_ethernetip_config_t&) { return 2 + 2 + 2 + 1 + 1 + 4 + 4 + 2 * 5; }
size_t member_size(const vx_modbus_config_t&) { return 1 + 2; }

size_t member_size(const vx_cclink_config_t& c) {
  size_t n = 2 + 4 + 2 + kLength;
  for (const auto& m : c.slot_maps) n += kLength + 3 * m.inputs.size() + kLength + 3 * m.outputs.size();
  return n + kLength + c.slot_map_ix.size();
}

}  // namespace

size_t device_args_size(const vx_device_cfg_t& d) { return text(d.name) + text(d.serial_number) + 1 + 2; }

size_t slot_args_size(const vx_slot_cfg_t& s) { return 2 + text(s.name) + 2 * 5; }

size_t signal_args_size(const vx_signal_t& s) {
  // An absent name is sized as an empty string, so an unnamed signal takes 42 fixed bytes plus 4,
  // 46 in all.
  return 2 + 2 + text(s.name.value_or("")) + 2 + 4 + 2 + 2 + 4 + 8 * 3;
}

size_t param_args_size(const vx_param_t& p) {
  return 2 + 2 + text(p.name.value_or("")) + 2 + 4 + 2 + 2 + 4 + 4 + kLength + p.default_value.size() + kLength +
         p.aux_value1.size() + kLength + p.aux_value2.size();
}

size_t bus_args_size(const vx_busconf_t& bus) {
  // std::visit picks the member_size overload for the alternative held; an alternative with no
  // overload would not compile.
  return 4 + std::visit([](const auto& member) { return member_size(member); }, bus.member);
}

}  // namespace vexa::tool
