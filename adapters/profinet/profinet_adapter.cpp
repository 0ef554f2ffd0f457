// The Profinet adapter's logic on the PUL and a core port.
#include "adapters/profinet/profinet_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/vx_core.h"
#include "model/vx_images.h"
#include "platform/plat.h"

namespace vx::profinet {

namespace {

// One tick is used both as the stack's tick_us in fill_stack_config and as pul_start's tick in
// start.
constexpr uint32_t kTickUs = 1000;
constexpr uint32_t kCycleDivider = 20;
// These are pul_thread's priority and stack size, passed to pul_start in start.
constexpr uint32_t kThreadPriority = 15;
constexpr size_t kThreadStackSize = 6000;
// Stored into the global pul_log_level by configure and shown in the configuration log.
constexpr uint8_t kPulLogLevel = 4;

// Bytes of one element of a data type; 0 for a value outside the enumeration.
size_t element_bytes(int32_t datatype) { return vx_dtype_bytes(datatype); }

// `count` elements from `source` to `destination`, each with its bytes
// reversed (the images keep values least significant byte first, PROFINET
// carries them most significant byte first; the same swap goes both ways).
void convert(const uint8_t* source, uint8_t* destination, size_t element, size_t count) {
  // Each element's bytes are reversed. Example with element 4: 01 02 03 04 becomes 04 03 02 01. An
  // element of 1 byte is copied unchanged.
  for (size_t e = 0; e < count; ++e) {
    for (size_t b = 0; b < element; ++b) destination[e * element + b] = source[e * element + element - 1 - b];
  }
}

// A value of `bitlength` bits of `datatype` (a signal or a parameter): its
// whole elements converted, then the bytes that form no whole element (a
// 1-bit UINT8, the end of an array cut short) copied as they are.
void convert_value(const uint8_t* source, uint8_t* destination, int32_t datatype, uint16_t bitlength) {
  const size_t element = element_bytes(datatype);
  // whole counts the complete elements. Example: UINT16 with bitlength 24 gives whole 1, so the
  // first 2 bytes are swapped and the rest up to vx_bytes_of_bits(24) are copied as they are. An
  // unknown type gives element 0 and whole 0, so every byte is copied as it is.
  const size_t whole = element == 0 ? 0 : bitlength / (element * 8);
  convert(source, destination, element, whole);
  std::copy(source + whole * element, source + vx_bytes_of_bits(bitlength), destination + whole * element);
}

uint32_t direction_of(uint32_t input_length, uint32_t output_length) {
  // Bit 0 is set for inputs and bit 1 for outputs: inputs only gives 1, outputs only 2, both 3,
  // and neither 0.
  return (input_length != 0 ? 1u : 0u) | (output_length != 0 ? 2u : 0u);
}

// A slot without a name gives an empty string, so the log formats and info->name always get a
// valid pointer.
const char* name_of(const vx_slot_t& slot) { return slot.name ? slot.name->c_str() : ""; }

// The bytes a slot's submodule exchanges: each signal's whole bytes.
struct IoLengths {
  uint32_t input = 0;
  uint32_t output = 0;
  bool operator==(const IoLengths&) const = default;
};
// Uses n_inputs and n_outputs as counts. Callers rely on check_configuration having refused slots
// whose vectors hold fewer signals.
IoLengths io_lengths(const vx_slot_t& slot) {
  IoLengths l;
  for (size_t k = 0; k < slot.n_inputs; ++k) l.input += vx_bytes_of_bits(slot.inputs[k].bitlength);
  for (size_t k = 0; k < slot.n_outputs; ++k) l.output += vx_bytes_of_bits(slot.outputs[k].bitlength);
  return l;
}

void print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// substr clamps its length, so a shorter text comes back whole.
std::string cut(const std::string& text, size_t length) { return text.substr(0, length); }

// ---- the callbacks' entry points ------------------------------------------------
Adapter* self(void* user) { return static_cast<Adapter*>(user); }

// None of the lambdas capture, so each converts to a plain function pointer. The user pointer
// handed to pul_init (the adapter) is turned back into the adapter by self.
pul_callbacks_t make_callbacks() {
  pul_callbacks_t c;
  // The tick, data-init and reset callbacks do nothing and report success.
  c.tick_cb = [](void*, pul_t*, uint64_t) {};
  c.data_init_cb = [](void*, pul_t*) { return 0; };
  c.before_input_cb = nullptr;  // set in the constructor (needs the port)
  c.input_getbuffer_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id, uint16_t* length,
                            uint8_t* iops) {
    return self(user)->get_input_buffer(slot, subslot, submodule_id, length, iops);
  };
  c.output_getbuffer_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id, uint16_t* length) {
    return self(user)->get_output_buffer(slot, subslot, submodule_id, length);
  };
  c.output_data_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t submodule_id, bool valid) {
    self(user)->set_outputs(slot, subslot, submodule_id, valid);
  };
  c.outputs_default_cb = [](void* user) { self(user)->outputs_default(); };
  c.reset_cb = [](void*, bool, uint16_t) { return 0; };
  c.signal_led_cb = [](void* user, bool state) { return self(user)->signal_led(state); };
  c.param_write_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id,
                        uint32_t index, const uint8_t* data, uint16_t length) {
    return self(user)->write_param(slot, subslot, module_id, submodule_id, index, data, length);
  };
  c.param_read_cb = [](void* user, uint16_t slot, uint16_t subslot, uint32_t module_id, uint32_t submodule_id,
                       uint32_t index, uint8_t** data, uint16_t* length) {
    return self(user)->read_param(slot, subslot, module_id, submodule_id, index, data, length);
  };
  c.module_cfg_cb = [](void* user, uint32_t api, uint32_t module_id, pul_module_info_t* info) {
    return self(user)->get_module_cfg(api, module_id, info);
  };
  c.submodule_cfg_cb = [](void* user, uint32_t api, uint32_t module_id, uint32_t submodule_id,
                          pul_submodule_info_t* info) {
    return self(user)->get_submodule_cfg(api, module_id, submodule_id, info);
  };
  c.param_cfg_cb = [](void* user, uint32_t api, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                      pul_param_info_t* info) {
    return self(user)->get_param_cfg(api, module_id, submodule_id, index, info);
  };
  return c;
}

}  // namespace

