// Device-model records built on the test side: the configuration records
// with the fields a test cares about, and an empty bus configuration of each
// bus type. Needs only the model headers (no test framework), so the fuzz
// targets can use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/vx_model.h"

namespace vexa::test {

inline vx_device_cfg_t device_cfg(uint16_t n_slots, const char* name = "dev", bool web = false) {
  vx_device_cfg_t cfg;
  cfg.name = name;
  cfg.serial_number = "SN-1";
  cfg.webserver_enabled = web;
  cfg.n_slots = n_slots;
  return cfg;
}

inline vx_slot_cfg_t slot_cfg(uint16_t in_bits, uint16_t out_bits, uint16_t n_in, uint16_t n_out, uint16_t n_params,
                              const char* name = "slot") {
  vx_slot_cfg_t cfg;
  cfg.name = name;
  cfg.input_bitlength = in_bits;
  cfg.output_bitlength = out_bits;
  cfg.n_inputs = n_in;
  cfg.n_outputs = n_out;
  cfg.n_params = n_params;
  return cfg;
}

inline vx_signal_t signal(const char* name, int32_t datatype, uint16_t bitlength, uint16_t offset,
                          uint32_t flags = 0) {
  vx_signal_t s;
  s.name = name;
  s.datatype = datatype;
  s.bitlength = bitlength;
  s.frame_offset = offset;
  s.flags = flags;
  return s;
}

inline vx_param_t param(const char* name, int32_t datatype, uint16_t bitlength, uint16_t offset,
                        std::vector<uint8_t> default_value = {}, uint32_t flags = 0) {
  vx_param_t p;
  p.name = name;
  p.datatype = datatype;
  p.bitlength = bitlength;
  p.frame_offset = offset;
  p.flags = flags;
  p.default_value = std::move(default_value);
  return p;
}

// A CC-Link slot map: each input and each output signal at its
// {offset, bit_device}, with the counts set to match.
inline vx_cclink_slot_map_t cclink_map(std::vector<vx_cclink_map_entry_t> inputs,
                                       std::vector<vx_cclink_map_entry_t> outputs) {
  vx_cclink_slot_map_t map;
  map.n_inputs = static_cast<uint16_t>(inputs.size());
  map.inputs = std::move(inputs);
  map.n_outputs = static_cast<uint16_t>(outputs.size());
  map.outputs = std::move(outputs);
  return map;
}

// A CC-Link bus configuration with the example's vendor and model codes:
// slot i uses slot_maps[slot_map_ix[i]].
inline vx_busconf_t cclink_busconf(std::vector<vx_cclink_slot_map_t> slot_maps, std::vector<uint8_t> slot_map_ix,
                                   uint16_t equipment_ver = 1) {
  vx_cclink_config_t c;
  c.vendor_code = 0x0F2A;
  c.model_code = 0x00010002;
  c.equipment_ver = equipment_ver;
  c.n_slot_maps = static_cast<uint8_t>(slot_maps.size());
  c.slot_maps = std::move(slot_maps);
  c.n_slot_map_ix = static_cast<uint8_t>(slot_map_ix.size());
  c.slot_map_ix = std::move(slot_map_ix);
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_CCLINK;
  bus.member = std::move(c);
  return bus;
}

// An EtherNet/IP bus configuration with the identity of the example
// (vendor 1234, device type 0x2B, product code 42, revision 1.2, intervals
// 2 ms minimum, 10 ms default) and the given assembly ids.
inline vx_busconf_t ethernetip_busconf(uint16_t input_id = 100, uint16_t output_id = 150, uint16_t config_id = 151,
                                       uint16_t input_only_id = 152, uint16_t listen_only_id = 153) {
  vx_ethernetip_config_t c;
  c.vendor_id = 1234;
  c.device_type = 0x2B;
  c.product_code = 42;
  c.major_revision = 1;
  c.minor_revision = 2;
  c.min_interval = 2000;
  c.default_interval = 10000;
  c.input_assembly_id = input_id;
  c.output_assembly_id = output_id;
  c.config_assembly_id = config_id;
  c.input_only_assembly_id = input_only_id;
  c.listen_only_assembly_id = listen_only_id;
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_ETHERNETIP;
  bus.member = c;
  return bus;
}

// A PROFINET module entry: module and submodule id and the record index of
// each parameter.
inline vx_profinet_module_t profinet_module(uint32_t module_id, uint32_t submodule_id,
                                            std::vector<uint32_t> param_indices = {}) {
  vx_profinet_module_t m;
  m.module_id = module_id;
  m.submodule_id = submodule_id;
  m.n_param_indices = static_cast<uint16_t>(param_indices.size());
  m.param_indices = std::move(param_indices);
  return m;
}

// A PROFINET bus configuration: vendor 0xFEED, device 0x0001, DAP module 1
// with submodules 1, 0x8000, 0x8001 and 0x8002, station name "vexa-pn-test",
// minimum device interval 32; core slot i uses modules[slot_modules[i]].
inline vx_busconf_t profinet_busconf(std::vector<vx_profinet_module_t> modules, std::vector<uint16_t> slot_modules,
                                     uint16_t min_device_interval = 32) {
  vx_profinet_config_t c;
  c.vendor_id = 0xFEED;
  c.device_id = 0x0001;
  c.dap_module_id = 0x00000001;
  c.dap_identity_submodule_id = 0x00000001;
  c.dap_interface_submodule_id = 0x00008000;
  c.dap_port_1_submodule_id = 0x00008001;
  c.dap_port_2_submodule_id = 0x00008002;
  c.profile_id = 0x1234;
  c.profile_specific_type = 0x5678;
  c.min_device_interval = min_device_interval;
  c.default_station_name = "vexa-pn-test";
  c.order_id = "VX-PN-1";
  c.hw_revision = 3;
  c.sw_revision_prefix = 'V';
  c.sw_revision_functional_enhancement = 1;
  c.sw_revision_bug_fix = 2;
  c.sw_revision_internal_change = 3;
  c.revision_counter = 0;
  c.n_modules = static_cast<uint16_t>(modules.size());
  c.modules = std::move(modules);
  c.n_slot_modules = static_cast<uint16_t>(slot_modules.size());
  c.slot_modules = std::move(slot_modules);
  vx_busconf_t bus;
  bus.bustype = VX_BUSTYPE_PROFINET;
  bus.member = std::move(c);
  return bus;
}

// A bus configuration of `bustype` whose member is the default-built member
// of that type (none for an unknown type).
inline std::unique_ptr<vx_busconf_t> busconf(int32_t bustype) {
  auto b = std::make_unique<vx_busconf_t>();
  b->bustype = bustype;
  switch (bustype) {
    case VX_BUSTYPE_MOCK: b->member = vx_mock_config_t{}; break;
    case VX_BUSTYPE_PROFINET: b->member = vx_profinet_config_t{}; break;
    case VX_BUSTYPE_ETHERCAT: b->member = vx_ethercat_config_t{}; break;
    case VX_BUSTYPE_ETHERNETIP: b->member = vx_ethernetip_config_t{}; break;
    case VX_BUSTYPE_MODBUS: b->member = vx_modbus_config_t{}; break;
    case VX_BUSTYPE_CCLINK: b->member = vx_cclink_config_t{}; break;
    default: break;
  }
  return b;
}

}  // namespace vexa::test
