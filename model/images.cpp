// Image sizes, status offsets and the host's whole-image copies.
#include <algorithm>
#include <cstring>

#include "core/vx_core.h"
#include "model/model_state.h"
#include "model/vx_images.h"
#include "model/vx_print.h"

namespace {

using vx::model_detail::state;

// The whole size goes in the low 16 bits and the data size in the high 16, so one atomic word
// holds both: whole 40 and data 32 pack to 0x00200028.
uint32_t pack(vx_image_sizes_t sizes) { return uint32_t{sizes.whole} | (uint32_t{sizes.data} << 16); }
vx_image_sizes_t unpack(uint32_t packed) {
  return {static_cast<uint16_t>(packed & 0xFFFF), static_cast<uint16_t>(packed >> 16)};
}

}  // namespace

// Each size pair comes from a single atomic load, so whole and data always belong to the same
// computation.
vx_image_sizes_t vx_core_input_sizes() { return unpack(state().input_sizes.load()); }
vx_image_sizes_t vx_core_output_sizes() { return unpack(state().output_sizes.load()); }

// A null device stores default-initialized sizes; the two directions go to separate words.
void vx_image_sizes_compute(const vx_device_t* device) {
  vx_image_sizes_t in;
  vx_image_sizes_t out;
  if (device != nullptr) {
    in = vx_device_image_sizes(*device, VX_DIRECTION_INPUT);
    out = vx_device_image_sizes(*device, VX_DIRECTION_OUTPUT);
  }
  state().input_sizes.store(pack(in));
  state().output_sizes.store(pack(out));
}

size_t vx_device_image_bytes(const vx_device_t* device, vx_direction_t direction) {
  if (device == nullptr) return 0;
  return vx::model::image_sums<size_t>(*device, direction).whole;
}

// Status bytes of a direction follow its data part, advancing by the signal count of each earlier
// slot: data size 32 and earlier slots of 2 and 3 inputs put slot 2 at 37.
uint16_t vx_device_status_offset(const vx_device_t* device, uint16_t slot_index, vx_direction_t direction) {
  if (device == nullptr) return 0;
  const bool input = direction == VX_DIRECTION_INPUT;
  uint16_t offset = vx_device_image_sizes(*device, direction).data;
  // An index past the stored slots counts every slot; the 16-bit cast wraps a sum above 65535.
  const size_t before = std::min<size_t>(slot_index, device->slots.size());
  for (size_t s = 0; s < before; ++s) {
    offset = static_cast<uint16_t>(offset + (input ? device->slots[s].n_inputs : device->slots[s].n_outputs));
  }
  return offset;
}

std::mutex& vx_core_input_lock() { return state().input_mutex; }
std::mutex& vx_core_output_lock() { return state().output_mutex; }
std::mutex& vx_core_param_lock() { return state().param_mutex; }

void vx_set_inputs(std::span<const uint8_t> frame) {
  // The length is checked against this activation's whole input size before the lock is taken.
  if (frame.size() != vx_core_input_sizes().whole) {
    vx_print("Error - unexpected inputs frame length\n");
    return;
  }
  std::lock_guard lock(state().input_mutex);
  const vx_image_buffers_t& buffers = state().buffers;
  // The adapter allocated its image with the sizes of this activation, so the
  // two agree; an image that does not say so gets nothing.
  if (buffers.inputs == nullptr || buffers.input_size != frame.size()) return;
  if (!frame.empty()) std::memcpy(buffers.inputs, frame.data(), frame.size());
}

void vx_read_outputs(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access) {
  std::lock_guard lock(state().output_mutex);
  const vx_image_buffers_t& buffers = state().buffers;
  // Without an output image the callback still runs, with an empty span.
  if (buffers.outputs == nullptr) {
    access({});
    return;
  }
  // The span never exceeds either the computed output size or the adapter's buffer.
  access(std::span<const uint8_t>(buffers.outputs,
                                  std::min<size_t>(vx_core_output_sizes().whole, buffers.output_size)));
}

std::vector<uint8_t> vx_get_outputs() {
  std::vector<uint8_t> copy;
  vx_read_outputs([&](std::span<const uint8_t> image) { copy.assign(image.begin(), image.end()); });
  return copy;
}

void vx_core_set_image_buffers(const vx_image_buffers_t& buffers) {
  // Both locks are taken together, so replacing the buffers never interleaves with an input write
  // or an output read.
  std::scoped_lock lock(state().input_mutex, state().output_mutex);
  state().buffers = buffers;
}