// ---- interface list -------------------------------------------------------------

bool parse_netif_names(const std::string& text, NetifNames* out) {
  // The output is cleared first, so a refused list leaves it empty with 0 ports.
  out->names.clear();
  out->ports = 0;
  // count is the number of names given, commas plus one. It keeps counting past kMaxNetifNames
  // even though such names are not stored.
  size_t count = 1;
  std::string current;
  std::vector<std::string> names;
  for (const char c : text) {
    if (c == ',') {
      // Only the first kMaxNetifNames names are kept, and characters of later names are dropped.
      // count still sees the later names, so the limit check below refuses them.
      if (names.size() < kMaxNetifNames) names.push_back(current);
      current.clear();
      ++count;
    } else if (names.size() < kMaxNetifNames) {
      current.push_back(c);
    }
  }
  // Adds the last name: the text after the final comma, or the whole text when there is no comma.
  if (names.size() < kMaxNetifNames) names.push_back(current);

  // With a single name, that interface is both the management interface and the one port. With
  // more names, the first is management and the following ones are the ports. Two names fit
  // neither form.
  if (count == 2) {
    print(
        "Error: It is illegal to give 2 interface names. Use 1, or one more than the number of physical "
        "interfaces.\n");
    return false;
  }
  if (count > kMaxNetifNames) {
    std::printf("Error: You have given %u interface names, but max is %u as ORVO_MAX_PHYSICAL_PORTS is %u.\n",
                static_cast<unsigned>(count), static_cast<unsigned>(kMaxNetifNames),
                static_cast<unsigned>(orvo::kMaxPhysicalPorts));
    std::fflush(stdout);
    return false;
  }
  // A single name must not be empty; an empty text also ends here.
  if (count == 1 && names[0].empty()) {
    print("Error: Zero length network interface name.\n");
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, each one must be non-empty. Example: "a,,c" is refused at index 1.
    if (count == 3 && names[i].empty()) {
      std::printf("Error: Zero length network interface name (%d).\n", static_cast<int>(i));
      std::fflush(stdout);
      return false;
    }
  }
  for (const std::string& name : names) {
    // Each kept name is limited to kMaxNetifName characters.
    if (name.size() > kMaxNetifName) {
      vx_log(LOG_TYPE_ERROR, "Profinet - Network interface name \"%s\" is longer than %u characters\n", name.c_str(),
             static_cast<unsigned>(kMaxNetifName));
      return false;
    }
  }
  out->names = std::move(names);
  // One name gives one port; more names give two ports, taken from the second and third names by
  // set_network.
  out->ports = count == 1 ? 1 : 2;
  return true;
}

// ---- start-up ------------------------------------------------------------------------

