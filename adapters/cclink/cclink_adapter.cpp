// The CC-Link adapter without I/O: configuration checks, the copies between
// the images and the link devices, the run state, parameters by id, and the
// slave error code.
#include "adapters/cclink/cclink_adapter.h"

#include <algorithm>
#include <cstring>

#include "platform/plat.h"

namespace vx::cclink {

namespace {

// Checks the signals of one direction of one slot against its map entries
// and appends their copies; false after logging the first that does not fit.
bool add_copies(unsigned slot, bool input, const std::vector<vx_signal_t>& signals, uint16_t n_signals,
                const std::vector<vx_cclink_map_entry_t>& entries, uint16_t n_entries, unsigned map_index,
                uint16_t image_data, std::vector<SignalCopy>* copies) {
  // Each signal k pairs with map entry k by position; spare map entries are allowed. The counts
  // are clamped to the vectors' sizes, so a count larger than its list never reads past it.
  const char* direction = input ? "input" : "output";
  const size_t count = std::min<size_t>(n_signals, signals.size());
  const size_t mapped = std::min<size_t>(n_entries, entries.size());
  // `mapped` is the index of the first signal without an entry, so the log names that signal.
  if (mapped < count) {
    vx_log(LOG_TYPE_ERROR, "CC-Link: slot map %u has no entry for %s signal %u of slot %u\n", map_index, direction,
           static_cast<unsigned>(mapped), slot);
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    const vx_signal_t& signal = signals[k];
    const vx_cclink_map_entry_t& entry = entries[k];
    const size_t size = vx_bytes_of_bits(signal.bitlength);
    const size_t station_bytes = entry.bit_device ? kBitBytesPerStation : kWordBytesPerStation;
    // Bit-device offsets count bytes; word-device offsets count 16-bit words, hence doubled. E.g.
    // word offset 3 starts at byte 6 of the station's RWr/RWw part.
    const size_t start = entry.bit_device ? size_t{entry.offset} : 2 * size_t{entry.offset};
    if (start + size > station_bytes) {
      const char* area = entry.bit_device ? (input ? "RX" : "RY") : (input ? "RWr" : "RWw");
      vx_log(LOG_TYPE_ERROR, "CC-Link: %s signal %u of slot %u (%u bytes) at %s %s %u lies outside the station\n",
             direction, static_cast<unsigned>(k), slot, static_cast<unsigned>(size), area,
             entry.bit_device ? "byte" : "word", unsigned{entry.offset});
      return false;
    }
    // image_data is the data area of this direction's image, so a signal may not reach into the
    // status bytes.
    if (size_t{signal.frame_offset} + size > image_data) {
      vx_log(LOG_TYPE_ERROR, "CC-Link: %s signal %u of slot %u lies outside the %s image\n", direction,
             static_cast<unsigned>(k), slot, direction);
      return false;
    }
    // A zero-length signal passes the checks but gets no copy.
    if (size == 0) continue;
    // Stations lie end to end in each link-device area: slot 1, word offset 3 gives area offset
    // kWordBytesPerStation + 6.
    copies->push_back({signal.frame_offset, static_cast<uint16_t>(slot * station_bytes + start),
                       static_cast<uint16_t>(size), entry.bit_device});
  }
  return true;
}

}  // namespace

// Uses the smaller of n_slots and slots.size(), from 1 to kMaxStations stations. Slot i uses the
// map named by slot_map_ix[i], and several slots may share one map. The first slot that fails
// stops the layout with nullopt after its ERROR line.
std::optional<Layout> make_layout(const vx_device_t& device, const vx_cclink_config_t& config, uint16_t input_data,
                                  uint16_t output_data) {
  const size_t slots = std::min<size_t>(device.n_slots, device.slots.size());
  if (slots == 0 || slots > kMaxStations) {
    vx_log(LOG_TYPE_ERROR, "CC-Link: a device with %u slots cannot be a slave (1 to 4 stations)\n",
           static_cast<unsigned>(slots));
    return std::nullopt;
  }
  const size_t n_ix = std::min<size_t>(config.n_slot_map_ix, config.slot_map_ix.size());
  const size_t n_maps = std::min<size_t>(config.n_slot_maps, config.slot_maps.size());
  Layout layout;
  layout.stations = static_cast<uint16_t>(slots);
  for (size_t i = 0; i < slots; ++i) {
    const unsigned slot = static_cast<unsigned>(i);
    if (i >= n_ix) {
      vx_log(LOG_TYPE_ERROR, "CC-Link: slot %u has no slot map\n", slot);
      return std::nullopt;
    }
    const unsigned map_index = config.slot_map_ix[i];
    if (map_index >= n_maps) {
      vx_log(LOG_TYPE_ERROR, "CC-Link: slot %u names slot map %u, which does not exist\n", slot, map_index);
      return std::nullopt;
    }
    const vx_cclink_slot_map_t& map = config.slot_maps[map_index];
    const vx_slot_t& s = device.slots[i];
    if (!add_copies(slot, true, s.inputs, s.n_inputs, map.inputs, map.n_inputs, map_index, input_data,
                    &layout.inputs) ||
        !add_copies(slot, false, s.outputs, s.n_outputs, map.outputs, map.n_outputs, map_index, output_data,
                    &layout.outputs)) {
      return std::nullopt;
    }
  }
  return layout;
}

Adapter::Adapter(const vx_device_t& device, const vx_cclink_config_t& config, Layout layout, CorePort& port,
                 uint16_t output_status_offset)
    : device_(device),
      vendor_code_(config.vendor_code),
      model_code_(config.model_code),
      equipment_ver_(config.equipment_ver),
      layout_(std::move(layout)),
      port_(port),
      output_status_offset_(output_status_offset) {}

// cb_arg is this, so every callback recovers the Adapter through self(arg); the Adapter must
// outlive the engine.
cl_slave_cfg_t Adapter::engine_config() {
  cl_slave_cfg_t cfg;
  cfg.vendor_code = vendor_code_;
  cfg.model_code = model_code_;
  cfg.equipment_ver = equipment_ver_;
  cfg.num_occupied_stations = layout_.stations;
  cfg.ip_setting_allowed = true;
  cfg.ip_addr = 0;
  cfg.use_directed_broadcast = false;
  cfg.cb_arg = this;
  // Captureless lambdas convert to the engine's plain function pointers.
  cfg.error_ind = [](cl_slave_t*, void*, cl_error_t type, uint32_t info, uint16_t value) {
    // Every record is one whole line, so the prefix goes into the first.
    switch (type) {
      case CL_ERROR_SLAVE_DUPLICATION:
        vx_log(LOG_TYPE_WARN, "CC-Link: Error message: Slave duplication detected.\n");
        vx_log(LOG_TYPE_WARN, "You must remove the offending slave.\n");
        break;
      case CL_ERROR_MASTER_DUPLICATION:
        vx_log(LOG_TYPE_WARN, "CC-Link: Error message: Detected other master with IP 0x%08X \n", info);
        vx_log(LOG_TYPE_WARN, "You must remove the other master.\n");
        break;
      case CL_ERROR_WRONG_NUMBER_OCCUPIED:
        vx_log(LOG_TYPE_WARN, "CC-Link: Error message: Master requests wrong number of occupied slave stations: %u\n",
               unsigned{value});
        vx_log(LOG_TYPE_WARN, "You must adjust the configuration in the master.\n");
        break;
      default:
        vx_log(LOG_TYPE_WARN, "CC-Link: Error message: Unknown error\n");
        break;
    }
  };
  // Only the running flag is used; the other master state arguments are ignored.
  cfg.master_state_ind = [](cl_slave_t*, void* arg, bool, bool running, bool, uint16_t, uint16_t) {
    self(arg).on_master_state(running);
  };
  cfg.cyclic_ind = [](cl_slave_t* engine, void* arg) { self(arg).on_cyclic(engine); };
  // Only marked here; raise_events() requests the inputs after the reply has been sent.
  cfg.cyclic_done_ind = [](cl_slave_t*, void* arg) { self(arg).inputs_wanted_pending_ = true; };
  // Every known parameter is reported writable; its size comes from its bit length.
  cfg.param_size_cb = [](cl_slave_t*, void* arg, uint16_t id, uint16_t* size, bool* writable) {
    uint16_t slot = 0, index = 0;
    const vx_param_t* param = self(arg).param_of(id, &slot, &index);
    if (param == nullptr) return -1;
    *size = vx_bytes_of_bits(param->bitlength);
    *writable = true;
    return 0;
  };
  cfg.param_read_cb = [](cl_slave_t*, void* arg, uint16_t id, uint8_t* dst) {
    uint16_t slot = 0, index = 0;
    const vx_param_t* param = self(arg).param_of(id, &slot, &index);
    if (param == nullptr) return -1;
    return self(arg).port_.param_read(slot, index, param->bitlength, dst) == 0 ? 0 : -1;
  };
  cfg.param_write_cb = [](cl_slave_t*, void* arg, uint16_t id, uint16_t size, const uint8_t* src) {
    uint16_t slot = 0, index = 0;
    const vx_param_t* param = self(arg).param_of(id, &slot, &index);
    // A write whose size differs from the parameter's byte size is refused before the core is
    // touched.
    if (param == nullptr || size != vx_bytes_of_bits(param->bitlength)) return -1;
    // Stores the value, marks the parameter written and raises the event.
    return self(arg).port_.param_write(slot, index, param->bitlength, src) == 0 ? 0 : -1;
  };
  return cfg;
}

// apply_error_code() skips while there is no engine, so a code set before start stays pending
// until this call passes it on.
bool Adapter::start(cl_netif_t& netif, uint64_t now_ns) {
  engine_ = cl_slave_init(engine_config(), netif, now_ns);
  if (engine_ == nullptr) return false;
  apply_error_code();
  return true;
}

cl_slave_output_t Adapter::deliver(const cl_datagram_t& datagram, uint64_t now_ns) {
  apply_error_code();
  return cl_slave_deliver(engine_.get(), datagram, now_ns);
}

cl_slave_output_t Adapter::periodic(uint64_t now_ns) {
  apply_error_code();
  return cl_slave_periodic(engine_.get(), now_ns);
}

cl_slave_output_t Adapter::ip_change_done(bool ok, uint64_t now_ns) {
  apply_error_code();
  return cl_slave_ip_change_done(engine_.get(), ok, now_ns);
}

void Adapter::set_error_code(uint16_t code) { pending_error_code_.store(code); }

void Adapter::apply_error_code() {
  // exchange consumes the pending code, so each code set by set_error_code reaches the engine
  // once, before the next engine call.
  const uint32_t code = pending_error_code_.exchange(kNoPendingCode);
  if (code != kNoPendingCode && engine_ != nullptr) cl_slave_set_error_code(engine_.get(), static_cast<uint16_t>(code));
}

// Master to host: RY and RWw go into the output image, only below the status offset. Host to
// master: the input image goes into RX and RWr. Each copy holds that image's lock through the
// port. new outputs are only marked here and raised after the reply.
void Adapter::on_cyclic(cl_slave_t* engine) {
  const uint8_t* ry = cl_slave_ry_area(engine);
  const uint8_t* rww = cl_slave_rww_area(engine);
  const uint16_t data_end = output_status_offset_;
  port_.with_output_image([&](std::span<uint8_t> image) {
    const size_t limit = std::min<size_t>(data_end, image.size());
    for (const SignalCopy& c : layout_.outputs) {
      // A copy that does not fit the image actually allocated is skipped without a log.
      if (size_t{c.image_offset} + c.size > limit) continue;
      std::memcpy(image.data() + c.image_offset, (c.bit_device ? ry : rww) + c.area_offset, c.size);
    }
  });
  uint8_t* rx = cl_slave_rx_area(engine);
  uint8_t* rwr = cl_slave_rwr_area(engine);
  port_.with_input_image([&](std::span<const uint8_t> image) {
    for (const SignalCopy& c : layout_.inputs) {
      if (size_t{c.image_offset} + c.size > image.size()) continue;
      std::memcpy((c.bit_device ? rx : rwr) + c.area_offset, image.data() + c.image_offset, c.size);
    }
  });
  new_outputs_pending_ = true;
}

// Called by the shell after each datagram's reply is sent; each pending flag is cleared as it is
// raised, so each event reaches the core once.
void Adapter::raise_events() {
  if (std::exchange(new_outputs_pending_, false)) port_.signal_new_outputs();
  if (std::exchange(inputs_wanted_pending_, false)) port_.request_inputs();
}

// Every byte from the status offset to the end of the output image becomes 1 while the master
// runs, 0 otherwise.
void Adapter::on_master_state(bool running) {
  port_.with_output_image([&](std::span<uint8_t> image) {
    if (output_status_offset_ < image.size()) {
      std::fill(image.begin() + output_status_offset_, image.end(), running ? 1 : 0);
    }
  });
  port_.set_running(running);
}

// The id's top four bits pick the slot and its low eight bits the parameter; bits 8 to 11 are
// ignored. E.g. 0x2005 and 0x2105 both give slot 2, parameter 5.
const vx_param_t* Adapter::param_of(uint16_t id, uint16_t* slot, uint16_t* index) const {
  const size_t s = id >> 12;
  const size_t p = id & 0xFF;
  if (s >= std::min<size_t>(device_.n_slots, device_.slots.size())) return nullptr;
  const vx_slot_t& entry = device_.slots[s];
  if (p >= std::min<size_t>(entry.n_params, entry.params.size())) return nullptr;
  *slot = static_cast<uint16_t>(s);
  *index = static_cast<uint16_t>(p);
  return &entry.params[p];
}

}  // namespace vx::cclink
