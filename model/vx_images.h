// Process data images and parameter store.
//
// Sizes: computed at activation in 16-bit arithmetic
// (so a device over 65535 bytes wraps), fixed from then on. The active
// adapter allocates its input and output images with exactly these sizes and
// records them in its handle (vx_adapter_t::input_size / output_size); every
// copy here is bounded by that allocation.
//
// Locks: one per image. vx_set_inputs and vx_get_outputs copy a whole image
// under its lock, so a reader never sees part of an old and part of a new
// image, provided the adapter takes the same lock around its own accesses
// (see adapters/adapter.h). The parameter image is guarded by its own lock,
// taken by every parameter operation below; an adapter that reads or writes
// the parameter image directly takes it as well.
//
// Parameter accesses: every operation checks the parameter's place
// (2 + frame_offset .. + ceil(bitlength / 8)) against the parameter image and
// fails with -1 when it does not lie inside, rather than trusting the host
// to keep it inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/plat_function_ref.h"
#include "model/vx_model.h"

// ---- image sizes -------------------------------------------------------------
struct vx_image_sizes_t {
  uint16_t whole = 0;  // data area and status bytes
  uint16_t data = 0;   // data area only
  // [0] is the whole size, [1] the data area, as the adapter Parts write it.
  uint16_t operator[](size_t i) const { return i == 0 ? whole : data; }
};

vx_image_sizes_t vx_core_input_sizes();
vx_image_sizes_t vx_core_output_sizes();

// Sets the four sizes from the device (all 0 for nullptr).
void vx_image_sizes_compute(const vx_device_t* device);

enum vx_direction_t : int32_t {
  VX_DIRECTION_INPUT = 0,
  VX_DIRECTION_OUTPUT = 1,
};

namespace vx::model {

// How big an image is: each slot adds ceil(bitlength / 8) bytes to the data
// area and one status byte per signal after it. The sums are taken in
// `Size` (uint16_t as activation does, wider to see what would wrap). Inline
// so that code which sees only the records (the device-file generator) sizes
// images by the same rule as the core.
template <typename Size>
struct ImageSums {
  Size data = 0;
  Size whole = 0;
};

template <typename Size>
inline ImageSums<Size> image_sums(const vx_device_t& device, vx_direction_t direction) {
  const bool input = direction == VX_DIRECTION_INPUT;
  ImageSums<Size> sums;
  for (const vx_slot_t& slot : device.slots) {
    const uint16_t data = vx_bytes_of_bits(input ? slot.input_bitlength : slot.output_bitlength);
    sums.data = static_cast<Size>(sums.data + data);
    sums.whole = static_cast<Size>(sums.whole + data + (input ? slot.n_inputs : slot.n_outputs));
  }
  return sums;
}

}  // namespace vx::model

// The sizes vx_image_sizes_compute stores, for any device (active or not).
inline vx_image_sizes_t vx_device_image_sizes(const vx_device_t& device, vx_direction_t direction) {
  const auto sums = vx::model::image_sums<uint16_t>(device, direction);
  return {sums.whole, sums.data};
}

namespace vx::model {

// The parts of the images an adapter's exchange is cut from: the input data
// area, the output data area and the whole output image (its status bytes
// follow the data area). A running adapter takes them from the sizes
// activation computed (vx_core_input_sizes(), vx_core_output_sizes()).
struct ImageLayout {
  uint16_t input_data = 0;
  uint16_t output_data = 0;
  uint16_t output_whole = 0;
};

// The same layout for a device that is not active.
inline ImageLayout image_layout_of(const vx_device_t& device) {
  const vx_image_sizes_t in = vx_device_image_sizes(device, VX_DIRECTION_INPUT);
  const vx_image_sizes_t out = vx_device_image_sizes(device, VX_DIRECTION_OUTPUT);
  return {in.data, out.data, out.whole};
}

}  // namespace vx::model

// The whole input or output image of the device (data area and status
// bytes) in full width, without the 16-bit wrap of the sizes above: what the
// image would really need. 0 for nullptr.
size_t vx_device_image_bytes(const vx_device_t* device, vx_direction_t direction);

// Offset of the first status byte of `slot_index` in the input or output
// image: data size + the signal counts of the slots before it, in 16-bit
// arithmetic like the sizes. A slot index beyond the device counts all slots.
// The caller must still test the offset against its image size.
uint16_t vx_device_status_offset(const vx_device_t* device, uint16_t slot_index, vx_direction_t direction);