Adapter::Adapter(const vx_device_t& device, const vx_profinet_config_t& config, CorePort& port, size_t input_size,
                 size_t output_size, orvo::Persistence& persistence, orvo::SystemPort& system_port)
    : device_(device),
      config_(config),
      port_(port),
      persistence_(persistence),
      system_port_(system_port),
      callbacks_(make_callbacks()),
      pn_inputs_(input_size, 0),
      pn_outputs_(output_size, 0) {
  // Each input cycle first asks the core for inputs, and each output cycle tells it about new
  // outputs. A running connection sets RUNNING and a closed one clears it.
  callbacks_.before_input_cb = [](void* user, pul_t*, uint64_t) { self(user)->port_.request_inputs(); };
  callbacks_.after_output_cb = [](void* user, pul_t*, uint64_t) { self(user)->port_.signal_new_outputs(); };
  callbacks_.running_cb = [](void* user) { self(user)->port_.set_running(true); };
  callbacks_.connection_closed_cb = [](void* user) { self(user)->port_.set_running(false); };

  // Only slots that are actually stored are mapped. check_configuration refuses a device that
  // stores fewer slots than n_slots.
  const size_t n_slots = std::min<size_t>(device.n_slots, device.slots.size());
  size_t largest_param = 0;
  // The status bytes follow the data areas, one per signal of each slot in
  // slot order: running sums (16-bit, as the image sizes are), so that a
  // device of many slots costs one pass rather than one per slot.
  uint16_t input_status = vx_device_image_sizes(device, VX_DIRECTION_INPUT).data;
  uint16_t output_status = vx_device_image_sizes(device, VX_DIRECTION_OUTPUT).data;
  for (size_t i = 0; i < n_slots; ++i) {
    SlotMapEntry e;
    e.slot = &device.slots[i];
    // k is SIZE_MAX when the slot has no slot_modules entry. Either case of a missing entry leaves
    // e.module null, and check_configuration refuses such a configuration before any lookup
    // dereferences module.
    const size_t k =
        i < std::min<size_t>(config.n_slot_modules, config.slot_modules.size()) ? config.slot_modules[i] : SIZE_MAX;
    if (k < std::min<size_t>(config.n_modules, config.modules.size())) e.module = &config.modules[k];
    e.input_status = input_status;
    e.output_status = output_status;
    // Example: an input data size of 20, slot 0 with 3 inputs and slot 1 with 2 inputs put slot
    // 0's status bytes at 20 to 22 and slot 1's at 23 and 24.
    input_status = static_cast<uint16_t>(input_status + e.slot->n_inputs);
    output_status = static_cast<uint16_t>(output_status + e.slot->n_outputs);
    slot_map_.push_back(e);
    for (const vx_param_t& p : e.slot->params)
      largest_param = std::max<size_t>(largest_param, vx_bytes_of_bits(p.bitlength));
  }
  // Sized for the largest parameter of all slots, so read_param can convert any one of them into
  // it.
  param_buffer_.assign(largest_param, 0);
}

Adapter::~Adapter() {
  // The timer is stopped before it is destroyed. Both handles are nulled so nothing can reach them
  // afterwards.
  if (pul_.timer != nullptr) {
    plat_timer_stop(pul_.timer);
    plat_timer_destroy(pul_.timer);
    pul_.timer = nullptr;
  }
  if (pul_.events != nullptr) {
    plat_event_destroy(pul_.events);
    pul_.events = nullptr;
  }
}

