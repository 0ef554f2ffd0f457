// Device-model records: what the host sends to describe its device, the bus
// configuration members, and the stored device tree that the configuration
// calls build and the adapters read.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// ---- data and bus types -------------------------------------------------------
enum vx_dtype_t : int32_t {
  VX_DTYPE_INT8 = 0,
  VX_DTYPE_UINT8 = 1,
  VX_DTYPE_INT16 = 2,
  VX_DTYPE_UINT16 = 3,
  VX_DTYPE_INT32 = 4,
  VX_DTYPE_UINT32 = 5,
  VX_DTYPE_REAL32 = 6,
};

enum vx_bustype_t : int32_t {
  VX_BUSTYPE_MOCK = 0,
  VX_BUSTYPE_PROFINET = 1,
  VX_BUSTYPE_ETHERCAT = 2,
  VX_BUSTYPE_ETHERNETIP = 3,
  VX_BUSTYPE_MODBUS = 4,
  VX_BUSTYPE_CCLINK = 5,
};

// Flag bits owned by the core; every other bit of `flags` is the host's.
constexpr uint32_t VX_SIGNAL_FLAG_ARRAY = 0x01;   // set when bitlength differs from the element size
constexpr uint32_t VX_PARAM_FLAG_WRITTEN = 0x80;  // written by the bus, not fetched by the host yet

using vx_binary_t = std::vector<uint8_t>;

// ---- records sent by the host --------------------------------------------------
struct vx_device_cfg_t {
  std::string name;
  std::string serial_number;
  bool webserver_enabled = false;
  uint16_t n_slots = 0;
};

struct vx_slot_cfg_t {
  std::string name;
  uint16_t input_bitlength = 0;
  uint16_t output_bitlength = 0;
  uint16_t n_inputs = 0;
  uint16_t n_outputs = 0;
  uint16_t n_params = 0;
};

// One input or output signal; stored field for field. An entry whose name is
// absent has not been configured yet.
struct vx_signal_t {
  std::optional<std::string> name;
  uint16_t tag = 0;
  int32_t datatype = 0;  // vx_dtype_t
  uint16_t bitlength = 0;
  uint16_t frame_offset = 0;
  uint32_t flags = 0;
  uint64_t default_value = 0;
  uint64_t aux_value1 = 0;
  uint64_t aux_value2 = 0;
};

// One parameter. `flags` is changed atomically (the bus side sets
// VX_PARAM_FLAG_WRITTEN while the host may clear it).
struct vx_param_t {
  vx_param_t() = default;
  vx_param_t(const vx_param_t& o) { assign(o); }
  vx_param_t& operator=(const vx_param_t& o) { return assign(o); }
  // Moves never allocate, so a stored entry can be replaced by a finished
  // copy without a failure half way.
  vx_param_t(vx_param_t&& o) noexcept { assign(std::move(o)); }
  vx_param_t& operator=(vx_param_t&& o) noexcept { return assign(std::move(o)); }

  std::optional<std::string> name;
  uint16_t tag = 0;
  int32_t datatype = 0;  // vx_dtype_t
  uint16_t bitlength = 0;
  uint16_t frame_offset = 0;
  std::atomic<uint32_t> flags{0};
  uint32_t aux_word = 0;
  vx_binary_t default_value;
  vx_binary_t aux_value1;
  vx_binary_t aux_value2;

 private:
  // Copies or moves every member; `flags` (an atomic) by value.
  template <class Other>
  vx_param_t& assign(Other&& o) {
    name = std::forward<Other>(o).name;
    tag = o.tag;
    datatype = o.datatype;
    bitlength = o.bitlength;
    frame_offset = o.frame_offset;
    flags.store(o.flags.load());
    aux_word = o.aux_word;
    default_value = std::forward<Other>(o).default_value;
    aux_value1 = std::forward<Other>(o).aux_value1;
    aux_value2 = std::forward<Other>(o).aux_value2;
    return *this;
  }
};

struct vx_alarm_t {
  int32_t type = 0;
  uint16_t code = 0;
};

// ---- bus configuration members -------------------------------------------------
// List counts: the wire carries a u32 count; where a record keeps a narrower
// count field, it holds the low bits of the wire count, and the vector holds
// every decoded element (so the count field never exceeds the vector's size).
struct vx_mock_config_t {
  uint8_t placeholder = 0;
};

struct vx_profinet_module_t {
  uint32_t module_id = 0;
  uint32_t submodule_id = 0;
  uint16_t n_param_indices = 0;
  std::vector<uint32_t> param_indices;
};

struct vx_profinet_config_t {
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint32_t dap_module_id = 0;
  uint32_t dap_identity_submodule_id = 0;
  uint32_t dap_interface_submodule_id = 0;
  uint32_t dap_port_1_submodule_id = 0;
  uint32_t dap_port_2_submodule_id = 0;
  uint16_t profile_id = 0;
  uint16_t profile_specific_type = 0;
  uint16_t min_device_interval = 0;
  std::string default_station_name;
  std::string order_id;
  uint16_t hw_revision = 0;
  uint8_t sw_revision_prefix = 0;
  uint8_t sw_revision_functional_enhancement = 0;
  uint8_t sw_revision_bug_fix = 0;
  uint8_t sw_revision_internal_change = 0;
  uint16_t revision_counter = 0;
  uint16_t n_modules = 0;
  std::vector<vx_profinet_module_t> modules;
  uint16_t n_slot_modules = 0;
  std::vector<uint16_t> slot_modules;
};

