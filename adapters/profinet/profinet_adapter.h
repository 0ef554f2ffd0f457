// The Profinet adapter's logic: the configured device as a PROFINET IO
// device on the PUL (adapters/profinet/pul.h). It checks the configuration,
// fills the stack configuration, parses the interface list, plugs one module
// per slot, and answers the PUL's callbacks: module and submodule lookups,
// cyclic data with the byte order of PROFINET (most significant byte first,
// converted element by element), IOPS from the host's status bytes, the
// signal LED, parameters as records and the host's alarms as diagnosis.
//
// It reaches the core only through a vx::CorePort; the stack's persistence
// and system port are handed in, so tests run it on fakes and on the
// controller simulator of the stack it creates. The process glue is
// adapters/profinet/profinet.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/core_port.h"
#include "adapters/profinet/pul.h"
#include "model/vx_model.h"
#include "stacks/orvo/orvo.h"

namespace vx::profinet {

// Holds 38 characters of an interface name.
inline constexpr size_t kMaxNetifName = 38;
inline constexpr size_t kMaxNetifNames = 3;

// The interface list of the command line: "main" or "main,port1,port2".
struct NetifNames {
  std::vector<std::string> names;  // the stored names (at most three)
  uint8_t ports = 0;               // 1 or 2
};
// Splits and checks the list; prints the refusal (standard output) and
// returns false when it is refused.
bool parse_netif_names(const std::string& text, NetifNames* out);

// One core slot as PROFINET sees it.
struct SlotMapEntry {
  const vx_slot_t* slot = nullptr;
  const vx_profinet_module_t* module = nullptr;
  uint16_t input_status = 0;   // first status byte of the slot in the input image
  uint16_t output_status = 0;  // and in the output image
};

class Adapter {
 public:
  // `device` and `config` must outlive the adapter (the stored ones do);
  // `input_size` / `output_size` are the whole images the port reaches.
  Adapter(const vx_device_t& device, const vx_profinet_config_t& config, CorePort& port, size_t input_size,
          size_t output_size, orvo::Persistence& persistence, orvo::SystemPort& system_port);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Checks the configuration against the device and the images, logs the
  // configuration, initialises the PUL and its stack on the interface list
  // `interfaces` and plugs the slots. 0, or -1 after logging or printing why.
  int configure(const std::string& interfaces);
  // Outputs to their default, then pul_start (pul_thread unless `no_thread`)
  // with the tick on `clock`, which must outlive the adapter. 0 or -1.
  int start(bool no_thread, vexa::plat::Clock& clock);

  pul_t& pul() { return pul_; }
  const orvo::Config& stack_config() const { return stack_config_; }
  const std::vector<SlotMapEntry>& slot_map() const { return slot_map_; }
  const NetifNames& netif_names() const { return netif_names_; }

  // The host is gone: the current connection is aborted and no later one
  // is accepted.
  void host_lost();
  // The host's alarms as the slot's diagnosis: 0 or -1 (one outstanding at a
  // time; -1 before the adapter runs).
  int32_t add_alarm(uint16_t slot_index, const vx_alarm_t& alarm);
  int32_t remove_alarm(uint16_t slot_index, const vx_alarm_t& alarm);

  // ---- the PUL's callbacks (user = this) ------------------------------------
  int get_module_cfg(uint32_t api, uint32_t module_id, pul_module_info_t* info);
  int get_submodule_cfg(uint32_t api, uint32_t module_id, uint32_t submodule_id, pul_submodule_info_t* info);
  int get_param_cfg(uint32_t api, uint32_t module_id, uint32_t submodule_id, uint32_t index, pul_param_info_t* info);
  uint8_t* get_input_buffer(uint16_t slot, uint16_t subslot, uint32_t submodule_id, uint16_t* length, uint8_t* iops);
  uint8_t* get_output_buffer(uint16_t slot, uint16_t subslot, uint32_t submodule_id, uint16_t* length);
  void set_outputs(uint16_t slot, uint16_t subslot, uint32_t submodule_id, bool valid);
  void outputs_default();
  int signal_led(bool state);
  int read_param(uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                 uint8_t** data, uint16_t* length);
  int write_param(uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                  const uint8_t* data, uint16_t length);

 private:
  bool check_configuration() const;
  void log_configuration(const std::string& interfaces) const;
  void fill_stack_config();
  void set_network(const NetifNames& names);
  void plug_slots();
  // The slot map entry of PROFINET slot `slot` (1 .. n_slots), or nullptr.
  const SlotMapEntry* entry(uint16_t slot) const;
  // The parameter of PROFINET slot `slot` at record `index` with these ids.
  const vx_param_t* find_param(uint16_t slot, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                               uint16_t* param_index) const;

  const vx_device_t& device_;
  const vx_profinet_config_t& config_;
  CorePort& port_;
  orvo::Persistence& persistence_;
  orvo::SystemPort& system_port_;
  pul_t pul_;
  pul_callbacks_t callbacks_;
  orvo::Config stack_config_;
  NetifNames netif_names_;
  std::vector<SlotMapEntry> slot_map_;
  uint16_t led_count_ = 0;
  std::vector<uint8_t> pn_inputs_;
  std::vector<uint8_t> pn_outputs_;
  std::vector<uint8_t> param_buffer_;  // the largest parameter of the device
  bool started_ = false;
};

}  // namespace vx::profinet