// Every count and offset of the configuration and of the device tree comes
// from the host unchecked; nothing is used that does not fit.
bool Adapter::check_configuration() const {
  // Every later loop indexes slots up to n_slots, so all of them must be stored.
  if (device_.slots.size() < device_.n_slots) {
    vx_log(LOG_TYPE_ERROR, "Profinet - The device has %u slots but only %u are stored\n", unsigned{device_.n_slots},
           static_cast<unsigned>(device_.slots.size()));
    return false;
  }
  const size_t n_slot_modules = std::min<size_t>(config_.n_slot_modules, config_.slot_modules.size());
  const size_t n_modules = std::min<size_t>(config_.n_modules, config_.modules.size());
  // slot_modules[i] below is read for each mapped slot, so there must be an entry for every slot.
  if (n_slot_modules < device_.n_slots) {
    vx_log(LOG_TYPE_ERROR, "Profinet - The device has %u slots but slot_modules has only %u entries\n",
           unsigned{device_.n_slots}, static_cast<unsigned>(n_slot_modules));
    return false;
  }
  const size_t in_size = pn_inputs_.size();
  const size_t out_size = pn_outputs_.size();
  for (size_t i = 0; i < slot_map_.size(); ++i) {
    const vx_slot_t& slot = *slot_map_[i].slot;
    const unsigned s = static_cast<unsigned>(i);
    if (config_.slot_modules[i] >= n_modules) {
      vx_log(LOG_TYPE_ERROR, "Profinet - Slot %u \"%s\" uses modules entry %u, but there are only %u entries\n", s,
             name_of(slot), unsigned{config_.slot_modules[i]}, static_cast<unsigned>(n_modules));
      return false;
    }
    const vx_profinet_module_t& module = *slot_map_[i].module;
    const size_t n_params = std::min<size_t>(slot.n_params, slot.params.size());
    const size_t n_indices = std::min<size_t>(module.n_param_indices, module.param_indices.size());
    // Every parameter must be stored and have its own index. get_param_cfg and find_param read
    // param_indices[j] and params[j] for each j < n_params.
    if (slot.params.size() < slot.n_params || n_indices < n_params) {
      vx_log(LOG_TYPE_ERROR,
             "Profinet - Slot %u \"%s\" has %u parameters but its modules entry has only %u param_indices\n", s,
             name_of(slot), unsigned{slot.n_params}, static_cast<unsigned>(n_indices));
      return false;
    }
    for (size_t j = 0; j < n_params; ++j) {
      // An unknown data type has element_bytes 0. Such a parameter is refused here, and such a
      // signal in the loop below.
      if (element_bytes(slot.params[j].datatype) == 0) {
        vx_log(LOG_TYPE_ERROR, "Profinet - Slot %u \"%s\" parameter %u has an unknown data type\n", s, name_of(slot),
               static_cast<unsigned>(j));
        return false;
      }
    }
    // Each side: every signal and its status byte inside the image, and what
    // the controller exchanges (from the first signal's offset on) as well.
    struct Side {
      const std::vector<vx_signal_t>& signals;
      uint16_t n;
      size_t image;
      uint16_t status;
      size_t exchanged;  // at least this much is exchanged from the first signal on
      const char* what;
    };
    // For outputs the controller exchanges output_bitlength bytes from the first output signal.
    // Inputs have no separate exchanged size (0), so only the sum of their signal bytes counts.
    const Side sides[] = {{slot.inputs, slot.n_inputs, in_size, slot_map_[i].input_status, 0, "input"},
                          {slot.outputs, slot.n_outputs, out_size, slot_map_[i].output_status,
                           vx_bytes_of_bits(slot.output_bitlength), "output"}};
    for (const Side& side : sides) {
      if (side.signals.size() < side.n) {
        vx_log(LOG_TYPE_ERROR, "Profinet - Slot %u \"%s\" has %u %s signals but only %u are stored\n", s, name_of(slot),
               unsigned{side.n}, side.what, static_cast<unsigned>(side.signals.size()));
        return false;
      }
      size_t total = 0;
      for (size_t k = 0; k < side.n; ++k) {
        const vx_signal_t& signal = side.signals[k];
        const size_t bytes = vx_bytes_of_bits(signal.bitlength);
        total += bytes;
        // Each signal must have a known type, its bytes must lie inside the image, and its status
        // byte (status + k) must lie inside the image too.
        if (element_bytes(signal.datatype) == 0 || size_t{signal.frame_offset} + bytes > side.image ||
            size_t{side.status} + k >= side.image) {
          vx_log(LOG_TYPE_ERROR, "Profinet - Slot %u \"%s\" %s signal %u does not fit in the %s image\n", s,
                 name_of(slot), side.what, static_cast<unsigned>(k), side.what);
          return false;
        }
      }
      if (side.n > 0) {
        // get_input_buffer and get_output_buffer hand out the area starting at the first signal's
        // offset, so that whole length must fit. Example: image 32, first offset 28, total 6 gives
        // 34 > 32, which is refused.
        if (size_t{side.signals[0].frame_offset} + std::max(total, side.exchanged) > side.image) {
          vx_log(LOG_TYPE_ERROR, "Profinet - Slot %u \"%s\" %s data does not fit in the %s image\n", s, name_of(slot),
                 side.what, side.what);
          return false;
        }
      }
    }
  }
  // A controller finds a submodule by its ids and gets the sizes of the
  // first slot that has them (so does a GSDML file): a later slot with the
  // same ids and other sizes could never exchange data.
  for (size_t i = 0; i < slot_map_.size(); ++i) {
    // The first earlier slot with the same module and submodule ids decides. Equal sizes end the
    // search for slot i, and different sizes refuse the configuration.
    for (size_t k = 0; k < i; ++k) {
      const vx_profinet_module_t& a = *slot_map_[k].module;
      const vx_profinet_module_t& b = *slot_map_[i].module;
      if (a.module_id != b.module_id || a.submodule_id != b.submodule_id) continue;
      const IoLengths first = io_lengths(*slot_map_[k].slot);
      const IoLengths other = io_lengths(*slot_map_[i].slot);
      if (first == other) break;
      vx_log(LOG_TYPE_ERROR,
             "Profinet - Slots %u \"%s\" and %u \"%s\" share module 0x%X submodule 0x%X but differ in size "
             "(inputs %u and %u bytes, outputs %u and %u bytes)\n",
             static_cast<unsigned>(k), name_of(*slot_map_[k].slot), static_cast<unsigned>(i),
             name_of(*slot_map_[i].slot), b.module_id, b.submodule_id, first.input, other.input, first.output,
             other.output);
      return false;
    }
  }
  return true;
}

void Adapter::log_configuration(const std::string& interfaces) const {
  vx_log(LOG_TYPE_INFO, "Profinet configuration\n");
  vx_log(LOG_TYPE_INFO, "  Orvo version:        1.0.1\n");
  vx_log(LOG_TYPE_INFO, "  Max number of slots:  %u (incl slot for DAP module)\n", unsigned{orvo::kMaxSlots});
  vx_log(LOG_TYPE_INFO, "  PUL log level:        %u (range DEBUG=0 to FATAL=4)\n", unsigned{kPulLogLevel});
  vx_log(LOG_TYPE_INFO, "  Max number of ports:  %u\n", unsigned{orvo::kMaxPhysicalPorts});
  vx_log(LOG_TYPE_INFO, "  Network interfaces:   %s\n", interfaces.c_str());
  vx_log(LOG_TYPE_INFO, "  Default station name: %s\n", config_.default_station_name.c_str());
  vx_log(LOG_TYPE_INFO, "  Min device interval:  %u (in units of 31.25 us)\n", unsigned{config_.min_device_interval});
  vx_log(LOG_TYPE_INFO, "  Vendor ID:            0x%04X\n", unsigned{config_.vendor_id});
  vx_log(LOG_TYPE_INFO, "  Device ID:            0x%04X\n", unsigned{config_.device_id});
  vx_log(LOG_TYPE_INFO, "  Product name:         %s\n", device_.name.c_str());
  vx_log(LOG_TYPE_INFO, "  Order ID:             %s\n", config_.order_id.c_str());
  vx_log(LOG_TYPE_INFO, "  Profile ID:           0x%04X\n", unsigned{config_.profile_id});
  vx_log(LOG_TYPE_INFO, "  Profile specific type:0x%04X\n", unsigned{config_.profile_specific_type});
  vx_log(LOG_TYPE_INFO, "  Software revision:    %u.%u.%u %c\n", unsigned{config_.sw_revision_functional_enhancement},
         unsigned{config_.sw_revision_bug_fix}, unsigned{config_.sw_revision_internal_change},
         config_.sw_revision_prefix);
  vx_log(LOG_TYPE_INFO, "  Hardware revision:    %u\n", unsigned{config_.hw_revision});
}

