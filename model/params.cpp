// The parameter image, its defaults, and the host's and the bus
// side's parameter operations. Every access is tested against the image.
#include <cstring>
#include <optional>

#include "core/vx_core.h"
#include "model/model_state.h"
#include "model/vx_images.h"

namespace {

using vx::model_detail::state;

constexpr size_t kSizePrefix = 2;

// The parameter's bytes in `image`, or nullopt when they do not lie inside
// its data part. Wide arithmetic: an offset near 65535 does not wrap.
std::optional<std::span<uint8_t>> place_of(const vx_param_t& param, std::span<uint8_t> image) {
  if (image.size() < kSizePrefix) return std::nullopt;
  const size_t start = kSizePrefix + size_t{param.frame_offset};
  const size_t n = vx_bytes_of_bits(param.bitlength);
  if (start + n > image.size()) return std::nullopt;
  return image.subspan(start, n);
}

// The stored parameter, or nullptr for an index outside the device or slot.
vx_param_t* find_param(vx_device_t* device, uint16_t slot_index, uint16_t param_index) {
  if (device == nullptr) return nullptr;
  if (slot_index >= device->n_slots || slot_index >= device->slots.size()) return nullptr;
  vx_slot_t& slot = device->slots[slot_index];
  if (param_index >= slot.n_params || param_index >= slot.params.size()) return nullptr;
  return &slot.params[param_index];
}

}  // namespace

std::vector<uint8_t> vx_param_image_create(const vx_device_t* device) {
  if (device == nullptr) return {};
  const uint16_t sum = vx_device_param_data_size(*device);
  if (sum == 0) return {};
  std::vector<uint8_t> image(kSizePrefix + sum, 0);
  image[0] = static_cast<uint8_t>(sum & 0xFF);
  image[1] = static_cast<uint8_t>(sum >> 8);
  return image;
}

int32_t vx_param_defaults_init(std::span<uint8_t> image, const vx_device_t* device) {
  if (device == nullptr || image.size() < kSizePrefix) return -1;
  for (const vx_slot_t& slot : device->slots) {
    for (const vx_param_t& param : slot.params) {
      const auto place = place_of(param, image);
      if (!place) return -1;
      if (!place->empty() && param.default_value.size() == place->size()) {
        std::memcpy(place->data(), param.default_value.data(), place->size());
      } else if (!place->empty()) {
        std::memset(place->data(), 0, place->size());
      }
    }
  }
  return 0;
}

void vx_core_set_param_image(std::vector<uint8_t> image) {
  std::lock_guard lock(state().param_mutex);
  state().param_image = std::move(image);
}

void vx_core_with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) {
  std::lock_guard lock(state().param_mutex);
  access(state().param_image);
}

int32_t vx_get_written_param(uint16_t* slot_index, uint16_t* param_index, vx_binary_t* value, size_t max_value_bytes) {
  if (slot_index == nullptr || param_index == nullptr || value == nullptr) return -1;
  *slot_index = 0xFFFF;
  *param_index = 0xFFFF;
  value->clear();
  vx_device_t* device = state().device.get();
  std::lock_guard lock(state().param_mutex);
  std::span<uint8_t> image = state().param_image;
  if (device == nullptr || image.empty()) return -1;
  for (size_t s = 0; s < device->slots.size() && s < device->n_slots; ++s) {
    vx_slot_t& slot = device->slots[s];
    for (size_t p = 0; p < slot.params.size() && p < slot.n_params; ++p) {
      vx_param_t& param = slot.params[p];
      if ((param.flags.load() & VX_PARAM_FLAG_WRITTEN) == 0) continue;
      // Everything that could keep the answer from reaching the host comes
      // before the flag is cleared: a value the reply cannot carry stays
      // marked (configuration refuses such parameters), and the copy's
      // buffer is there before the mark goes.
      const auto place = place_of(param, image);
      if (!place || place->size() > max_value_bytes) continue;  // no place: bus writes refuse it
      value->reserve(place->size());
      // Test-and-clear in one atomic step: a bus write after it sets the flag
      // again and is fetched by the next call.
      if ((param.flags.fetch_and(~VX_PARAM_FLAG_WRITTEN) & VX_PARAM_FLAG_WRITTEN) == 0) continue;
      *slot_index = static_cast<uint16_t>(s);
      *param_index = static_cast<uint16_t>(p);
      value->assign(place->begin(), place->end());
      return 0;
    }
  }
  return -1;
}

int32_t vx_set_param(uint16_t slot_index, uint16_t param_index, std::span<const uint8_t> value) {
  vx_param_t* param = find_param(state().device.get(), slot_index, param_index);
  if (param == nullptr || value.empty()) return -1;
  std::lock_guard lock(state().param_mutex);
  const auto place = place_of(*param, state().param_image);
  if (!place || value.size() > place->size()) return -1;
  std::memcpy(place->data(), value.data(), value.size());
  return 0;
}

int32_t vx_get_param(uint16_t slot_index, uint16_t param_index, vx_binary_t* value) {
  if (value == nullptr) return -1;
  value->clear();
  vx_param_t* param = find_param(state().device.get(), slot_index, param_index);
  if (param == nullptr) return -1;
  std::lock_guard lock(state().param_mutex);
  const auto place = place_of(*param, state().param_image);
  if (!place) return -1;
  value->assign(place->begin(), place->end());
  return 0;
}

int32_t vx_core_param_read(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, uint8_t* destination) {
  // CONFIGURED first: it orders the stored tree before this (adapter) thread's reads.
  if (!vx_core_is_configured() || destination == nullptr) return -1;
  vx_param_t* param = find_param(state().device.get(), slot_index, param_index);
  if (param == nullptr || bitlength != param->bitlength) return -1;
  std::lock_guard lock(state().param_mutex);
  const auto place = place_of(*param, state().param_image);
  if (!place) return -1;
  if (!place->empty()) std::memcpy(destination, place->data(), place->size());
  return 0;
}

int32_t vx_core_param_write(uint16_t slot_index, uint16_t param_index, uint16_t bitlength, const uint8_t* source) {
  if (!vx_core_is_configured()) return -1;
  vx_param_t* param = find_param(state().device.get(), slot_index, param_index);
  if (param == nullptr || (bitlength != 0 && bitlength != param->bitlength)) return -1;
  {
    std::lock_guard lock(state().param_mutex);
    const auto place = place_of(*param, state().param_image);
    if (!place) return -1;
    const size_t n = vx_bytes_of_bits(bitlength);  // 0 when only marking
    if (source != nullptr && n != 0) std::memcpy(place->data(), source, n);
    param->flags.fetch_or(VX_PARAM_FLAG_WRITTEN);
  }
  vx_core_raise_event(VX_EVENT_PARAM_WRITTEN);  // may notify the host: not under the lock
  return 0;
}
