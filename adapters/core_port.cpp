// The process's core port.
#include "adapters/core_port.h"

#include <cstring>
#include <mutex>

#include "model/vx_images.h"

namespace vx {
namespace {

// Tests `length <= size - offset` only after `offset <= size`, so the subtraction cannot wrap and
// no `offset + length` sum can overflow. For example, offset 6, length 4 and size 8 give 4 <= 2,
// which is false. Offset equal to size with length 0 counts as inside.
bool inside(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

}  // namespace

bool ProcessCorePort::read_inputs(size_t offset, std::span<uint8_t> destination) {
  std::lock_guard lock(vx_core_input_lock());
  // The null and range checks run under the same lock as the copy, so the image cannot change
  // between them. A missing image or a range outside it leaves the destination untouched.
  if (handle_->inputs == nullptr || !inside(offset, destination.size(), handle_->input_size)) return false;
  // The copy is skipped for an empty span because its data() may be null, and memcpy with a null
  // pointer is undefined even for zero bytes. An in-range empty request still returns true.
  if (!destination.empty()) std::memcpy(destination.data(), handle_->inputs + offset, destination.size());
  return true;
}

bool ProcessCorePort::write_outputs(size_t offset, std::span<const uint8_t> source) {
  std::lock_guard lock(vx_core_output_lock());
  if (handle_->outputs == nullptr || !inside(offset, source.size(), handle_->output_size)) return false;
  if (!source.empty()) std::memcpy(handle_->outputs + offset, source.data(), source.size());
  return true;
}

int32_t ProcessCorePort::param_read(uint16_t slot_index, uint16_t param_index, uint16_t bitlength,
                                    uint8_t* destination) {
  return vx_core_param_read(slot_index, param_index, bitlength, destination);
}

int32_t ProcessCorePort::param_write(uint16_t slot_index, uint16_t param_index, uint16_t bitlength,
                                     const uint8_t* source) {
  return vx_core_param_write(slot_index, param_index, bitlength, source);
}

void ProcessCorePort::set_running(bool running) {
  if (running) vx_core_set_status(VX_STATUS_RUNNING);
  else vx_core_clear_status(VX_STATUS_RUNNING);
}

void ProcessCorePort::signal_new_outputs() { vx_core_signal_new_outputs(); }
void ProcessCorePort::request_inputs() { vx_core_request_inputs(); }
void ProcessCorePort::send(const vx_message_t& message) { vx_send(message); }
void ProcessCorePort::send_error(uint32_t code) { vx_send_error(code); }

void ProcessCorePort::with_input_image(vexa::plat::FunctionRef<void(std::span<const uint8_t> image)> access) {
  std::lock_guard lock(vx_core_input_lock());
  // With no image, `access` still runs exactly once, with an empty span. Callers therefore always
  // get one call and must handle size 0.
  if (handle_->inputs == nullptr) access({});
  else access(std::span<const uint8_t>(handle_->inputs, handle_->input_size));
}

void ProcessCorePort::with_output_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) {
  std::lock_guard lock(vx_core_output_lock());
  if (handle_->outputs == nullptr) access({});
  else access(std::span<uint8_t>(handle_->outputs, handle_->output_size));
}

void ProcessCorePort::with_param_image(vexa::plat::FunctionRef<void(std::span<uint8_t> image)> access) {
  // The parameter image is not bounded by handle_ and takes no lock here. The core supplies it,
  // including its two leading size bytes.
  vx_core_with_param_image(access);
}

}  // namespace vx