struct vx_ethercat_item_t {
  uint16_t word = 0;
  uint8_t byte = 0;
  bool flag = false;
  uint16_t word2 = 0;
};

struct vx_ethercat_list_t {
  std::string name;
  uint16_t number = 0;
  uint8_t n_items = 0;
  std::vector<vx_ethercat_item_t> items;
};

struct vx_ethercat_group_t {
  uint32_t id = 0;
  uint8_t n_first = 0;
  std::vector<vx_ethercat_list_t> first;
  uint8_t n_second = 0;
  std::vector<vx_ethercat_list_t> second;
  uint8_t n_items = 0;
  std::vector<vx_ethercat_item_t> items;
};

struct vx_ethercat_config_t {
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  uint32_t value4 = 0;
  uint32_t value5 = 0;
  std::string text1;
  std::string text2;
  uint16_t number1 = 0;
  uint16_t number2 = 0;
  uint8_t n_groups = 0;
  std::vector<vx_ethercat_group_t> groups;
  uint8_t n_octets = 0;
  std::vector<uint8_t> octets;
};

struct vx_ethernetip_config_t {
  uint16_t vendor_id = 0;
  uint16_t device_type = 0;
  uint16_t product_code = 0;
  uint8_t major_revision = 0;
  uint8_t minor_revision = 0;
  uint32_t min_interval = 0;
  uint32_t default_interval = 0;
  uint16_t input_assembly_id = 0;
  uint16_t output_assembly_id = 0;
  uint16_t config_assembly_id = 0;
  uint16_t input_only_assembly_id = 0;
  uint16_t listen_only_assembly_id = 0;
};

struct vx_modbus_config_t {
  uint8_t unit_id = 0;
  uint16_t port = 0;
};

struct vx_cclink_map_entry_t {
  uint16_t offset = 0;
  bool bit_device = false;
};

struct vx_cclink_slot_map_t {
  uint16_t n_inputs = 0;
  std::vector<vx_cclink_map_entry_t> inputs;
  uint16_t n_outputs = 0;
  std::vector<vx_cclink_map_entry_t> outputs;
};

struct vx_cclink_config_t {
  uint16_t vendor_code = 0;
  uint32_t model_code = 0;
  uint16_t equipment_ver = 0;
  uint8_t n_slot_maps = 0;
  std::vector<vx_cclink_slot_map_t> slot_maps;
  uint8_t n_slot_map_ix = 0;
  std::vector<uint8_t> slot_map_ix;
};

// The bus configuration: the bus type (the wire discriminator) and the member
// of that type; monostate for a bus type outside 0..5.
struct vx_busconf_t {
  int32_t bustype = VX_BUSTYPE_MOCK;
  std::variant<std::monostate, vx_mock_config_t, vx_profinet_config_t, vx_ethercat_config_t,
               vx_ethernetip_config_t, vx_modbus_config_t, vx_cclink_config_t>
      member;
};

// ---- the stored tree -------------------------------------------------------------
struct vx_slot_t {
  std::optional<std::string> name;  // absent until the slot is added
  uint16_t n_inputs = 0;
  std::vector<vx_signal_t> inputs;
  uint16_t input_bitlength = 0;
  uint16_t n_outputs = 0;
  std::vector<vx_signal_t> outputs;
  uint16_t output_bitlength = 0;
  uint16_t n_params = 0;
  std::vector<vx_param_t> params;
};

struct vx_device_t {
  std::string name;
  std::string serial_number;
  bool webserver_enabled = false;
  int32_t bustype = VX_BUSTYPE_MOCK;
  uint16_t n_slots = 0;
  std::vector<vx_slot_t> slots;
};

// ---- data type helpers -----------------------------------------------------------
// Element size in bits; logs "Unknown data type - bitlen undefined\n" at FATAL
// and returns 1 for a value outside the enumeration.
uint16_t vx_dtype_bitlen(int32_t datatype);
// Name of a data type ("INT8" ... "REAL32"); `unknown` for a value outside
// the enumeration. vx_dtype_name gives "unknown data type" there.
const char* vx_dtype_name_or(int32_t datatype, const char* unknown);
const char* vx_dtype_name(int32_t datatype);
bool vx_dtype_valid(int32_t datatype);
uint16_t vx_signal_element_count(const vx_signal_t* signal);
constexpr uint16_t vx_bytes_of_bits(uint16_t bitlength) { return static_cast<uint16_t>((bitlength + 7u) / 8u); }
// Bytes of one element of a data type; 0 for a value outside the
// enumeration (and without a log line, unlike vx_dtype_bitlen).
constexpr uint16_t vx_dtype_bytes(int32_t datatype) {
  switch (datatype) {
    case VX_DTYPE_INT8:
    case VX_DTYPE_UINT8:
      return 1;
    case VX_DTYPE_INT16:
    case VX_DTYPE_UINT16:
      return 2;
    case VX_DTYPE_INT32:
    case VX_DTYPE_UINT32:
    case VX_DTYPE_REAL32:
      return 4;
    default:
      return 0;
  }
}
const char* vx_bustype_name(int32_t bustype);