void Adapter::fill_stack_config() {
  orvo::Config& c = stack_config_;
  // Resets the config to its defaults, so nothing from an earlier fill remains.
  c = orvo::Config{};
  c.tick_us = kTickUs;
  // The indications come from pul_, the adapter's own PUL state.
  c.indications = pul_indications(&pul_);
  // The vendor id is split into high and low byte: 0x1234 gives hi 0x12 and lo 0x34.
  c.im0.vendor_id_hi = static_cast<uint8_t>(config_.vendor_id >> 8);
  c.im0.vendor_id_lo = static_cast<uint8_t>(config_.vendor_id);
  // Each text is cut to the length given, for example the order id to 20 characters and the serial
  // number to 16.
  c.im0.order_id = cut(config_.order_id, 20);
  c.im0.serial_number = cut(device_.serial_number, 16);
  c.im0.hw_revision = config_.hw_revision;
  c.im0.sw_revision_prefix = static_cast<char>(config_.sw_revision_prefix);
  c.im0.sw_revision_functional_enhancement = config_.sw_revision_functional_enhancement;
  c.im0.sw_revision_bug_fix = config_.sw_revision_bug_fix;
  c.im0.sw_revision_internal_change = config_.sw_revision_internal_change;
  c.im0.revision_counter = config_.revision_counter;
  c.im0.profile_id = config_.profile_id;
  c.im0.profile_specific_type = config_.profile_specific_type;
  c.im0.version_major = 1;
  c.im0.version_minor = 1;
  c.im0.supported = 0x000E;
  c.im1_function_tag = cut("my function", 32);
  c.im1_location_tag = cut("my location", 22);
  c.im2_date = "2022-06-23 07:53";
  c.im3_descriptor = cut("my descriptor", 54);
  c.im4_signature.clear();
  // device_id is four bytes: vendor high, vendor low, device high, device low. Vendor 0x1234 with
  // device 0x5678 gives 12 34 56 78, and the OEM id is the same.
  c.device_id = {static_cast<uint8_t>(config_.vendor_id >> 8), static_cast<uint8_t>(config_.vendor_id),
                 static_cast<uint8_t>(config_.device_id >> 8), static_cast<uint8_t>(config_.device_id)};
  c.oem_device_id = c.device_id;
  c.station_name = cut(config_.default_station_name, orvo::kMaxStationName);
  c.product_name = cut(device_.name, 25);
  c.min_device_interval = config_.min_device_interval;
  // vx_profinet_start reads send_hello back from this config to set the DCP options.
  c.send_hello = true;
  c.worker_priority = 2;
  c.worker_stack_size = 4096;
}

