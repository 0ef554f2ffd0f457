/*
 * Encodes and decodes the device-model records and bus configurations, with one fields template
 * per record naming its members. A Writer or a Reader is passed to that template as the operation,
 * so both directions share one field order. Lists travel as a wire count followed by their
 * elements, and the reader sizes each vector from that count before filling it. Failures are
 * recorded in the codec's status, and list loops stop once ok() turns false. Messages and bus
 * configurations are tagged by id or bus type and handled by hand around the same templates.
 */
#include "model/model_codec.h"

#include <cstdint>
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/vx_core.h"

namespace vx::rpc {
namespace {

// ---- lists -------------------------------------------------------------------

// Writes the vector's size as the wire count, then every element.
template <class T, class WriteElement>
void write_list(BasicCodec& c, const std::vector<T>& list, WriteElement&& write_element) {
  // A count above the 32-bit wire field is refused as an overrun, and nothing of the list is
  // written.
  if (list.size() > UINT32_MAX) {
    c.update_status(kBufferOverrun);
    return;
  }
  c.write_list_count(static_cast<uint32_t>(list.size()));
  for (const T& element : list) {
    // Stops at the first element whose encoding failed; the count already written still names the
    // full size.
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
  // Cleared first, so a refused count or a failed allocation leaves an empty list and a zero
  // count.
  list.clear();
  count_field = 0;
  uint32_t count = 0;
  c.read_list_count(count, min_element_size);
  if (!c.ok() || count == 0) return;
  // An allocation failure becomes kMemoryError instead of escaping the decoder.
  try {
    list.resize(count);
  } catch (const std::bad_alloc&) {
    list.clear();
    c.update_status(kMemoryError);
    return;
  }
  // Set only after the resize succeeded; a count of 70000 into a 16-bit field stores 4464 while
  // the vector holds 70000 elements.
  count_field = static_cast<Count>(count);
  for (T& element : list) {
    read_element(c, element);
    // After a failed element the loop ends with the vector at full size, the rest left
    // default-constructed.
    if (!c.ok()) return;
  }
}

// ---- the two directions ----------------------------------------------------------
// Each record's fields are named once, in wire order, by its `fields`
// visitor below; a Writer or a Reader gives them their encoding. `Rec`
// is the record as the direction sees it (const for the writer).

class Writer {
 public:
  // Rec reads this flag to decide whether records are const.
  static constexpr bool kWrites = true;
  explicit Writer(BasicCodec& c) : c_(c) {}

  void operator()(uint8_t v) { c_.write_u8(v); }
  void operator()(uint16_t v) { c_.write_u16(v); }
  void operator()(uint32_t v) { c_.write_u32(v); }
  void operator()(uint64_t v) { c_.write_u64(v); }
  void operator()(int32_t v) { c_.write_i32(v); }
  void operator()(bool v) { c_.write_bool(v); }
  void operator()(const std::string& v) { c_.write_string(v); }
  // A name the wire cannot carry when it is absent.
  void operator()(const std::optional<std::string>& v) {
    // Reported as kInvalidArgument, so an absent name is never written as an empty string.
    if (!v) {
      c_.update_status(kInvalidArgument);
      return;
    }
    c_.write_string(*v);
  }
  // The flags are loaded once; the wire holds that snapshot as a plain u32.
  void operator()(const std::atomic<uint32_t>& v) { c_.write_u32(v.load()); }
  void binary(const vx_binary_t& v) { c_.write_binary(v); }
  // The vector's size goes on the wire; the count field is not consulted.
  template <class Count, class T>
  void list(const Count& /*count_field*/, const std::vector<T>& list, size_t /*min_element_size*/) {
    // Elements go through visit_element, which handles lists of numbers and lists of records
    // alike.
    write_list(c_, list, [this](BasicCodec&, const T& element) { visit_element(*this, element); });
  }

 private:
  BasicCodec& c_;
};

class Reader {
 public:
  static constexpr bool kWrites = false;
  explicit Reader(BasicCodec& c) : c_(c) {}

  void operator()(uint8_t& v) { c_.read_u8(v); }
  void operator()(uint16_t& v) { c_.read_u16(v); }
  void operator()(uint32_t& v) { c_.read_u32(v); }
  void operator()(uint64_t& v) { c_.read_u64(v); }
  void operator()(int32_t& v) { c_.read_i32(v); }
  void operator()(bool& v) { c_.read_bool(v); }
  void operator()(std::string& v) { c_.read_string(v); }
  // emplace marks the name present before the read, so a decoded record always has a name, empty
  // or not.
  void operator()(std::optional<std::string>& v) { c_.read_string(v.emplace()); }
  void operator()(std::atomic<uint32_t>& v) {
    // Decoded into a plain local first, since the codec reads into uint32_t, then stored in one
    // step.
    uint32_t value = 0;
    c_.read_u32(value);
    v.store(value);
  }
  void binary(vx_binary_t& v) { c_.read_binary(v); }
  template <class Count, class T>
  void list(Count& count_field, std::vector<T>& list, size_t min_element_size) {
    read_list(c_, count_field, list, min_element_size, [this](BasicCodec&, T& element) { visit_element(*this, element); });
  }

 private:
  BasicCodec& c_;
};

// Const only for the writer, so one fields template binds both to the records written and to the
// records filled in.
template <class Op, class T>
using Rec = std::conditional_t<Op::kWrites, const T, T>;

// A list element: a number, or a record through its visitor.
template <class Op, class T>
void visit_element(Op& op, T& element) {
  // Numbers such as u32 parameter indices or u8 octets go straight to the operation; records go to
  // their fields overload, found at instantiation through the namespace of Op and so defined
  // below.
  if constexpr (std::is_arithmetic_v<std::remove_const_t<T>>) {
    op(element);
  } else {
    fields(op, element);
  }
}

// ---- device-model records --------------------------------------------------------

template <class Op>
void fields(Op& op, Rec<Op, vx_device_cfg_t>& d) {
  // The order of these calls is the wire order; moving one changes the format for both ends at
  // once.
  op(d.name);
  op(d.serial_number);
  op(d.webserver_enabled);
  op(d.n_slots);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_slot_cfg_t>& s) {
  op(s.name);
  op(s.input_bitlength);
  op(s.output_bitlength);
  op(s.n_inputs);
  op(s.n_outputs);
  op(s.n_params);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_signal_t>& s) {
  op(s.name);
  op(s.tag);
  op(s.datatype);
  op(s.bitlength);
  op(s.frame_offset);
  op(s.flags);
  op(s.default_value);
  op(s.aux_value1);
  op(s.aux_value2);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_param_t>& p) {
  op(p.name);
  op(p.tag);
  op(p.datatype);
  op(p.bitlength);
  op(p.frame_offset);
  op(p.flags);
  op(p.aux_word);
  // The three byte strings use op.binary, since vx_binary_t has no call operator in Writer or
  // Reader.
  op.binary(p.default_value);
  op.binary(p.aux_value1);
  op.binary(p.aux_value2);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_alarm_t>& a) {
  op(a.type);
  op(a.code);
}

// ---- bus configuration members ---------------------------------------------------

template <class Op>
void fields(Op& op, Rec<Op, vx_mock_config_t>& m) {
  op(m.placeholder);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_profinet_module_t>& m) {
  op(m.module_id);
  op(m.submodule_id);
  op.list(m.n_param_indices, m.param_indices, wire_size::kU32);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_profinet_config_t>& m) {
  op(m.vendor_id);
  op(m.device_id);
  op(m.dap_module_id);
  op(m.dap_identity_submodule_id);
  op(m.dap_interface_submodule_id);
  op(m.dap_port_1_submodule_id);
  op(m.dap_port_2_submodule_id);
  op(m.profile_id);
  op(m.profile_specific_type);
  op(m.min_device_interval);
  op(m.default_station_name);
  op(m.order_id);
  op(m.hw_revision);
  op(m.sw_revision_prefix);
  op(m.sw_revision_functional_enhancement);
  op(m.sw_revision_bug_fix);
  op(m.sw_revision_internal_change);
  op(m.revision_counter);
  // Two lists follow the fixed fields, each with its own wire count: modules as records, then slot
  // modules as plain u16 values.
  op.list(m.n_modules, m.modules, wire_size::kProfinetModule);
  op.list(m.n_slot_modules, m.slot_modules, wire_size::kU16);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_ethercat_item_t>& item) {
  op(item.word);
  op(item.byte);
  op(item.flag);
  op(item.word2);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_ethercat_list_t>& list) {
  op(list.name);
  op(list.number);
  op.list(list.n_items, list.items, wire_size::kEthercatItem);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_ethercat_group_t>& group) {
  op(group.id);
  // A group nests lists of lists, each level carrying its own count and minimum element size.
  op.list(group.n_first, group.first, wire_size::kEthercatList);
  op.list(group.n_second, group.second, wire_size::kEthercatList);
  op.list(group.n_items, group.items, wire_size::kEthercatItem);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_ethercat_config_t>& m) {
  op(m.value1);
  op(m.value2);
  op(m.value3);
  op(m.value4);
  op(m.value5);
  op(m.text1);
  op(m.text2);
  op(m.number1);
  op(m.number2);
  op.list(m.n_groups, m.groups, wire_size::kEthercatGroup);
  op.list(m.n_octets, m.octets, wire_size::kU8);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_ethernetip_config_t>& m) {
  op(m.vendor_id);
  op(m.device_type);
  op(m.product_code);
  op(m.major_revision);
  op(m.minor_revision);
  op(m.min_interval);
  op(m.default_interval);
  op(m.input_assembly_id);
  op(m.output_assembly_id);
  op(m.config_assembly_id);
  op(m.input_only_assembly_id);
  op(m.listen_only_assembly_id);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_modbus_config_t>& m) {
  op(m.unit_id);
  op(m.port);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_cclink_map_entry_t>& e) {
  op(e.offset);
  op(e.bit_device);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_cclink_slot_map_t>& map) {
  op.list(map.n_inputs, map.inputs, wire_size::kCclinkMapEntry);
  op.list(map.n_outputs, map.outputs, wire_size::kCclinkMapEntry);
}

template <class Op>
void fields(Op& op, Rec<Op, vx_cclink_config_t>& m) {
  op(m.vendor_code);
  op(m.model_code);
  op(m.equipment_ver);
  op.list(m.n_slot_maps, m.slot_maps, wire_size::kCclinkSlotMap);
  op.list(m.n_slot_map_ix, m.slot_map_ix, wire_size::kU8);
}

// Builds a one-off Writer over the codec for a single record; read_fields does the same with a
// Reader.
template <class T>
void write_fields(BasicCodec& c, const T& record) {
  Writer writer(c);
  fields(writer, record);
}

template <class T>
void read_fields(BasicCodec& c, T& record) {
  Reader reader(c);
  fields(reader, record);
}

// The member a bus type selects; monostate for a bus type without one.
using BusMember = decltype(vx_busconf_t::member);

// The returned index is the variant alternative the bus type needs, pinned by the asserts below;
// any other bus type gives 0.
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

// Reordering the variant's alternatives breaks these checks instead of pairing a bus type with the
// wrong member.
static_assert(std::is_same_v<std::variant_alternative_t<1, BusMember>, vx_mock_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<2, BusMember>, vx_profinet_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<3, BusMember>, vx_ethercat_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, BusMember>, vx_ethernetip_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<5, BusMember>, vx_modbus_config_t>);
static_assert(std::is_same_v<std::variant_alternative_t<6, BusMember>, vx_cclink_config_t>);

}  // namespace

// ---- device-model records --------------------------------------------------------

void write_record(BasicCodec& c, const vx_device_cfg_t& d) { write_fields(c, d); }
// Each device-model record is handed straight to its fields list.
void read_record(BasicCodec& c, vx_device_cfg_t& d) { read_fields(c, d); }
void write_record(BasicCodec& c, const vx_slot_cfg_t& s) { write_fields(c, s); }
void read_record(BasicCodec& c, vx_slot_cfg_t& s) { read_fields(c, s); }
void write_record(BasicCodec& c, const vx_signal_t& s) { write_fields(c, s); }
void read_record(BasicCodec& c, vx_signal_t& s) { read_fields(c, s); }
void write_record(BasicCodec& c, const vx_param_t& p) { write_fields(c, p); }
void read_record(BasicCodec& c, vx_param_t& p) { read_fields(c, p); }
void write_record(BasicCodec& c, const vx_alarm_t& a) { write_fields(c, a); }
void read_record(BasicCodec& c, vx_alarm_t& a) { read_fields(c, a); }

// A union on its id: the error kind carries its uint32 code, every other kind
// one byte (the low byte of `error`, 0 for the messages the core queues).
void write_record(BasicCodec& c, const vx_message_t& m) {
  // The id goes first so the reader knows the payload width: VX_MESSAGE_ID_ERROR is followed by 4
  // bytes, any other id by 1, so an error value 0x1234 under another id is sent as 0x34.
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
  // Cleared before anything is known, so a failed id read leaves 0 and reads no payload.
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
  // A member that does not match the bus type is refused before the bus type is written, so
  // nothing of the record goes out.
  if (b.member.index() != member_index_of(b.bustype)) {
    c.update_status(kInvalidArgument);
    return;
  }
  c.write_i32(b.bustype);
  std::visit(
      [&c](const auto& member) {
        // The monostate alternative writes nothing after the bus type.
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) write_fields(c, member);
      },
      b.member);
}

void read_record(BasicCodec& c, vx_busconf_t& b) {
  // Reset first, so a failed bus type read or an unknown bus type leaves the monostate member.
  b.member = std::monostate{};
  c.read_i32(b.bustype);
  if (!c.ok()) return;
  switch (b.bustype) {
    // emplace builds a default member of the matching type, and its fields are then read into it
    // in place.
    case VX_BUSTYPE_MOCK: read_fields(c, b.member.emplace<vx_mock_config_t>()); break;
    case VX_BUSTYPE_PROFINET: read_fields(c, b.member.emplace<vx_profinet_config_t>()); break;
    case VX_BUSTYPE_ETHERCAT: read_fields(c, b.member.emplace<vx_ethercat_config_t>()); break;
    case VX_BUSTYPE_ETHERNETIP: read_fields(c, b.member.emplace<vx_ethernetip_config_t>()); break;
    case VX_BUSTYPE_MODBUS: read_fields(c, b.member.emplace<vx_modbus_config_t>()); break;
    case VX_BUSTYPE_CCLINK: read_fields(c, b.member.emplace<vx_cclink_config_t>()); break;
    default: break;  // nothing follows a bus type without a member
  }
}

}  // namespace vx::rpc