// ---- the active images ---------------------------------------------------------
// The images the host's copies go to: the active adapter's, with what it
// allocated for each. Nothing (all null) before activation.
struct vx_image_buffers_t {
  uint8_t* inputs = nullptr;
  uint16_t input_size = 0;
  uint8_t* outputs = nullptr;
  uint16_t output_size = 0;
};
// Set by activation (host link thread), under both image locks.
void vx_core_set_image_buffers(const vx_image_buffers_t& buffers);

// ---- locks ---------------------------------------------------------------------
std::mutex& vx_core_input_lock();
std::mutex& vx_core_output_lock();
std::mutex& vx_core_param_lock();

// ---- host: whole images ----------------------------------------------------------
// One-way. A frame whose length differs from the input size (whole) prints
// "Error - unexpected inputs frame length\n" on standard output and is
// dropped; without an active adapter the frame is dropped silently.
void vx_set_inputs(std::span<const uint8_t> frame);
// A copy of the whole output image; empty without an active adapter.
std::vector<uint8_t> vx_get_outputs();
// The same image without a copy: `access` runs once under the output lock
// with it (empty without an active adapter), and must stay short.
void vx_read_outputs(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access);

// ---- parameter image -------------------------------------------------------------
// The parameter image's data part: the parameters' ceil(bitlength / 8)
// summed in 16 bits (0 without parameters).
inline uint16_t vx_device_param_data_size(const vx_device_t& device) {
  uint16_t sum = 0;
  for (const vx_slot_t& slot : device.slots) {
    for (const vx_param_t& param : slot.params) sum = static_cast<uint16_t>(sum + vx_bytes_of_bits(param.bitlength));
  }
  return sum;
}
// The parameter image as built by activation: 2 size bytes (the data part's
// size, least significant byte first) and the data part. Empty when the
// device has no parameters or their sizes sum to 0 (in 16 bits).
std::vector<uint8_t> vx_param_image_create(const vx_device_t* device);
// Writes each parameter's default (or zero bytes) at its place; -1 at the
// first parameter whose place lies outside the data part (the rest stay 0).
int32_t vx_param_defaults_init(std::span<uint8_t> image, const vx_device_t* device);
// Makes `image` the parameter image (activation; host link thread).
void vx_core_set_param_image(std::vector<uint8_t> image);
// Runs `access` on the parameter image (including its two size bytes; empty
// without one) while holding vx_core_param_lock(). The span is valid only
// inside `access`, which must stay short and must not call the parameter
// operations below (the lock is not recursive) nor anything that notifies
// the host.
void vx_core_with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access);

// ---- host: parameters --------------------------------------------------------------
// Each returns 0 or -1 and logs nothing.
// The next parameter written by the bus side (slots, then parameters, in
// index order); its flag is cleared. None: 0xFFFF, 0xFFFF, empty, -1.
// `max_value_bytes` is what the caller's reply can carry: a written
// parameter with a longer value is passed over and keeps its flag, so a
// value is never marked as fetched when it cannot reach the host.
int32_t vx_get_written_param(uint16_t* slot_index, uint16_t* param_index, vx_binary_t* value,
                             size_t max_value_bytes = SIZE_MAX);
// Copies the value to the start of the parameter's place. An empty value
// counts as absent (-1); a longer one than ceil(bitlength / 8) fails. Neither
// the flag nor an event is touched.
int32_t vx_set_param(uint16_t slot_index, uint16_t param_index, std::span<const uint8_t> value);
// A copy of the value (ceil(bitlength / 8) bytes), or empty and -1.
int32_t vx_get_param(uint16_t slot_index, uint16_t param_index, vx_binary_t* value);

// ---- bus side: parameters -------------------------------------------------------------
// Both refuse (-1) until CONFIGURED is set. Read: `bitlength` must equal the
// parameter's; copies ceil(bitlength / 8) bytes to `destination`, which must
// hold that many. Write: `bitlength` 0 accepts any parameter; with `source`
// (ceil(bitlength / 8) bytes) the value is copied in first; then the
// parameter is marked written and VX_EVENT_PARAM_WRITTEN is raised (outside
// the lock). Callable from any thread.
int32_t vx_core_param_read(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, uint8_t* destination);
int32_t vx_core_param_write(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, const uint8_t* source);