void Adapter::set_network(const NetifNames& names) {
  orvo::Config& c = stack_config_;
  // Needs a list from a successful parse_netif_names, so names[0] exists. One port reuses names[0]
  // as its interface; otherwise port p uses names[p + 1].
  c.num_physical_ports = names.ports;
  c.main_netif_name = names.names[0];
  for (size_t p = 0; p < names.ports; ++p) {
    c.ports[p].netif_name = names.ports == 1 ? names.names[0] : names.names[p + 1];
    c.ports[p].default_mau_type = 0x0010;
  }
  // When the main interface cannot be read, the IP fields keep the defaults set by
  // fill_stack_config.
  const std::optional<orvo::NetifInfo> main = system_port_.netif(c.main_netif_name);
  if (main) {
    c.ip_addr = main->address;
    c.ip_mask = main->netmask;
    c.ip_gateway = main->gateway;
  }

  auto log_mac = [](const std::optional<orvo::NetifInfo>& info) {
    if (info) {
      pul_log(PUL_LOG_INFO, "%02X:%02X:%02X:%02X:%02X:%02X\n", info->mac[0], info->mac[1], info->mac[2], info->mac[3],
              info->mac[4], info->mac[5]);
    } else {
      pul_log(PUL_LOG_ERROR, "Failed to read mac address\n");
    }
  };
  // Printed without a newline; log_mac completes the line with the MAC address or an error.
  pul_log(PUL_LOG_INFO, "Management port:      %s ", c.main_netif_name.c_str());
  log_mac(main);
  for (size_t p = 0; p < names.ports; ++p) {
    pul_log(PUL_LOG_INFO, "Physical port [%u]:    %s ", static_cast<unsigned>(p + 1), c.ports[p].netif_name.c_str());
    log_mac(system_port_.netif(c.ports[p].netif_name));
  }
  const std::string hostname = system_port_.hostname().value_or("");
  pul_log(PUL_LOG_INFO, "Hostname:             %s\n", hostname.c_str());
  auto log_address = [](const char* format, uint32_t a) {
    // The address is printed most significant byte first: 0x0A000001 prints as 10.0.0.1.
    pul_log(PUL_LOG_INFO, format, (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  };
  log_address("IP address:           %u.%u.%u.%u\n", c.ip_addr);
  log_address("Netmask:              %u.%u.%u.%u\n", c.ip_mask);
  log_address("Gateway:              %u.%u.%u.%u\n", c.ip_gateway);
}

void Adapter::plug_slots() {
  for (size_t i = 0; i < slot_map_.size(); ++i) {
    const vx_slot_t& slot = *slot_map_[i].slot;
    const vx_profinet_module_t& module = *slot_map_[i].module;
    // Device slot i becomes PROFINET slot i + 1, and entry() maps it back, so PROFINET slot 0
    // never refers to a device slot.
    const auto pn_slot = static_cast<uint16_t>(i + 1);
    // A failed plug is only logged. The loop goes on with the submodule and the remaining slots,
    // and configure still returns 0.
    if (pul_plug_module(&pul_, 0, pn_slot, module.module_id) != 0) {
      vx_log(LOG_TYPE_ERROR, "Profinet - Failed to plug 0x%04X \"%s\" into slot %hu\n", module.module_id, name_of(slot),
             pn_slot);
    }
    pul_expected_t expected;
    expected.input_length = vx_bytes_of_bits(slot.input_bitlength);
    expected.output_length = vx_bytes_of_bits(slot.output_bitlength);
    expected.direction = direction_of(slot.input_bitlength, slot.output_bitlength);
    // Each module gets one submodule in subslot 1 of API 0, with the lengths and direction
    // expected from the slot's bit lengths.
    if (pul_plug_submodule(&pul_, 0, pn_slot, 1, module.module_id, module.submodule_id, &expected) != 0) {
      vx_log(LOG_TYPE_ERROR, "Profinet - Failed to plug 0x%04X \"%s\" into slot %hu subslot %hu\n", module.submodule_id,
             name_of(slot), pn_slot, uint16_t{1});
    }
  }
}

int Adapter::configure(const std::string& interfaces) {
  // Both checks run before anything global changes, such as the log level or the stack.
  if (device_.bustype != VX_BUSTYPE_PROFINET) return -1;
  if (!check_configuration()) return -1;
  pul_log_level.store(kPulLogLevel);
  log_configuration(interfaces);
  pul_.dap_module_id = config_.dap_module_id;
  pul_.dap_submodule_ids = {config_.dap_identity_submodule_id, config_.dap_interface_submodule_id,
                            config_.dap_port_1_submodule_id, config_.dap_port_2_submodule_id};
  fill_stack_config();
  if (!parse_netif_names(interfaces, &netif_names_)) {
    print("Failed to init netifs\n");
    print("Aborting application\n");
    return -1;
  }
  set_network(netif_names_);
  // The adapter becomes the callbacks' user pointer. callbacks_, stack_config_ and pul_ are
  // members, so the adapter must outlive the stack's use of them.
  if (pul_init(&pul_, &stack_config_, &callbacks_, kCycleDivider, this, persistence_, system_port_) != 0) {
    print("Failed to initialize Orvo.\n");
    print("Aborting Profinet adapter\n");
    return -1;
  }
  if (pul_prepare(&pul_) != 0) {
    print("Failed to prepare PUL. Aborting application\n");
    return -1;
  }
  // Modules are plugged only after pul_init and pul_prepare have succeeded.
  plug_slots();
  return 0;
}

int Adapter::start(bool no_thread, vexa::plat::Clock& clock) {
  // Outputs are zeroed and announced before the stack starts, so the core sees the defaults before
  // any controller data arrives.
  outputs_default();
  if (pul_start(&pul_, clock, no_thread, kThreadPriority, kThreadStackSize, kTickUs) != 0) return -1;
  // Set only after a successful pul_start. Until then host_lost, add_alarm and remove_alarm leave
  // the stack alone.
  started_ = true;
  return 0;
}

// ---- the core's side -------------------------------------------------------------------

void Adapter::host_lost() {
  vx_log(LOG_TYPE_INFO, "Core error indication. Disable controller connection.\n");
  // Before start this only logs.
  if (started_) pul_abort_ar(&pul_);
}

int32_t Adapter::add_alarm(uint16_t slot_index, const vx_alarm_t& alarm) {
  if (!started_) return -1;
  // The device slot index plus 1 gives the PROFINET slot, with subslot 1. The alarm type is
  // narrowed to 16 bits.
  return pul_diag_add(&pul_, static_cast<uint16_t>(slot_index + 1), 1, 0, static_cast<uint16_t>(alarm.type), alarm.code,
                      0);
}

int32_t Adapter::remove_alarm(uint16_t slot_index, const vx_alarm_t& alarm) {
  if (!started_) return -1;
  return pul_diag_remove(&pul_, static_cast<uint16_t>(slot_index + 1), 1, alarm.code, 0);
}

// ---- lookups ---------------------------------------------------------------------------

const SlotMapEntry* Adapter::entry(uint16_t slot) const {
  // Slot 0 and slots past the map give null. Otherwise PROFINET slot s maps to device slot s - 1.
  if (slot < 1 || slot > slot_map_.size()) return nullptr;
  return &slot_map_[slot - 1];
}

int Adapter::get_module_cfg(uint32_t, uint32_t module_id, pul_module_info_t* info) {
  // The first slot using the module id answers. An id no slot uses is reported to the core as an
  // error and refused.
  for (const SlotMapEntry& e : slot_map_) {
    if (e.module->module_id != module_id) continue;
    info->api = 0;
    info->module_id = module_id;
    info->name = name_of(*e.slot);
    return 0;
  }
  vx_log(LOG_TYPE_WARN, "PLC request for unsupported module id: 0x%08X\n", module_id);
  vx_log(LOG_TYPE_WARN, "  Has device model or GSDML been changed?\n");
  port_.send_error(VX_ERROR_INVALID_PROFINET_MODULE_ID);
  return -1;
}

int Adapter::get_submodule_cfg(uint32_t, uint32_t module_id, uint32_t submodule_id, pul_submodule_info_t* info) {
  for (const SlotMapEntry& e : slot_map_) {
    // Sizes come from the first slot with both ids; check_configuration made every slot sharing
    // those ids equal in size.
    if (e.module->module_id != module_id || e.module->submodule_id != submodule_id) continue;
    const IoLengths lengths = io_lengths(*e.slot);
    info->api = 0;
    info->module_id = module_id;
    info->submodule_id = submodule_id;
    info->name = name_of(*e.slot);
    // The byte sums are narrowed to 16 bits.
    info->input_length = static_cast<uint16_t>(lengths.input);
    info->output_length = static_cast<uint16_t>(lengths.output);
    info->direction = direction_of(lengths.input, lengths.output);
    return 0;
  }
  vx_log(LOG_TYPE_WARN, "PLC request for unsupported submodule id: 0x%08X\n", submodule_id);
  vx_log(LOG_TYPE_WARN, "  Has device model or GSDML been changed?\n");
  port_.send_error(VX_ERROR_INVALID_PROFINET_SUBMODULE_ID);
  return -1;
}

int Adapter::get_param_cfg(uint32_t, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                           pul_param_info_t* info) {
  for (const SlotMapEntry& e : slot_map_) {
    if (e.module->module_id != module_id || e.module->submodule_id != submodule_id) continue;
    // The first parameter of a matching slot whose index equals the requested one answers.
    for (size_t j = 0; j < e.slot->n_params; ++j) {
      if (e.module->param_indices[j] != index) continue;
      const vx_param_t& p = e.slot->params[j];
      info->api = 0;
      info->module_id = module_id;
      info->submodule_id = submodule_id;
      info->index = index;
      info->name = p.name ? p.name->c_str() : "";
      info->length = vx_bytes_of_bits(p.bitlength);
      return 0;
    }
  }
  // Reached when no slot has both ids and that index.
  port_.send_error(VX_ERROR_INVALID_PROFINET_PARAMETER_INDEX);
  return -1;
}

// ---- cyclic data -----------------------------------------------------------------------

uint8_t* Adapter::get_input_buffer(uint16_t slot, uint16_t, uint32_t, uint16_t* length, uint8_t* iops) {
  const SlotMapEntry* e = entry(slot);
  // A slot without inputs gives null and leaves length and iops unchanged.
  if (e == nullptr || e->slot->n_inputs == 0) return nullptr;
  const vx_slot_t& s = *e->slot;
  uint32_t total = 0;
  uint8_t state = orvo::kIoxsGood;
  // Under the input lock, each signal is byte-swapped from the image into pn_inputs_ at the same
  // offset, so the slot's data comes from one state of the image.
  port_.with_input_image([&](std::span<const uint8_t> image) {
    if (image.size() < pn_inputs_.size()) return;  // checked at start; not reached
    for (size_t k = 0; k < s.n_inputs; ++k) {
      const vx_signal_t& signal = s.inputs[k];
      convert_value(image.data() + signal.frame_offset, pn_inputs_.data() + signal.frame_offset, signal.datatype,
                    signal.bitlength);
      // Bit 0 clear in any signal's status byte makes the whole submodule's IOPS bad.
      if ((image[e->input_status + k] & 0x01) == 0) state = orvo::kIoxsBad;
      total += vx_bytes_of_bits(signal.bitlength);
    }
  });
  *length = static_cast<uint16_t>(total);
  *iops = state;
  // The stack reads length bytes from the first input signal's place. check_configuration kept
  // that range inside the image.
  return pn_inputs_.data() + s.inputs[0].frame_offset;
}

uint8_t* Adapter::get_output_buffer(uint16_t slot, uint16_t, uint32_t, uint16_t* length) {
  const SlotMapEntry* e = entry(slot);
  if (e == nullptr || e->slot->n_outputs == 0) {
    *length = 0;
    return nullptr;
  }
  *length = vx_bytes_of_bits(e->slot->output_bitlength);
  // The stack writes the controller's data here, and set_outputs later converts it into the output
  // image.
  return pn_outputs_.data() + e->slot->outputs[0].frame_offset;
}

void Adapter::set_outputs(uint16_t slot, uint16_t, uint32_t, bool valid) {
  const SlotMapEntry* e = entry(slot);
  if (e == nullptr) return;
  const vx_slot_t& s = *e->slot;
  // Under the output lock, each signal is byte-swapped from pn_outputs_ into the image, and its
  // status byte becomes 1 when valid and 0 otherwise.
  port_.with_output_image([&](std::span<uint8_t> image) {
    if (image.size() < pn_outputs_.size()) return;  // checked at start; not reached
    for (size_t k = 0; k < s.n_outputs; ++k) {
      const vx_signal_t& signal = s.outputs[k];
      convert_value(pn_outputs_.data() + signal.frame_offset, image.data() + signal.frame_offset, signal.datatype,
                    signal.bitlength);
      image[e->output_status + k] = valid ? 1 : 0;
    }
  });
}

void Adapter::outputs_default() {
  // The whole output image is zeroed, status bytes included, and only then are new outputs
  // signalled.
  port_.with_output_image([](std::span<uint8_t> image) { std::fill(image.begin(), image.end(), 0); });
  port_.signal_new_outputs();
}

int Adapter::signal_led(bool state) {
  if (!state) return 0;
  // Only every third call with state true sends the message: with led_count_ at 0, 3, 6 and so on.
  // Calls with state false are not counted.
  if (led_count_ % 3 == 0) {
    vx_log(LOG_TYPE_INFO, "Profinet signal LED indication\n");
    port_.send({VX_MESSAGE_ID_PROFINET_SIGNAL_LED, 0});
  }
  ++led_count_;
  return 0;
}

// ---- parameters as records ----------------------------------------------------------------

const vx_param_t* Adapter::find_param(uint16_t slot, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                                      uint16_t* param_index) const {
  const SlotMapEntry* e = entry(slot);
  // The slot, module id and submodule id must all match the entry mapped to that PROFINET slot.
  if (e == nullptr || e->module->module_id != module_id || e->module->submodule_id != submodule_id) return nullptr;
  for (size_t j = 0; j < e->slot->n_params; ++j) {
    if (e->module->param_indices[j] != index) continue;
    *param_index = static_cast<uint16_t>(j);
    return &e->slot->params[j];
  }
  return nullptr;
}

int Adapter::read_param(uint16_t slot, uint16_t, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                        uint8_t** data, uint16_t* length) {
  uint16_t j = 0;
  const vx_param_t* p = find_param(slot, module_id, submodule_id, index, &j);
  // bytes is 0 when no parameter is found, so value stays empty and nothing is read.
  const size_t bytes = p != nullptr ? vx_bytes_of_bits(p->bitlength) : 0;
  std::vector<uint8_t> value(bytes);
  // slot - 1 turns the PROFINET slot back into the device slot index; j is the parameter's index
  // within that slot.
  if (p == nullptr || port_.param_read(static_cast<uint16_t>(slot - 1), j, p->bitlength, value.data()) != 0) {
    port_.send_error(VX_ERROR_PARAMETER_READ);
    return -1;
  }
  // The value is byte-swapped into the shared param_buffer_, whose pointer goes to the stack. The
  // next read overwrites it.
  convert_value(value.data(), param_buffer_.data(), p->datatype, p->bitlength);
  *data = param_buffer_.data();
  *length = static_cast<uint16_t>(bytes);
  return 0;
}

int Adapter::write_param(uint16_t slot, uint16_t, uint32_t module_id, uint32_t submodule_id, uint32_t index,
                         const uint8_t* data, uint16_t length) {
  uint16_t j = 0;
  const vx_param_t* p = find_param(slot, module_id, submodule_id, index, &j);
  if (p == nullptr) {
    port_.send_error(VX_ERROR_PARAMETER_WRITE);
    return -1;
  }
  const size_t bytes = vx_bytes_of_bits(p->bitlength);
  // Any length other than the parameter's byte count, or missing data, is refused without an error
  // to the core.
  if (length != bytes || data == nullptr) return -1;  // the core refuses any other length as well
  std::vector<uint8_t> value(bytes);
  // Converted from PROFINET's byte order to the image's order before the core receives it.
  convert_value(data, value.data(), p->datatype, p->bitlength);
  // Any nonzero result from the core becomes -1.
  return port_.param_write(static_cast<uint16_t>(slot - 1), j, p->bitlength, value.data()) == 0 ? 0 : -1;
}

}  // namespace vx::profinet
