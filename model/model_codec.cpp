#include "model/model_codec.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/vx_core.h"

namespace vx::rpc {
namespace {

// ---- lists -------------------------------------------------------------------

// Writes the vector's size as the wire count, then every element.
template <class T, class WriteElement>
void write_list(BasicCodec& c, const std::vector<T>& list, WriteElement&& write_element) {
  if (list.size() > UINT32_MAX) {
    c.update_status(kBufferOverrun);
    return;
  }
  c.write_list_count(static_cast<uint32_t>(list.size()));
  for (const T& element : list) {
    if (!c.ok()) return;
    write_element(c, element);
  }
}

// Reads a count, refuses one that cannot fit in the rest of the message
// (before allocating), then reads every element in place. Stores the low bits
// of the wire count in `count_field`.
template <class Count, class T, class ReadElement>
void read_list(BasicCodec& c, Count& count_field, std::vector<T>& list, size_t min_element_size,
               ReadElement&& read_element) {
  list.clear();
  count_field = 0;
  uint32_t count = 0;
  c.read_list_count(count, min_element_size);
  if (!c.ok() || count == 0) return;
  try {
    list.resize(count);
  } catch (const std::bad_alloc&) {
    list.clear();
    c.update_status(kMemoryError);
    return;
  }
  count_field = static_cast<Count>(count);
  for (T& element : list) {
    read_element(c, element);
    if (!c.ok()) return;
  }
}

void write_u8_element(BasicCodec& c, uint8_t v) { c.write_u8(v); }
void write_u16_element(BasicCodec& c, uint16_t v) { c.write_u16(v); }
void write_u32_element(BasicCodec& c, uint32_t v) { c.write_u32(v); }
void read_u8_element(BasicCodec& c, uint8_t& v) { c.read_u8(v); }
void read_u16_element(BasicCodec& c, uint16_t& v) { c.read_u16(v); }
void read_u32_element(BasicCodec& c, uint32_t& v) { c.read_u32(v); }

// ---- bus configuration members ---------------------------------------------------

void write_member(BasicCodec& c, const vx_mock_config_t& m) { c.write_u8(m.placeholder); }

void read_member(BasicCodec& c, vx_mock_config_t& m) { c.read_u8(m.placeholder); }

void write_module(BasicCodec& c, const vx_profinet_module_t& m) {
  c.write_u32(m.module_id);
  c.write_u32(m.submodule_id);
  write_list(c, m.param_indices, write_u32_element);
}

void read_module(BasicCodec& c, vx_profinet_module_t& m) {
  c.read_u32(m.module_id);
  c.read_u32(m.submodule_id);
  read_list(c, m.n_param_indices, m.param_indices, wire_size::kU32, read_u32_element);
}

void write_member(BasicCodec& c, const vx_profinet_config_t& m) {
  c.write_u16(m.vendor_id);
  c.write_u16(m.device_id);
  c.write_u32(m.dap_module_id);
  c.write_u32(m.dap_identity_submodule_id);
  c.write_u32(m.dap_interface_submodule_id);
  c.write_u32(m.dap_port_1_submodule_id);
  c.write_u32(m.dap_port_2_submodule_id);
  c.write_u16(m.profile_id);
  c.write_u16(m.profile_specific_type);
  c.write_u16(m.min_device_interval);
  c.write_string(m.default_station_name);
  c.write_string(m.order_id);
  c.write_u16(m.hw_revision);
  c.write_u8(m.sw_revision_prefix);
  c.write_u8(m.sw_revision_functional_enhancement);
  c.write_u8(m.sw_revision_bug_fix);
  c.write_u8(m.sw_revision_internal_change);
  c.write_u16(m.revision_counter);
  write_list(c, m.modules, write_module);
  write_list(c, m.slot_modules, write_u16_element);
}

void read_member(BasicCodec& c, vx_profinet_config_t& m) {
  c.read_u16(m.vendor_id);
  c.read_u16(m.device_id);
  c.read_u32(m.dap_module_id);
  c.read_u32(m.dap_identity_submodule_id);
  c.read_u32(m.dap_interface_submodule_id);
  c.read_u32(m.dap_port_1_submodule_id);
  c.read_u32(m.dap_port_2_submodule_id);
  c.read_u16(m.profile_id);
  c.read_u16(m.profile_specific_type);
  c.read_u16(m.min_device_interval);
  c.read_string(m.default_station_name);
  c.read_string(m.order_id);
  c.read_u16(m.hw_revision);
  c.read_u8(m.sw_revision_prefix);
  c.read_u8(m.sw_revision_functional_enhancement);
  c.read_u8(m.sw_revision_bug_fix);
  c.read_u8(m.sw_revision_internal_change);
  c.read_u16(m.revision_counter);
  read_list(c, m.n_modules, m.modules, wire_size::kProfinetModule, read_module);
  read_list(c, m.n_slot_modules, m.slot_modules, wire_size::kU16, read_u16_element);
}

void write_item(BasicCodec& c, const vx_ethercat_item_t& item) {
  c.write_u16(item.word);
  c.write_u8(item.byte);
  c.write_bool(item.flag);
  c.write_u16(item.word2);
}

void read_item(BasicCodec& c, vx_ethercat_item_t& item) {
  c.read_u16(item.word);
  c.read_u8(item.byte);
  c.read_bool(item.flag);
  c.read_u16(item.word2);
}

void write_ethercat_list(BasicCodec& c, const vx_ethercat_list_t& list) {
  c.write_string(list.name);
  c.write_u16(list.number);
  write_list(c, list.items, write_item);
}

void read_ethercat_list(BasicCodec& c, vx_ethercat_list_t& list) {
  c.read_string(list.name);
  c.read_u16(list.number);
  read_list(c, list.n_items, list.items, wire_size::kEthercatItem, read_item);
}

void write_group(BasicCodec& c, const vx_ethercat_group_t& group) {
  c.write_u32(group.id);
  write_list(c, group.first, write_ethercat_list);
  write_list(c, group.second, write_ethercat_list);
  write_list(c, group.items, write_item);
}

void read_group(BasicCodec& c, vx_ethercat_group_t& group) {
  c.read_u32(group.id);
  read_list(c, group.n_first, group.first, wire_size::kEthercatList, read_ethercat_list);
  read_list(c, group.n_second, group.second, wire_size::kEthercatList, read_ethercat_list);
  read_list(c, group.n_items, group.items, wire_size::kEthercatItem, read_item);
}

void write_member(BasicCodec& c, const vx_ethercat_config_t& m) {
  c.write_u32(m.value1);
  c.write_u32(m.value2);
  c.write_u32(m.value3);
  c.write_u32(m.value4);
  c.write_u32(m.value5);
  c.write_string(m.text1);
  c.write_string(m.text2);
  c.write_u16(m.number1);
  c.write_u16(m.number2);
  write_list(c, m.groups, write_group);
  write_list(c, m.octets, write_u8_element);
}

void read_member(BasicCodec& c, vx_ethercat_config_t& m) {
  c.read_u32(m.value1);
  c.read_u32(m.value2);
  c.read_u32(m.value3);
  c.read_u32(m.value4);
  c.read_u32(m.value5);
  c.read_string(m.text1);
  c.read_string(m.text2);
  c.read_u16(m.number1);
  c.read_u16(m.number2);
  read_list(c, m.n_groups, m.groups, wire_size::kEthercatGroup, read_group);
  read_list(c, m.n_octets, m.octets, wire_size::kU8, read_u8_element);
}

void write_member(BasicCodec& c, const vx_ethernetip_config_t& m) {
  c.write_u16(m.vendor_id);
  c.write_u16(m.device_type);
  c.write_u16(m.product_code);
  c.write_u8(m.major_revision);
  c.write_u8(m.minor_revision);
  c.write_u32(m.min_interval);
  c.write_u32(m.default_interval);
  c.write_u16(m.input_assembly_id);
  c.write_u16(m.output_assembly_id);
  c.write_u16(m.config_assembly_id);
  c.write_u16(m.input_only_assembly_id);
  c.write_u16(m.listen_only_assembly_id);
}

void read_member(BasicCodec& c, vx_ethernetip_config_t& m) {
  c.read_u16(m.vendor_id);
  c.read_u16(m.device_type);
  c.read_u16(m.product_code);
  c.read_u8(m.major_revision);
  c.read_u8(m.minor_revision);
  c.read_u32(m.min_interval);
  c.read_u32(m.default_interval);
  c.read_u16(m.input_assembly_id);
  c.read_u16(m.output_assembly_id);
  c.read_u16(m.config_assembly_id);
  c.read_u16(m.input_only_assembly_id);
  c.read_u16(m.listen_only_assembly_id);
}

void write_member(BasicCodec& c, const vx_modbus_config_t& m) {
  c.write_u8(m.unit_id);
  c.write_u16(m.port);
}

void read_member(BasicCodec& c, vx_modbus_config_t& m) {
  c.read_u8(m.unit_id);
  c.read_u16(m.port);
}

void write_map_entry(BasicCodec& c, const vx_cclink_map_entry_t& e) {
  c.write_u16(e.offset);
  c.write_bool(e.bit_device);
}

void read_map_entry(BasicCodec& c, vx_cclink_map_entry_t& e) {
  c.read_u16(e.offset);
  c.read_bool(e.bit_device);
}

void write_slot_map(BasicCodec& c, const vx_cclink_slot_map_t& map) {
  write_list(c, map.inputs, write_map_entry);
  write_list(c, map.outputs, write_map_entry);
}

void read_slot_map(BasicCodec& c, vx_cclink_slot_map_t& map) {
  read_list(c, map.n_inputs, map.inputs, wire_size::kCclinkMapEntry, read_map_entry);
  read_list(c, map.n_outputs, map.outputs, wire_size::kCclinkMapEntry, read_map_entry);
}

void write_member(BasicCodec& c, const vx_cclink_config_t& m) {
  c.write_u16(m.vendor_code);
  c.write_u32(m.model_code);
  c.write_u16(m.equipment_ver);
  write_list(c, m.slot_maps, write_slot_map);
  write_list(c, m.slot_map_ix, write_u8_element);
}

void read_member(BasicCodec& c, vx_cclink_config_t& m) {
  c.read_u16(m.vendor_code);
  c.read_u32(m.model_code);
  c.read_u16(m.equipment_ver);
  read_list(c, m.n_slot_maps, m.slot_maps, wire_size::kCclinkSlotMap, read_slot_map);
  read_list(c, m.n_slot_map_ix, m.slot_map_ix, wire_size::kU8, read_u8_element);
}

// The member a bus type selects; monostate for a bus type without one.
using BusMember = decltype(vx_busconf_t::member);

size_t member_index_of(int32_t bustype) {
  switch (bustype) {
    case VX_BUSTYPE_MOCK: return 1;
    case VX_BUSTYPE_PROFINET: return 2;
    case VX_BUSTYPE_ETHERCAT: return 3;
    case VX_BUSTYPE_ETHERNETIP: return 4;
    case VX_BUSTYPE_MODBUS: return 5;
    case VX_BUSTYPE_CCLINK: return 6;
    default: return 0;
  }
}

static_assert(std::is_same_v<std::variant_alternative_t<1, BusMember>, vx_mock_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<2, BusMember>, vx_profinet_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<3, BusMember>, vx_ethercat_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, BusMember>, vx_ethernetip_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<5, BusMember>, vx_modbus_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<6, BusMember>, vx_cclink_config_t>);

}  // namespace

// ---- device-model records --------------------------------------------------------

void write_record(BasicCodec& c, const vx_device_cfg_t& d) {
  c.write_string(d.name);
  c.write_string(d.serial_number);
  c.write_bool(d.webserver_enabled);
  c.write_u16(d.n_slots);
}

void read_record(BasicCodec& c, vx_device_cfg_t& d) {
  c.read_string(d.name);
  c.read_string(d.serial_number);
  c.read_bool(d.webserver_enabled);
  c.read_u16(d.n_slots);
}

void write_record(BasicCodec& c, const vx_slot_cfg_t& s) {
  c.write_string(s.name);
  c.write_u16(s.input_bitlength);
  c.write_u16(s.output_bitlength);
  c.write_u16(s.n_inputs);
  c.write_u16(s.n_outputs);
  c.write_u16(s.n_params);
}

void read_record(BasicCodec& c, vx_slot_cfg_t& s) {
  c.read_string(s.name);
  c.read_u16(s.input_bitlength);
  c.read_u16(s.output_bitlength);
  c.read_u16(s.n_inputs);
  c.read_u16(s.n_outputs);
  c.read_u16(s.n_params);
}

void write_record(BasicCodec& c, const vx_signal_t& s) {
  if (!s.name) {
    c.update_status(kInvalidArgument);
    return;
  }
  c.write_string(*s.name);
  c.write_u16(s.tag);
  c.write_i32(s.datatype);
  c.write_u16(s.bitlength);
  c.write_u16(s.frame_offset);
  c.write_u32(s.flags);
  c.write_u64(s.default_value);
  c.write_u64(s.aux_value1);
  c.write_u64(s.aux_value2);
}

void read_record(BasicCodec& c, vx_signal_t& s) {
  s.name.emplace();
  c.read_string(*s.name);
  c.read_u16(s.tag);
  c.read_i32(s.datatype);
  c.read_u16(s.bitlength);
  c.read_u16(s.frame_offset);
  c.read_u32(s.flags);
  c.read_u64(s.default_value);
  c.read_u64(s.aux_value1);
  c.read_u64(s.aux_value2);
}

void write_record(BasicCodec& c, const vx_param_t& p) {
  if (!p.name) {
    c.update_status(kInvalidArgument);
    return;
  }
  c.write_string(*p.name);
  c.write_u16(p.tag);
  c.write_i32(p.datatype);
  c.write_u16(p.bitlength);
  c.write_u16(p.frame_offset);
  c.write_u32(p.flags.load());
  c.write_u32(p.aux_word);
  c.write_binary(p.default_value);
  c.write_binary(p.aux_value1);
  c.write_binary(p.aux_value2);
}

void read_record(BasicCodec& c, vx_param_t& p) {
  p.name.emplace();
  c.read_string(*p.name);
  c.read_u16(p.tag);
  c.read_i32(p.datatype);
  c.read_u16(p.bitlength);
  c.read_u16(p.frame_offset);
  uint32_t flags = 0;
  c.read_u32(flags);
  p.flags.store(flags);
  c.read_u32(p.aux_word);
  c.read_binary(p.default_value);
  c.read_binary(p.aux_value1);
  c.read_binary(p.aux_value2);
}

void write_record(BasicCodec& c, const vx_alarm_t& a) {
  c.write_i32(a.type);
  c.write_u16(a.code);
}

void read_record(BasicCodec& c, vx_alarm_t& a) {
  c.read_i32(a.type);
  c.read_u16(a.code);
}

// A union on its id: the error kind carries its uint32 code, every other kind
// one byte (the low byte of `error`, 0 for the messages the core queues).
void write_record(BasicCodec& c, const vx_message_t& m) {
  c.write_i32(static_cast<int32_t>(m.id));
  if (m.id == VX_MESSAGE_ID_ERROR) {
    c.write_u32(m.error);
  } else {
    c.write_u8(static_cast<uint8_t>(m.error));
  }
}

void read_record(BasicCodec& c, vx_message_t& m) {
  int32_t id = 0;
  c.read_i32(id);
  m.id = static_cast<uint32_t>(id);
  m.error = 0;
  if (!c.ok()) return;
  if (m.id == VX_MESSAGE_ID_ERROR) {
    c.read_u32(m.error);
  } else {
    uint8_t value = 0;
    c.read_u8(value);
    m.error = value;
  }
}

void write_record(BasicCodec& c, const vx_busconf_t& b) {
  if (b.member.index() != member_index_of(b.bustype)) {
    c.update_status(kInvalidArgument);
    return;
  }
  c.write_i32(b.bustype);
  std::visit(
      [&c](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) write_member(c, member);
      },
      b.member);
}

void read_record(BasicCodec& c, vx_busconf_t& b) {
  b.member = std::monostate{};
  c.read_i32(b.bustype);
  if (!c.ok()) return;
  switch (b.bustype) {
    case VX_BUSTYPE_MOCK: read_member(c, b.member.emplace<vx_mock_config_t>()); break;
    case VX_BUSTYPE_PROFINET: read_member(c, b.member.emplace<vx_profinet_config_t>()); break;
    case VX_BUSTYPE_ETHERCAT: read_member(c, b.member.emplace<vx_ethercat_config_t>()); break;
    case VX_BUSTYPE_ETHERNETIP: read_member(c, b.member.emplace<vx_ethernetip_config_t>()); break;
    case VX_BUSTYPE_MODBUS: read_member(c, b.member.emplace<vx_modbus_config_t>()); break;
    case VX_BUSTYPE_CCLINK: read_member(c, b.member.emplace<vx_cclink_config_t>()); break;
    default: break;  // nothing follows a bus type without a member
  }
}

}  // namespace vx::rpc
