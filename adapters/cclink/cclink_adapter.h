// The CC-Link adapter without I/O: the device and its vx_cclink_config_t
// become the slave engine's configuration (one station per slot) and a
// checked list of byte copies between the images and the stations' link
// devices; the engine's callbacks reach the core through a vx::CorePort.
//
// Station i (slot i) has 8 RX / 8 RY bytes and 64 RWr / 64 RWw bytes. A
// signal takes ceil(bitlength / 8) bytes, copied unconverted (the images and
// the word devices are both least significant byte first): an entry with
// bit_device places it at RX/RY byte `offset`, otherwise at RWr/RWw word
// `offset`.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "adapters/cclink/cl_slave.h"
#include "adapters/core_port.h"
#include "model/vx_model.h"

namespace vx::cclink {

constexpr size_t kBitBytesPerStation = 8;    // RX, RY
constexpr size_t kWordBytesPerStation = 64;  // RWr, RWw
constexpr size_t kMaxStations = 4;

// One signal's copy: `size` bytes between the image's data area at
// `image_offset` and the link devices of all stations at `area_offset`
// (bit devices: RX/RY; word devices: RWr/RWw).
struct SignalCopy {
  uint16_t image_offset = 0;
  uint16_t area_offset = 0;
  uint16_t size = 0;
  bool bit_device = false;
  bool operator==(const SignalCopy&) const = default;
};

struct Layout {
  uint16_t stations = 0;
  std::vector<SignalCopy> inputs;   // input image → RX / RWr
  std::vector<SignalCopy> outputs;  // RY / RWw → output image
};

// The copies for `device` under `config`, or nullopt (after an ERROR line
// naming the slot and signal) when the device has no slot or more than four,
// when a slot has no map or names a missing one, when a map has fewer
// entries than the slot has signals, or when a signal would lie outside its
// station's area or outside the image's data area (`input_data` /
// `output_data` bytes).
std::optional<Layout> make_layout(const vx_device_t& device, const vx_cclink_config_t& config, uint16_t input_data,
                                  uint16_t output_data);

// The engine and its callbacks. Everything but set_error_code runs on the
// thread that drives the engine.
class Adapter {
 public:
  // `device` outlives the adapter. `output_status_offset`: where the output
  // image's status bytes begin (its data size).
  Adapter(const vx_device_t& device, const vx_cclink_config_t& config, Layout layout, CorePort& port,
          uint16_t output_status_offset);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The engine's configuration: identity from the bus configuration, one
  // station per slot, IP address setting allowed, every callback.
  cl_slave_cfg_t engine_config();
  // Starts the engine; false when it refuses the configuration.
  bool start(cl_netif_t& netif, uint64_t now_ns);

  // The engine's entry points; each first hands over an error code that
  // set_error_code left. The host hears of a cyclic exchange (new outputs,
  // inputs wanted) only from raise_events(): the shell calls it once the
  // output's datagrams are sent, so the response to the master never waits
  // on the host link.
  cl_slave_output_t deliver(const cl_datagram_t& datagram, uint64_t now_ns);
  cl_slave_output_t periodic(uint64_t now_ns);
  cl_slave_output_t ip_change_done(bool ok, uint64_t now_ns);

  // Raises the core events the last entry point left pending.
  void raise_events();

  // Any thread: the slave error code of the responses from the next call on.
  void set_error_code(uint16_t code);

  cl_slave_t* engine() { return engine_.get(); }
  const Layout& layout() const { return layout_; }

 private:
  static Adapter& self(void* arg) { return *static_cast<Adapter*>(arg); }
  void apply_error_code();
  void on_cyclic(cl_slave_t* engine);
  void on_master_state(bool running);
  // The parameter an id names (slot = bits 12..15, index = bits 0..7).
  const vx_param_t* param_of(uint16_t id, uint16_t* slot, uint16_t* index) const;

  const vx_device_t& device_;
  uint16_t vendor_code_;
  uint32_t model_code_;
  uint16_t equipment_ver_;
  Layout layout_;
  CorePort& port_;
  uint16_t output_status_offset_;
  cl_slave_ptr engine_;
  bool new_outputs_pending_ = false;
  bool inputs_wanted_pending_ = false;
  std::atomic<uint32_t> pending_error_code_{kNoPendingCode};
  static constexpr uint32_t kNoPendingCode = 0x10000;
};

}  // namespace vx::cclink
